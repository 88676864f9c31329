/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Sources: addresses, networks and ranges as iptables-restore reads them. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "model.h"

namespace qova {
namespace {

AddrFamily PlainAddress(const std::string &text, unsigned __int128 *value = nullptr)
{
	unsigned char buf[sizeof(in6_addr)];
	int len = 0;
	AddrFamily f = AddrFamily::kAny;
	if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
		f = AddrFamily::kIPv4;
		len = 4;
	} else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
		f = AddrFamily::kIPv6;
		len = 16;
	}
	if (value) {
		unsigned __int128 v = 0;
		for (int i = 0; i < len; i++)
			v = (v << 8) | buf[i];
		*value = v;
	}
	return f;
}

bool ContiguousMask(const std::string &text, int *prefix = nullptr)
{
	in_addr mask;
	if (inet_pton(AF_INET, text.c_str(), &mask) != 1)
		return false;
	uint32_t bits = ntohl(mask.s_addr);
	/* ones then zeros: the inverted mask plus one is a power of two */
	uint32_t inv = ~bits;
	if (prefix)
		*prefix = __builtin_popcount(bits);
	return (inv & (inv + 1)) == 0;
}

} // namespace

// Accepts "all", an address, a network or a range, and writes family only on success.
bool SourceCheck(const char *source, AddrFamily *family)
{
	if (!source || !family)
		return false;
	if (strcasecmp(source, "all") == 0) {
		*family = AddrFamily::kAny;
		return true;
	}
	std::string text(source);
	// A dash selects the range form, whose two ends must be plain addresses of one family; a "/"
	// in either end is refused. Equal ends are accepted.
	if (size_t dash = text.find('-'); dash != std::string::npos) {
		unsigned __int128 lo = 0, hi = 0;
		AddrFamily a = PlainAddress(text.substr(0, dash), &lo);
		AddrFamily b = PlainAddress(text.substr(dash + 1), &hi);
		if (a == AddrFamily::kAny || a != b)
			return false;
		/* a range that starts above its end matches no packet */
		if (lo > hi)
			return false;
		*family = a;
		return true;
	}
	size_t slash = text.find('/');
	// Without a slash, substr(0, npos) takes the whole text.
	AddrFamily f = PlainAddress(text.substr(0, slash));
	if (f == AddrFamily::kAny)
		return false;
	if (slash != std::string::npos) {
		std::string suffix = text.substr(slash + 1);
		// The suffix is a prefix length up to the address width or, for IPv4 only, a dotted mask.
		if (!CanonicalNumber(suffix, f == AddrFamily::kIPv4 ? 32 : 128) &&
		    !(f == AddrFamily::kIPv4 && ContiguousMask(suffix)))
			return false;
	}
	*family = f;
	return true;
}

// Meant for a source SourceCheck has refused: it parses the ends again to tell a reversed range
// from other bad text.
Reason SourceRefusal(const char *source)
{
	std::string text(source ? source : "");
	size_t dash = text.find('-');
	if (dash != std::string::npos) {
		unsigned __int128 lo = 0, hi = 0;
		AddrFamily a = PlainAddress(text.substr(0, dash), &lo);
		AddrFamily b = PlainAddress(text.substr(dash + 1), &hi);
		if (a != AddrFamily::kAny && a == b && lo > hi)
			return Reason::kSourceReversed;
	}
	return Reason::kSource;
}

// Text that is refused and "all" both give the default span, so the caller cannot tell them apart
// here.
AddrSpan SourceSpan(std::string_view source)
{
	AddrSpan span;
	std::string text(source);
	AddrFamily family;
	if (!SourceCheck(text.c_str(), &family) || family == AddrFamily::kAny)
		return span;
	span.family = family;
	int bits = family == AddrFamily::kIPv4 ? 32 : 128;
	if (size_t dash = text.find('-'); dash != std::string::npos) {
		PlainAddress(text.substr(0, dash), &span.lo);
		PlainAddress(text.substr(dash + 1), &span.hi);
		return span;
	}
	size_t slash = text.find('/');
	unsigned __int128 addr = 0;
	PlainAddress(text.substr(0, slash), &addr);
	int prefix = bits;
	if (slash != std::string::npos) {
		std::string suffix = text.substr(slash + 1);
		// SourceCheck has already accepted the suffix, so one that is not a number is a mask. stoi
		// cannot overflow, as the number is at most bits.
		if (!CanonicalNumber(suffix, static_cast<unsigned long>(bits)))
			ContiguousMask(suffix, &prefix);
		else
			prefix = std::stoi(suffix);
	}
	unsigned __int128 host = 0;
	if (prefix == 0)
		/* a shift by the full width would be undefined */
		host = bits == 128 ? ~host : (static_cast<unsigned __int128>(1) << 32) - 1;
	else if (prefix < bits)
		host = (static_cast<unsigned __int128>(1) << (bits - prefix)) - 1;
	span.lo = addr & ~host;
	span.hi = span.lo | host;
	return span;
}

// The mask must be dotted; a prefix length such as "24" is refused.
bool Ipv4SubnetCheck(const char *addr, const char *mask)
{
	if (!addr || !mask)
		return false;
	return PlainAddress(addr) == AddrFamily::kIPv4 && ContiguousMask(mask);
}

} // namespace qova
