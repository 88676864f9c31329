/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What a person types: rates with units, and the friendly form of ports. */
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstring>

#include "cli.h"

namespace cli {

namespace {

// Turns typed rates and port sets into the values a rule stores, and stored port text and protocol
// bits back into the form people read. PortSpecToText builds KIND:LIST:direction and
// PortTextToSpec takes it apart again, though the all kind loses its direction on the way back.
// The parsing side throws UsageError with the field name in front; the showing side throws no such
// error and returns port text it cannot parse unchanged.
std::string Lower(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return s;
}

// Empty pieces are kept: "a,,b" gives three items and an empty string gives one. Callers rely on
// this to notice stray separators and to read parts[0] without a size check.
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
// Names ending in "bit" count bits and names ending in "bps" count bytes, so mbit is 1e6 but mbps
// is 8e6. An i after the prefix letter means steps of 1024.
constexpr Unit kUnits[] = {
	{"bit", 1.},
	{"kbit", 1e3},        {"mbit", 1e6},           {"gbit", 1e9},                  {"tbit", 1e12},
	{"kibit", 1024.},     {"mibit", 1048576.},     {"gibit", 1073741824.},         {"tibit", 1099511627776.},
	{"bps", 8.},
	{"kbps", 8e3},        {"mbps", 8e6},           {"gbps", 8e9},                  {"tbps", 8e12},
	{"kibps", 8192.},     {"mibps", 8388608.},     {"gibps", 8589934592.},         {"tibps", 8796093022208.},
};

std::string Usage(const std::string &field, const std::string &why)
{
	return field + ": " + why;
}

} // namespace

// Returns whole kB/s from 1 to kRateLimit, or 0 where zero_ok allows it. For example, 8mbit is 8 *
// 1e6 / 8000 = 1000.
int32_t ParseRate(const std::string &field, const std::string &raw, bool zero_ok)
{
	std::string text;
	for (char c : raw)
		if (c != ' ')
			text += c;
	// The digits are scanned by hand so that strtod sees only plain decimals. A sign leaves no
	// digits and is refused, and "1e3" becomes 1 with the unknown unit "e3".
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
	// ".5" and "5." both pass; a lone "." does not.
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
	// Tests the typed number, not the rounded one, so a real 0 is told apart from a rate too small
	// to keep. The unit has been checked by now, so 0 with an unknown unit is still refused.
	if (number == 0) {
		if (!zero_ok)
			throw UsageError{Usage(field, "must be above 0")};
		return 0;
	}
	// Halves round up: 4kbit is 0.5 and becomes 1, while 3kbit is 0.375, becomes 0 and is refused
	// below.
	double rounded = std::floor(kbytes + 0.5);
	if (rounded < 1)
		throw UsageError{Usage(field, "'" + raw + "' rounds to 0 kB/s (the smallest rate is 1 kB/s = 8kbit)")};
	// Has to come before the cast, which is undefined for a double outside the range of int32_t.
	if (rounded > kRateLimit)
		throw UsageError{Usage(field, "'" + raw + "' is more than the limit of " +
			std::to_string(kRateLimit) + " kB/s")};
	return static_cast<int32_t>(rounded);
}

// For example, "80,443" becomes "SELF:80,443:src" and "all" becomes "ALL::src".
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
	// Tells "80:" from "80": both leave dir empty, but only the second may take the default.
	bool dir_given = false;
	std::vector<std::string> parts = Split(spec, ':');
	std::string head = Lower(parts[0]);
	if (head == "all") {
		kind = "ALL";
		dir_given = parts.size() > 1;
		// Two parts are the typed "all:dest"; three with an empty middle are the stored
		// "ALL::dest".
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
		// "8000:8080" has just two parts and passes here; it is refused later because 8080 is not
		// a direction.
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
	// Split gives one empty item for an empty list, so without this test the loop would report an
	// empty item instead of a missing list.
	if (list.empty())
		throw UsageError{Usage(field, kind == "SYS" ? "no service named" : "no port given")};
	for (const std::string &item : items) {
		if (item.empty())
			throw UsageError{Usage(field, "empty item in '" + list + "'")};
		/* ':' separates the direction in this form: "8000:8080" would read as one */
		if (kind == "SELF" && (item.find(':') != std::string::npos ||
				       !qova::PortItemCheck(item.c_str())))
			throw UsageError{Usage(field, ReasonText({qova::Reason::kPortItem, item}))};
	}
	if (kind == "SYS") {
		/* services always match their own ports, the servers' source ports */
		if (dir_given && dir != "src")
			throw UsageError{Usage(field, "services always match their own (source) ports: "
					       "':" + dir + "' would shape other traffic; leave it out")};
		// Built only for service lists; plain ports need no catalogue.
		Catalogue cat;
		for (const std::string &item : items) {
			qova::ServiceView svc = cat.Find(item);
			if (!svc.known)
				throw UsageError{Usage(field, "service '" + item +
					"' is not in the catalogue " + Root("/etc/qova/services.conf"))};
			if (!svc.usable)
				throw UsageError{Usage(field, "service '" + item + "' is marked unusable in the catalogue")};
		}
	}
	return kind + ":" + Join(items, ",") + ":" + dir;
}

std::string PortTextToSpec(const std::string &text)
{
	qova::PortText p = qova::PortTextParse(text);
	if (p.reason != qova::Reason::kNone)
		return text;
	std::string dir;
	// The direction is shown only if the text carried one, so a default is not passed off as
	// written.
	if (p.direction_given)
		dir.append(1, ':').append(Lower(p.direction));
	std::string list = Join(qova::ListItems(p.list), ",");
	switch (p.kind) {
	case qova::kPortAll:
		return "all";
	case qova::kPortSelf:
		return list + dir;
	case qova::kPortSys:
		return "svc:" + list + dir;
	}
	// Reached only if kind is none of the three cases; the text is then shown as stored.
	return text;
}

std::string ProtocolName(int32_t protocol)
{
	// Only the two low bits count, so 5 reads as tcp and 4 as none.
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
