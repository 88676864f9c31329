/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "hostile_fields.h"

#include <cctype>
#include <cstdio>

namespace qova::test::hostile {
namespace {

// PortsText returns one of these as the whole field, with no kind, list or direction around it.
// The last entry is a backslash and an n, not a line feed, so the field stays on its line.
const std::vector<std::string> kHostileBits = {
	"", " ", ";", ";reboot", "$(reboot)", "`reboot`", "'", "\"", "\\", "|", "&&", "&", ">",
	"<", "*", "?", "#", "${IFS}", "\r", "\t", "-j ACCEPT", " -j ACCEPT", "--set-xmark 1",
	"%s%n", "%d", "\x80\xff", "\xc3\xa9", "[", "]", "=", "0x50", "1e3", "+1", "-1",
	"-", "--", ":", "::", ",", ",,", "/", "//", "..", "\\n"};

std::string PortNumber(Rng &r)
{
	static const std::vector<std::string> edges = {"0", "1", "80", "443", "1023", "1024",
						       "65534", "65535"};
	return r.Chance(30) ? r.Pick(edges) : std::to_string(r.Range(1, 65535));
}

/* tame: only items that a rule may hold, in every spelling that is valid */
std::string PortItem(Rng &r, bool tame)
{
	// 4294967376 is 2^32 + 80 and turns into 80 where a parser wraps at 32 bits.
	static const std::vector<std::string> odd = {
		"65536", "99999", "4294967376", "-1", "-80", "080", "00", "+80", " 80", "80 ",
		"8o", "0x50", "1e3", "a:b", "80:90", "90:80", "80:80", "80-", "-", "1-2-3",
		"65535-0", "0-65536", "80--90", "'80'", "\"80\"", "80;reboot", "$(reboot)",
		"`reboot`", "80\r", "80\t90", "80 -j ACCEPT", "-j", "ACCEPT", "&&", "*", "80%",
		"${IFS}", "\\", "\xff", "http", "0-0", "1-1", "65535-65535", "010-020"};
	// A tame k stays below 75 and so ends in the first two branches. Otherwise 55 percent are
	// single ports, 20 ranges, 20 odd entries and 5 junk.
	int k = r.Below(tame ? 75 : 100);
	if (k < 55)
		return PortNumber(r);
	if (k < 75) {
		// The ends are drawn independently, so even a tame range may run backwards or span one
		// port, as in 443-80 or 80-80.
		std::string a = PortNumber(r), b = PortNumber(r);
		return a + (tame || r.Chance(85) ? "-" : ":") + b;
	}
	if (k < 95)
		return r.Pick(odd);
	return Junk(r, 12);
}

std::string PortList(Rng &r, bool tame)
{
	// Long lists start at 14 items, close to the 15 slots PortListOk allows: 14 single ports take
	// 14 slots, but 12 ports and 2 ranges take 16.
	int n = r.Chance(12) ? r.Range(14, r.Chance(30) ? 400 : 40) : r.Range(0, 6);
	std::string out;
	for (int i = 0; i < n; i++) {
		if (i > 0)
			out += r.Chance(5) ? ",," : (r.Chance(3) ? ", " : ",");
		out += PortItem(r, tame);
	}
	if (r.Chance(4))
		out = "," + out;
	if (r.Chance(4))
		out += ",";
	return out;
}

std::string ServiceList(Rng &r)
{
	// Up to "odd" these are section names of kServices; the later ones differ by case, blanks or
	// control characters, or name no section.
	static const std::vector<std::string> names = {
		"http", "dns", "ftp", "big", "udponly", "off", "x;y", "samba", "odd", "HTTP",
		"bogus", "", "http\r", "$(reboot)", "dns ", " ftp", "big\t", "80"};
	int n = r.Range(0, 5);
	std::string out;
	for (int i = 0; i < n; i++)
		out += (i ? "," : "") + r.Pick(names);
	return out;
}

std::string Direction(Rng &r, bool tame)
{
	static const std::vector<std::string> good = {"src", "dest", "SRC", "Dest", "dst"};
	if (tame)
		return r.Pick(good);
	static const std::vector<std::string> dirs = {
		"src", "dest", "src", "dest", "SRC", "Dest", "DEST", "dst", "x", "src\r", "",
		"src ", " ", "src;reboot", "dest -j ACCEPT", "src:dest", "$(reboot)"};
	return r.Pick(dirs);
}

std::string Ipv4(Rng &r)
{
	std::string out;
	for (int i = 0; i < 4; i++) {
		if (i)
			out += '.';
		out += std::to_string(r.Range(0, 255));
	}
	return out;
}

std::string Ipv6(Rng &r)
{
	// The longest entry has 45 characters, the most an IPv6 address can take as text.
	static const std::vector<std::string> fixed = {
		"::", "::1", "2001:db8::1", "2001:db8::", "fe80::1", "::ffff:192.0.2.1",
		"2001:0db8:0000:0000:0000:ffff:255.255.255.255", "ff02::1"};
	if (r.Chance(50))
		return r.Pick(fixed);
	char buf[64];
	snprintf(buf, sizeof buf, "2001:db8:%x::%x", r.Below(0x10000), r.Below(0x10000));
	return buf;
}

} // namespace

std::string Junk(Rng &r, int maxLen)
{
	// There is no line feed here, so junk inside a rule file cannot end the line it stands on.
	static const std::string alphabet =
		"abcxyzABCXYZ0123456789 :;,.-_/\\'\"`$(){}[]|&<>*?!#%=~^+\r\t";
	std::string out;
	int n = r.Range(0, maxLen);
	for (int i = 0; i < n; i++) {
		int k = r.Below(100);
		if (k < 2)
			out += '\0';
		else if (k < 5)
			out += static_cast<char>(0x80 + r.Below(0x80));
		else
			out += alphabet[r.Below(static_cast<int>(alphabet.size()))];
	}
	return out;
}

std::string PortsText(Rng &r, bool tame)
{
	static const std::vector<std::string> kinds = {
		"ALL", "all", "All", "SELF", "self", "Self", "SYS", "sys", "SyS", "SELF", "SYS",
		"RESERVED", "reserved", "garbage", "", "AL", "SEL", "ALLX", "SELFISH", "SY",
		" SELF", "SELF ", "\rSELF"};
	static const std::vector<std::string> good = {"ALL", "all", "SELF", "self", "SELF", "SYS",
						      "sys", "SELF", "SELF"};
	std::string kind = tame ? r.Pick(good) : r.Pick(kinds);
	std::string upper = kind;
	for (char &c : upper)
		c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
	// The first letters decide, whatever their case: "SyS" and the cut-off "SY" count as services,
	// " SELF" does not. In the remaining 15 percent a service kind gets a port list.
	bool services = upper.rfind("SY", 0) == 0 || upper.rfind("RES", 0) == 0;
	std::string list = services && r.Chance(85) ? ServiceList(r) : PortList(r, tame);
	/* one draw per statement: the order of operands is not fixed */
	std::string dir = Direction(r, tame);
	// Drawn even where the result drops it; moving it into its case would shift the draws that
	// follow.
	std::string tail = Junk(r, 6);
	if (tame)
		return kind + ":" + list + (r.Chance(80) ? ":" + dir : "");
	switch (r.Below(12)) {
	case 0:
		return kind + ":" + list;
	case 1:
		return kind + list;
	case 2:
		return kind + "::" + list;
	case 3:
		return kind + ":" + list + ":" + dir + ":" + tail;
	case 4:
		return kind + ":" + list + ":";
	case 5:
		return kind;
	case 6:
		return r.Chance(50) ? Junk(r, 30) : r.Pick(kHostileBits);
	default:
		return kind + ":" + list + ":" + dir;
	}
}

std::string Source(Rng &r, bool tame)
{
	static const std::vector<std::string> odd = {
		"all ", " all", "al", "any", "*", "", "0/0", "/24", "1.2.3.4/", "1.2.3.4/-1",
		"1.2.3.4/33", "1.2.3.4/024", "1.2.3.4/255.0.255.0", "1.2.3.4/255.255.255.256",
		"1.2.3.4/0.0.0.255", "::1/129", "::1/0128", "::1/255.255.255.0", "fe80::1%eth0",
		"01.2.3.4", "1.2.3", "1.2.3.4.5", "999.1.1.1", "0x7f.0.0.1", "1.2.3.4 ",
		" 1.2.3.4", "1.2.3.4\r", "1.2.3.4;reboot", "1.2.3.4 -j ACCEPT",
		"1.2.3.4,5.6.7.8", "$(reboot)", "`reboot`", "example.com", "localhost", "eth0",
		"10.0.0.1-", "-10.0.0.1", "-", "10.0.0.1--10.0.0.2", "10.0.0.1-10.0.0.2-10.0.0.3",
		"10.0.0.0/24-10.0.1.0/24", "10.0.0.1-2001:db8::1", "2001:db8::1-10.0.0.1",
		"10.0.0.1 - 10.0.0.9", "::-::1", "1.2.3.4/32/32", "1.2.3.4//24"};
	// Below 58 lie "all", IPv4, IPv6 and ranges, so a tame source cannot reach the odd, junk or
	// overlong texts.
	int k = r.Below(tame ? 58 : 100);
	if (k < 12) {
		static const std::vector<std::string> all = {"all", "ALL", "All", "aLl"};
		return r.Pick(all);
	}
	if (k < 32) {
		std::string a = Ipv4(r);
		int form = r.Below(4);
		if (form == 1)
			a.append(1, '/').append(std::to_string(r.Range(0, 32)));
		else if (form == 2) {
			static const std::vector<std::string> masks = {
				"255.255.255.0", "255.255.0.0", "0.0.0.0", "255.255.255.255",
				"255.255.255.128", "255.0.255.0", "0.255.255.255"};
			a.append(1, '/').append(r.Pick(masks));
		}
		return a;
	}
	if (k < 46) {
		std::string a = Ipv6(r);
		if (r.Chance(40))
			a.append(1, '/').append(std::to_string(r.Range(0, 128)));
		return a;
	}
	if (k < 58) {
		// One draw settles the family of both ends. The ends are not sorted, so a range may run
		// backwards.
		bool v4 = r.Chance(60);
		std::string a = v4 ? Ipv4(r) : Ipv6(r);
		std::string b = v4 ? Ipv4(r) : Ipv6(r);
		return a + "-" + b;
	}
	if (k < 90)
		return r.Pick(odd);
	if (k < 95)
		return Junk(r, 40);
	/* the field holds 127 characters; the reader cuts longer texts */
	std::string longText = Ipv4(r);
	size_t size = r.Chance(50) ? 127 : 200;
	char pad = r.Chance(50) ? '0' : ' ';
	longText.resize(size, pad);
	return longText;
}

std::string Number(Rng &r)
{
	// In 32 bits 4294967296 wraps to 0 and 4294967297 to 1, both of which would pass for a normal
	// flag.
	static const std::vector<std::string> odd = {
		"-1", "-2", "2", "3", "4", "5", "7", "01", "+1", " 1", "1 ", "1x", "yes", "no",
		"", "tcp", "udp", "1.0", "0x1", "2147483647", "2147483648", "-2147483648",
		"4294967295", "4294967296", "4294967297", "99999999999999999999", "\r1", "1\r"};
	int k = r.Below(100);
	if (k < 45)
		return "1";
	if (k < 60)
		return "0";
	if (k < 95)
		return r.Pick(odd);
	return Junk(r, 8);
}

std::string Rate(Rng &r, bool hostile)
{
	// Some entries sit where a product with 1000 outgrows 32 bits: 4294967000 still fits unsigned
	// and 4294968000 does not; 2147483 and 2147484 do the same for signed.
	static const std::vector<std::string> odd = {
		"0", "-1", "-100", "1", "2147483647", "2147483648", "-2147483648", "4294967",
		"4294968", "4294966", "2147483", "2147484", "4294967295", "4294967296",
		"99999999999", "", "abc", "1e6", " 100", "100kbps", "0x10", "\r5"};
	if (hostile && r.Chance(60))
		return r.Pick(odd);
	return std::to_string(r.Chance(20) ? 0 : r.Range(1, 20000));
}

} // namespace qova::test::hostile
