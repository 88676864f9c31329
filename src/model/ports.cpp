/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Port texts, port items and whether a rule's texts give mark lines. */
#include <strings.h>

#include <cstdlib>
#include <string>

#include "model.h"

namespace qova {
namespace {

// The size test comes first because strncasecmp could otherwise read past the end of a view, which
// need not be null-terminated.
bool StartsNoCase(std::string_view text, std::string_view prefix)
{
	return text.size() >= prefix.size() &&
	       strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

/* The separator of a range: its first "-", or its first ":" when it has none. */
size_t RangeSeparator(std::string_view item)
{
	size_t sep = item.find('-');
	return sep != std::string_view::npos ? sep : item.find(':');
}

} // namespace

// Splits a port text without checking its items: "SELF:80,443:src" gives kind kPortSelf, list
// "80,443", direction "src" and sport true.
PortText PortTextParse(std::string_view text)
{
	PortText p;
	std::string_view rest;
	if (StartsNoCase(text, "ALL")) {
		p.kind = kPortAll;
		if (text.size() == 3)
			return p;
		// At least four characters are present here, so substr(4) cannot throw, though the rest
		// may be empty.
		rest = text.substr(4);
	} else if (StartsNoCase(text, "SELF:")) {
		p.kind = kPortSelf;
		rest = text.substr(5);
	} else if (StartsNoCase(text, "SYS:")) {
		p.kind = kPortSys;
		rest = text.substr(4);
	} else {
		p.reason = Reason::kPortKind;
		return p;
	}
	size_t colon = rest.find(':');
	if (colon != std::string_view::npos) {
		if (colon + 1 == rest.size()) {
			p.reason = Reason::kPortDirection;
			return p;
		}
		p.direction_given = true;
		p.direction = std::string(rest.substr(colon + 1));
		// Any direction other than "src", in whatever case, leaves sport false; the text itself is
		// kept as given.
		p.sport = strcasecmp(p.direction.c_str(), "src") == 0;
		rest = rest.substr(0, colon);
	}
	/* whatever follows ALL, a bare text in the port match position is refused */
	if (p.kind != kPortAll)
		p.list = std::string(rest);
	return p;
}

std::vector<std::string> ListItems(std::string_view list)
{
	std::vector<std::string> out;
	ListEach(list, [&](std::string_view item) { out.emplace_back(item); });
	return out;
}

// The first number leaves p at the separator, and the last test refuses text after the second
// number. Reversed ends such as "90-80" pass, because PortItemSpan puts them in order.
bool PortItemCheck(std::string_view item)
{
	/* one pass over the item: it is read once per rule in every dump */
	const char *p = item.data(), *end = p + item.size();
	if (!CanonicalNumberAt(p, end, 65535))
		return false;
	if (p == end)
		return true;
	if (*p != '-' && *p != ':')
		return false;
	++p;
	return CanonicalNumberAt(p, end, 65535) && p == end;
}

bool PortItemCheck(const char *item)
{
	return item && PortItemCheck(std::string_view(item));
}

// Splits as ListItems does but without copying. The first bad item is reported at once; kPortEmpty
// is given only when the list holds nothing but commas or is empty.
Verdict SelfListCheck(std::string_view list)
{
	/* once per rule in every dump: the items are looked at in place */
	bool any = false;
	size_t pos = 0;
	while (pos <= list.size()) {
		size_t end = list.find(',', pos);
		if (end == std::string_view::npos)
			end = list.size();
		if (end > pos) {
			std::string_view item = list.substr(pos, end - pos);
			if (!PortItemCheck(item))
				return Verdict{Reason::kPortItem, std::string(item)};
			any = true;
		}
		// After the last item this becomes size + 1, which ends the loop.
		pos = end + 1;
	}
	if (!any)
		return Verdict{Reason::kPortEmpty, {}};
	return {};
}

// Expects an item that PortItemCheck accepts, since conversion errors are not looked at. "139-137"
// gives 137 to 139, and "80" gives 80 to 80.
PortSpan PortItemSpan(std::string_view item)
{
	size_t sep = RangeSeparator(item);
	std::string a(item.substr(0, sep));
	long lo = strtol(a.c_str(), nullptr, 10), hi = lo;
	if (sep != std::string_view::npos)
		hi = strtol(std::string(item.substr(sep + 1)).c_str(), nullptr, 10);
	return lo <= hi ? PortSpan{lo, hi} : PortSpan{hi, lo};
}

// The order of the tests decides which reason is reported when a rule has more than one cause for
// refusal.
Verdict RuleLinesCheck(const RuleText &rule, const ServiceLookup &services, bool ipv6)
{
	PortText p = PortTextParse(rule.ports);
	if (p.reason != Reason::kNone)
		return Verdict{p.reason, rule.ports};
	// Only a bad item is returned at this point. An empty list waits until the source has been
	// checked, so a source refusal takes precedence over it.
	if (p.kind == kPortSelf)
		if (Verdict v = SelfListCheck(p.list); v.reason == Reason::kPortItem)
			return v;
	AddrFamily family;
	if (!SourceCheck(rule.source.c_str(), &family))
		return Verdict{SourceRefusal(rule.source.c_str()), rule.source};
	if (family == AddrFamily::kIPv6 && !ipv6)
		return Verdict{Reason::kFamilyNoFile, rule.source};
	if (p.kind == kPortSelf) {
		if (ListItems(p.list).empty())
			return Verdict{Reason::kPortEmpty, {}};
		// Bit 1 is TCP and bit 2 is UDP, so a protocol of 4 selects neither and would give no
		// line.
		if ((rule.protocol & 3) == 0)
			return Verdict{Reason::kProtocolNone, std::to_string(rule.protocol)};
	}
	if (p.kind == kPortSys) {
		bool any = false;
		// One known, usable service with a protocol and ports is enough. Without a lookup function
		// each name gets a default ServiceView.
		for (const std::string &name : ListItems(p.list)) {
			ServiceView s = services ? services(name) : ServiceView{};
			any = any || (s.known && s.usable && (s.protocol & 3) && !s.ports.empty());
		}
		if (!any)
			return Verdict{Reason::kServiceNone, p.list};
	}
	return {};
}

Verdict DeviceNameCheck(std::string_view dev)
{
	// Length is tested before characters, so a name that fails both is reported as too long.
	if (dev.size() > kDevNameMax)
		return Verdict{Reason::kDeviceLong, std::string(dev)};
	if (dev.empty())
		return Verdict{Reason::kDeviceChars, {}};
	for (char ch : dev) {
		unsigned char c = static_cast<unsigned char>(ch);
		bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
			     (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
		if (!plain)
			return Verdict{Reason::kDeviceChars, std::string(dev)};
	}
	return {};
}

bool PppNameSkipped(std::string_view name)
{
	if (name.substr(0, 3) != "ppp" || name == kPppoeAdapter)
		return false;
	// "ppp0" and "ppp99" are skipped, but "ppp100" is kept: it has six characters and a number
	// above 99.
	return name.size() != 6 || strtol(std::string(name.substr(3)).c_str(), nullptr, 10) <= 99;
}

std::string ClassNumbers::classid() const
{
	return std::to_string(handle) + ":" + std::to_string(minor);
}

// The sums are made in long long so that a large int cannot overflow.
ClassNumbers ClassNumbering(int index, int n)
{
	long long r = static_cast<long long>(index) + 11;
	long long p = static_cast<long long>(n) + 101;
	// Stepping over the default class's minor moves all later ones up by one, so they stay
	// distinct and none equals the default.
	if (p >= kDefaultClassMinor)
		p++;
	return ClassNumbers{r, p, p, n, static_cast<long long>(n) + 1001};
}

bool UploadLands(const std::vector<std::string> &enumerated, std::string_view name)
{
	// A view need not be null-terminated, so strcasecmp gets a copy.
	std::string n(name);
	for (const std::string &e : enumerated)
		if (strcasecmp(e.c_str(), n.c_str()) == 0)
			return true;
	return false;
}

// A ceiling of 0 means unlimited. With a maximum of 1000, ceilings 100, 300, 0, 0 total 400 and
// leave a share of 300 for each unlimited entry, which passes; raising 300 to 301 lowers the share
// to 299 and gives -3.
RateSplit RatesSplit(const std::vector<uint32_t> &ceils)
{
	RateSplit s;
	for (uint32_t ceil : ceils) {
		if (ceil == 0) {
			s.unlimited++;
			continue;
		}
		s.maxTotal += ceil;
		if (ceil > s.maxValue)
			s.maxValue = ceil;
	}
	// This must precede the share, whose subtraction relies on the total not exceeding the
	// maximum.
	if (s.maxTotal > kTcValueMax) {
		s.result = -2;
		return s;
	}
	if (s.unlimited == 0) {
		s.level1 = static_cast<unsigned>(s.maxTotal);
		return s;
	}
	s.share = static_cast<unsigned>((kTcValueMax - s.maxTotal) / s.unlimited);
	if (s.maxValue > s.share) {
		s.result = -3;
		return s;
	}
	s.level1 = kTcValueMax;
	return s;
}

} // namespace qova
