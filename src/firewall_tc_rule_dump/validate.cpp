/*
 * Decides whether address, netmask and port texts are well formed, using inet_pton for addresses
 * and a strict decimal parser for numbers. SourceCheck splits a text at its dash or slash and
 * hands the pieces to the helpers, which keep no state. It writes the family only when it accepts
 * the text.
 */
#include "validate.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <strings.h>

namespace qova {
namespace {

/* Digits only, no leading zero, value <= max. */
bool CanonicalNumber(const std::string &text, unsigned long max)
{
	// Five digits suffice for 65535 and keep the sum below from overflowing; an empty piece, as in
	// "80-", is refused here.
	if (text.empty() || text.size() > 5)
		return false;
	if (text.size() > 1 && text[0] == '0')
		return false;
	unsigned long value = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		value = value * 10 + static_cast<unsigned long>(c - '0');
	}
	return value <= max;
}

AddrFamily PlainAddress(const std::string &text)
{
	unsigned char buf[sizeof(in6_addr)];
	if (inet_pton(AF_INET, text.c_str(), buf) == 1)
		return AddrFamily::kIPv4;
	if (inet_pton(AF_INET6, text.c_str(), buf) == 1)
		return AddrFamily::kIPv6;
	return AddrFamily::kAny;
}

bool ContiguousMask(const std::string &text)
{
	in_addr mask;
	if (inet_pton(AF_INET, text.c_str(), &mask) != 1)
		return false;
	uint32_t bits = ntohl(mask.s_addr);
	/* ones then zeros: the inverted mask plus one is a power of two */
	uint32_t inv = ~bits;
	return (inv & (inv + 1)) == 0;
}

} // namespace

bool SourceCheck(const char *source, AddrFamily *family)
{
	if (!source || !family)
		return false;
	if (strcasecmp(source, "all") == 0) {
		*family = AddrFamily::kAny;
		return true;
	}
	std::string text(source);
	if (size_t dash = text.find('-'); dash != std::string::npos) {
		AddrFamily a = PlainAddress(text.substr(0, dash));
		AddrFamily b = PlainAddress(text.substr(dash + 1));
		// If only b is bad, it differs from a, so this covers both ends.
		if (a == AddrFamily::kAny || a != b)
			return false;
		/* a range that starts above its end matches no packet */
		unsigned char lo[sizeof(in6_addr)], hi[sizeof(in6_addr)];
		int af = a == AddrFamily::kIPv4 ? AF_INET : AF_INET6;
		size_t len = a == AddrFamily::kIPv4 ? sizeof(in_addr) : sizeof(in6_addr);
		if (inet_pton(af, text.substr(0, dash).c_str(), lo) != 1 ||
		    inet_pton(af, text.substr(dash + 1).c_str(), hi) != 1 || memcmp(lo, hi, len) > 0)
			return false;
		*family = a;
		return true;
	}
	size_t slash = text.find('/');
	// Without a slash, substr with npos takes the whole text.
	AddrFamily f = PlainAddress(text.substr(0, slash));
	if (f == AddrFamily::kAny)
		return false;
	if (slash != std::string::npos) {
		std::string suffix = text.substr(slash + 1);
		bool prefixOk = CanonicalNumber(suffix, f == AddrFamily::kIPv4 ? 32 : 128);
		bool maskOk = f == AddrFamily::kIPv4 && ContiguousMask(suffix);
		if (!prefixOk && !maskOk)
			return false;
	}
	*family = f;
	return true;
}

bool Ipv4SubnetCheck(const char *addr, const char *mask)
{
	if (!addr || !mask)
		return false;
	return PlainAddress(addr) == AddrFamily::kIPv4 && ContiguousMask(mask);
}

bool PortItemCheck(const char *item)
{
	if (!item)
		return false;
	std::string text(item);
	size_t sep = text.find_first_of("-:");
	if (sep == std::string::npos)
		return CanonicalNumber(text, 65535);
	// Only the first separator splits, so "1-2-3" fails on "2-3".
	return CanonicalNumber(text.substr(0, sep), 65535) &&
	       CanonicalNumber(text.substr(sep + 1), 65535);
}

} // namespace qova
