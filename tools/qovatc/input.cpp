/* Checks and conversions of what a person types: rates, ports, addresses, names. */
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstring>

#include "cli.h"

namespace cli {

namespace {

std::string Lower(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return s;
}

bool StartsWithNoCase(const std::string &s, const char *prefix)
{
	return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

std::vector<std::string> Split(const std::string &s, char sep)
{
	std::vector<std::string> out;
	size_t start = 0;
	for (;;) {
		size_t at = s.find(sep, start);
		out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
		if (at == std::string::npos)
			return out;
		start = at + 1;
	}
}

std::string Join(const std::vector<std::string> &items, const char *sep)
{
	std::string out;
	for (size_t i = 0; i < items.size(); i++)
		out += (i ? sep : "") + items[i];
	return out;
}

/* Units as tc reads them, in bits per second (case does not matter). */
struct Unit {
	const char *name;
	double bits;
};
constexpr Unit kUnits[] = {
	{"bit", 1.},
	{"kbit", 1e3},        {"mbit", 1e6},           {"gbit", 1e9},                  {"tbit", 1e12},
	{"kibit", 1024.},     {"mibit", 1048576.},     {"gibit", 1073741824.},         {"tibit", 1099511627776.},
	{"bps", 8.},
	{"kbps", 8e3},        {"mbps", 8e6},           {"gbps", 8e9},                  {"tbps", 8e12},
	{"kibps", 8192.},     {"mibps", 8388608.},     {"gibps", 8589934592.},         {"tibps", 8796093022208.},
};

/* Port number 0..65535, digits only, or -1. */
long PortNumber(const std::string &s)
{
	if (s.empty() || s.size() > 5)
		return -1;
	for (char c : s)
		if (!isdigit(static_cast<unsigned char>(c)))
			return -1;
	long v = strtol(s.c_str(), nullptr, 10);
	return v <= 65535 ? v : -1;
}

std::string Usage(const std::string &field, const std::string &why)
{
	return field + ": " + why;
}

} // namespace

int32_t ParseRate(const std::string &field, const std::string &raw, bool zero_ok)
{
	std::string text;
	for (char c : raw)
		if (c != ' ')
			text += c;
	size_t i = 0;
	while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])))
		i++;
	size_t int_digits = i;
	size_t frac_digits = 0;
	if (i < text.size() && text[i] == '.') {
		i++;
		while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
			i++;
			frac_digits++;
		}
	}
	if (int_digits + frac_digits == 0)
		throw UsageError{Usage(field, "'" + raw + "' is not a rate (a number of kB/s, or with a unit such as 8mbit or 1mbps)")};
	if (int_digits > 15)
		throw UsageError{Usage(field, "'" + raw + "' is too large")};
	double number = strtod(text.substr(0, i).c_str(), nullptr);
	std::string unit = text.substr(i);
	double kbytes = number; /* a plain number is kB/s */
	if (!unit.empty()) {
		const Unit *found = nullptr;
		for (const Unit &u : kUnits)
			if (strcasecmp(u.name, unit.c_str()) == 0)
				found = &u;
		if (!found)
			throw UsageError{Usage(field, "unknown unit '" + unit +
				"' (use bit, kbit, mbit, gbit, tbit, kibit.., bps, kbps, mbps, gbps, tbps, kibps..)")};
		kbytes = number * found->bits / 8000.;
	}
	if (number == 0) {
		if (!zero_ok)
			throw UsageError{Usage(field, "must be above 0")};
		return 0;
	}
	double rounded = std::floor(kbytes + 0.5);
	if (rounded < 1)
		throw UsageError{Usage(field, "'" + raw + "' rounds to 0 kB/s (the smallest rate is 1 kB/s = 8kbit)")};
	if (rounded > kRateLimit)
		throw UsageError{Usage(field, "'" + raw + "' is more than the limit of " +
			std::to_string(kRateLimit) + " kB/s")};
	return static_cast<int32_t>(rounded);
}

std::string CheckPortItem(const std::string &item)
{
	size_t sep = item.find_first_of("-:");
	if (sep == std::string::npos)
		return PortNumber(item) < 0 ? "'" + item + "' is not a port (0..65535)" : "";
	std::string lo = item.substr(0, sep), hi = item.substr(sep + 1);
	if (PortNumber(lo) < 0 || PortNumber(hi) < 0)
		return "'" + item + "' is not a port range (two ports 0..65535 joined by '-')";
	return "";
}

PortText ParsePortText(const std::string &text)
{
	PortText p;
	std::string rest;
	if (StartsWithNoCase(text, "ALL")) {
		p.kind = PortKind::kAll;
		rest = text.size() > 3 ? text.substr(4) : "";
	} else if (StartsWithNoCase(text, "SELF:")) {
		p.kind = PortKind::kSelf;
		rest = text.substr(5);
	} else if (StartsWithNoCase(text, "SYS:")) {
		p.kind = PortKind::kSys;
		rest = text.substr(4);
	} else {
		p.error = "port text '" + text + "' is none of ALL, SELF or SYS";
		return p;
	}
	size_t colon = rest.find(':');
	if (colon != std::string::npos) {
		if (colon + 1 == rest.size()) {
			p.kind = PortKind::kBad;
			p.error = "port text '" + text + "' ends in ':' without a direction";
			return p;
		}
		p.direction = rest.substr(colon + 1);
		p.source_ports = strcasecmp(p.direction.c_str(), "src") == 0;
		rest.resize(colon);
	}
	if (!rest.empty())
		for (const std::string &item : Split(rest, ','))
			if (!item.empty())
				p.items.push_back(item);
	return p;
}

std::string PortSpecToText(const std::string &spec)
{
	const std::string field = "ports";
	if (spec.empty())
		throw UsageError{Usage(field, "empty")};
	if (spec.size() > 1000)
		throw UsageError{Usage(field, "too long (at most 1000 characters)")};
	for (char c : spec)
		if (isspace(static_cast<unsigned char>(c)) || iscntrl(static_cast<unsigned char>(c)))
			throw UsageError{Usage(field, "must not contain spaces or control characters")};

	/* kind, list and direction of the friendly form; file texts are taken too */
	std::string kind, list, dir;
	bool dir_given = false;
	std::vector<std::string> parts = Split(spec, ':');
	std::string head = Lower(parts[0]);
	if (head == "all") {
		kind = "ALL";
		dir_given = parts.size() > 1;
		if (parts.size() == 2)
			dir = parts[1];
		else if (parts.size() == 3 && parts[1].empty())
			dir = parts[2];
		else if (parts.size() > 1)
			throw UsageError{Usage(field, "'all' takes no port list, only an optional :src or :dest")};
	} else if (head == "svc" || head == "sys" || head == "self") {
		kind = head == "self" ? "SELF" : "SYS";
		if (parts.size() < 2 || parts.size() > 3)
			throw UsageError{Usage(field, "write " + head + ":LIST or " + head + ":LIST:src|dest")};
		list = parts[1];
		dir_given = parts.size() == 3;
		if (dir_given)
			dir = parts[2];
	} else {
		kind = "SELF";
		if (parts.size() > 2)
			throw UsageError{Usage(field, "write PORTS or PORTS:src|dest (ranges use '-', as in 8000-8080)")};
		list = parts[0];
		dir_given = parts.size() == 2;
		if (dir_given)
			dir = parts[1];
	}
	if (dir_given && dir.empty())
		throw UsageError{Usage(field, "a ':' must be followed by src or dest")};
	if (dir.empty())
		dir = "src";
	dir = Lower(dir);
	if (dir != "src" && dir != "dest")
		throw UsageError{Usage(field, "direction '" + dir + "' is neither src nor dest")};
	if (kind == "ALL")
		return "ALL::" + dir;

	std::vector<std::string> items = Split(list, ',');
	if (list.empty())
		throw UsageError{Usage(field, kind == "SYS" ? "no service named" : "no port given")};
	for (const std::string &item : items) {
		if (item.empty())
			throw UsageError{Usage(field, "empty item in '" + list + "'")};
		if (kind == "SELF") {
			if (item.find(':') != std::string::npos || CheckPortItem(item) != "")
				throw UsageError{Usage(field, CheckPortItem(item))};
		}
	}
	if (kind == "SYS") {
		Catalogue cat = LoadCatalogue();
		for (const std::string &item : items) {
			auto it = cat.find(item);
			if (it == cat.end())
				throw UsageError{Usage(field, "service '" + item +
					"' is not in the catalogue " + Root("/etc/qova/services.conf"))};
			if (!it->second.usable)
				throw UsageError{Usage(field, "service '" + item + "' is marked unusable in the catalogue")};
		}
	}
	return kind + ":" + Join(items, ",") + ":" + dir;
}

std::string PortTextToSpec(const std::string &text)
{
	PortText p = ParsePortText(text);
	std::string dir;
	if (!p.direction.empty())
		dir.append(1, ':').append(Lower(p.direction));
	switch (p.kind) {
	case PortKind::kAll:
		return "all";
	case PortKind::kSelf:
		return Join(p.items, ",") + dir;
	case PortKind::kSys:
		return "svc:" + Join(p.items, ",") + dir;
	default:
		return text;
	}
}

namespace {

bool ParseAddr(const std::string &text, int *family, unsigned __int128 *value)
{
	unsigned char buf[16];
	int len = 0;
	if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
		*family = 4;
		len = 4;
	} else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
		*family = 6;
		len = 16;
	} else {
		return false;
	}
	unsigned __int128 v = 0;
	for (int i = 0; i < len; i++)
		v = (v << 8) | buf[i];
	*value = v;
	return true;
}

} // namespace

std::string CheckSource(const std::string &source, AddrSpan *span)
{
	AddrSpan s;
	if (strcasecmp(source.c_str(), "all") == 0) {
		if (span)
			*span = s;
		return "";
	}
	if (source.empty())
		return "empty (use 'all' for every address)";
	if (source.size() > 127)
		return "longer than 127 characters";
	size_t dash = source.find('-');
	size_t slash = source.find('/');
	if (dash != std::string::npos) {
		int f1, f2;
		unsigned __int128 a, b;
		if (!ParseAddr(source.substr(0, dash), &f1, &a) ||
		    !ParseAddr(source.substr(dash + 1), &f2, &b))
			return "'" + source + "' is not a range of two addresses";
		if (f1 != f2)
			return "range '" + source + "' mixes IPv4 and IPv6";
		if (a > b)
			return "range '" + source + "' starts above its end";
		s.family = f1;
		s.lo = a;
		s.hi = b;
	} else if (slash != std::string::npos) {
		int f;
		unsigned __int128 a;
		const std::string addr = source.substr(0, slash);
		if (!ParseAddr(addr, &f, &a))
			return "'" + addr + "' is not an IPv4 or IPv6 address";
		std::string len = source.substr(slash + 1);
		int bits = f == 4 ? 32 : 128;
		int prefix = -1;
		if (!len.empty() && len.size() <= 3 &&
		    len.find_first_not_of("0123456789") == std::string::npos) {
			prefix = atoi(len.c_str());
			if (prefix > bits)
				return "prefix /" + len + " is longer than " + std::to_string(bits);
		} else if (f == 4) {
			int mf;
			unsigned __int128 mask;
			if (!ParseAddr(len, &mf, &mask) || mf != 4)
				return "'" + len + "' is neither a prefix length nor a netmask";
			uint32_t m = static_cast<uint32_t>(mask);
			uint32_t inv = ~m;
			if ((inv & (inv + 1)) != 0)
				return "netmask " + len + " is not contiguous";
			prefix = __builtin_popcount(m);
		} else {
			return "'" + len + "' is not a prefix length (0..128)";
		}
		unsigned __int128 host = 0;
		if (prefix == 0)
			host = ~host; /* a shift by the full width would be undefined */
		else if (prefix < bits)
			host = (static_cast<unsigned __int128>(1) << (bits - prefix)) - 1;
		s.family = f;
		s.lo = a & ~host;
		s.hi = s.lo | host;
	} else {
		int f;
		unsigned __int128 a;
		if (!ParseAddr(source, &f, &a))
			return "'" + source + "' is not an IPv4 or IPv6 address, network or range";
		s.family = f;
		s.lo = s.hi = a;
	}
	if (span)
		*span = s;
	return "";
}

std::string CheckAdapterName(const std::string &name, bool strict)
{
	if (name.empty())
		return "empty";
	if (name == "." || name == ".." || name.find('/') != std::string::npos)
		return "'" + name + "' cannot name a rule file";
	if (!strict)
		return "";
	if (name.size() > 15)
		return "'" + name + "' is longer than 15 characters";
	for (char c : name)
		if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
			return "'" + name + "' may hold only letters, digits, '.', '_' and '-'";
	return "";
}

std::string ProtocolName(int32_t protocol)
{
	switch (protocol & 3) {
	case 1:
		return "tcp";
	case 2:
		return "udp";
	case 3:
		return "both";
	default:
		return "none";
	}
}

} // namespace cli
