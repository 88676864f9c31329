/*
 * Hostile rule files, end to end. A seeded generator builds whole systems
 * (interfaces, topology, services) whose rule files hold every kind of odd
 * and malicious text; each system is dumped, and whatever the dump installs
 * must be taken by its real consumer (iptables-legacy-restore and
 * ip6tables-legacy-restore --test in a private network namespace, sh -n for
 * the scripts) and match the exact line grammar of its format, so that no
 * rule text can change what a line does. A clean "canary" rule in every rule
 * file must come through however bad its neighbours are. The files of
 * tests/fixtures/hostile/ are replayed through the same checks.
 *
 * A failure names the case index and seed and prints the system's rule files
 * with every byte visible; QOVA_HOSTILE_CASE=<index> runs that case alone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "qovatc.h"
#include "support/consumers.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

namespace {

using namespace qova::test;

constexpr uint64_t kBaseSeed = 0x51a7e5eedULL;
constexpr int kSystems = 250;
/* Mangle tables and scripts checked per consumer process. */
constexpr size_t kBatch = 40;

constexpr const char kDumpSource[] = "firewall_tc_rule_dump";
constexpr const char kSentinel[] = "previous output\n";
const char *const kOutputs[] = {"tc_rules.dump", "tc_6_rules.dump", "tc_cmd.sh",
				"tc_cmd.sh.reset"};

/* splitmix64: the same sequence on every platform and library. */
class Rng {
public:
	explicit Rng(uint64_t seed) : state_(seed) {}
	uint64_t Next()
	{
		uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		return z ^ (z >> 31);
	}
	int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
	int Range(int lo, int hi) { return lo + Below(hi - lo + 1); }
	bool Chance(int percent) { return Below(100) < percent; }
	template <class T> const T &Pick(const std::vector<T> &v) { return v[Below(static_cast<int>(v.size()))]; }

private:
	uint64_t state_;
};

/* ---------------------------------------------------------------- systems */

struct Entry {
	std::string adapter; /* name in the interface list */
	std::string dev;     /* device the tree is built on */
	int index;           /* position in the interface list */
	bool chosen;         /* resolved to a usable device that is up */
	bool enumerated;     /* reported by the upload pass's enumeration */
};

/* A clean rule in a rule file; it must reach the mangle tables. */
struct Canary {
	int port4, port6, host;
};

struct System {
	std::string label; /* "case 17 seed 0x..." or the corpus file */
	bool router = false;
	bool ipv6 = true;
	std::vector<Entry> entries;
	std::map<std::string, std::string> ruleFiles; /* adapter -> content */
	std::map<std::string, Canary> canaries;       /* adapter -> its canary */
	std::map<std::string, std::string> config;    /* system path -> content */
	/* an adapter whose enabled rules' maximum rates add up to limitSum */
	std::string limitAdapter;
	long limitSum = 0;
};

const std::string kServices = "[http]\n\tprotocol=1\n\tports=80\n"
			      "[dns]\n\tprotocol=3\n\tports=53\n"
			      "[ftp]\n\tprotocol=1\n\tports=20-21\n"
			      "[big]\n\tprotocol=3\n\tports=1,2,3,4,5,6,7,8,9,10,1000-1010,"
			      "2000-2010,3000-3010,4000-4010,11,12,13\n"
			      "[udponly]\n\tprotocol=2\n\tports=5000-5100\n"
			      "[off]\n\tprotocol=1\n\tports=8080\n\tusable=no\n"
			      "[x;y]\n\tprotocol=1\n\tports=7\n"
			      "[samba]\n\tprotocol=3\n\tports=137-139,445\n"
			      "[odd]\n\tprotocol=3\n\tports=010,70000,90-80,99\n";

/* Every byte visible: the text can be pasted back into a corpus file. */
std::string Visible(const std::string &text)
{
	std::string out;
	char buf[8];
	for (unsigned char c : text) {
		if (c == '\n')
			out += "\\n\n";
		else if (c == '\\')
			out += "\\\\";
		else if (c == '\t')
			out += "\\t";
		else if (c < 0x20 || c >= 0x7f) {
			snprintf(buf, sizeof buf, "\\x%02x", c);
			out += buf;
		} else
			out += static_cast<char>(c);
	}
	return out;
}

std::string Describe(const System &s)
{
	std::ostringstream o;
	o << s.label << (s.router ? ", router" : ", no router") << (s.ipv6 ? ", IPv6" : ", IPv4 only")
	  << "\n";
	for (const auto &[path, text] : s.config)
		o << "--- " << path << "\n" << Visible(text) << "\n";
	for (const auto &[adapter, text] : s.ruleFiles)
		o << "--- /etc/tc/" << adapter << ".conf\n" << Visible(text) << "\n";
	return o.str();
}

std::string CanarySections(const Canary &c, int maxrate = 0)
{
	char text[512];
	snprintf(text, sizeof text,
		 "[RULE_88888]\n\tports=SELF:%d:dest\n\tenabled=1\n\tprotocol=1\n\tminrate=1\n"
		 "\tmaxrate=%d\n\tsource=198.18.0.%d\n\tip_direction=0\n"
		 "[RULE_88889]\n\tports=SELF:%d:src\n\tenabled=1\n\tprotocol=2\n\tminrate=1\n"
		 "\tmaxrate=%d\n\tsource=2001:db8:ca::%d\n\tip_direction=1\n"
		 /* stray key lines after it (a header never closed) land here */
		 "[ADAPTER_CANARY_END]\n",
		 c.port4, maxrate, c.host, c.port6, maxrate, c.host);
	return text;
}

/*
 * The interfaces: eth0 (with an address), the LAN bridge lbr0, the bridge
 * gbr, eth1 and the VLAN eth2.100 (each up or down), a name too long for the
 * mark rules' "-o" option, ppp12 (never shaped), the PPPoE connection ppp0
 * and wlan0 (added for wireless).
 */
struct InterfacePlan {
	std::string lbrAddress = "192.168.1.1", lbrMask = "255.255.255.0";
	bool eth1Up = true, vlanUp = true, pppoe = true, wireless = true;
	std::vector<std::string> order = {"eth0", "lbr0", "gbr", "eth1", "eth2.100",
					  "averylongname", "ppp12", "vlan12345678"};
	/* an interface whose name the platform reports as it is */
	std::string odd = "-x";
};

bool DevName(const std::string &d);

void PlanInterfaces(System &s, const InterfacePlan &plan)
{
	auto section = [](const std::string &name, const std::string &keys) {
		return "[" + name + "]\n" + keys;
	};
	std::string net;
	std::vector<std::string> order = plan.order;
	order.push_back(plan.odd);
	for (const std::string &name : order) {
		if (name == "eth0")
			net += section(name, "\taddress=198.51.100.2\n\tnetmask=255.255.255.0\n");
		else if (name == "lbr0") {
			std::string keys = "\tbridge=yes\n\tenum=no\n";
			if (!plan.lbrAddress.empty())
				keys += "\taddress=" + plan.lbrAddress + "\n";
			if (!plan.lbrMask.empty())
				keys += "\tnetmask=" + plan.lbrMask + "\n";
			net += section(name, keys);
		} else if (name == "gbr")
			net += section(name, "\tbridge=yes\n\tenum=no\n");
		else if (name == "eth1")
			net += section(name, plan.eth1Up ? "\tup=yes\n" : "\tup=no\n");
		else if (name == "eth2.100")
			net += section(name, plan.vlanUp ? "\tup=yes\n" : "\tup=no\n");
		else
			net += section(name, "\tup=yes\n");
	}
	net += section("ppp0", std::string(plan.pppoe ? "\tpppoe=yes\n" : "\tup=no\n") +
				       "\tinfo=no\n\tenum=no\n");
	net += section("wlan0", "\tinfo=no\n");
	s.config["/etc/qova/network.conf"] = net;
	s.config["/etc/qova/services.conf"] = kServices;
	s.config["/etc.defaults/qovainfo.conf"] =
		plan.wireless ? "support_wireless=\"yes\"\n" : "support_wireless=\"no\"\n";

	int index = 0;
	for (const std::string &name : order) {
		bool up = !(name == "eth1" && !plan.eth1Up) && !(name == "eth2.100" && !plan.vlanUp);
		/* a name unfit for the "-o" option or the script is never shaped */
		bool usable = name != "ppp12" && DevName(name);
		bool enumerated = name != "lbr0" && name != "gbr";
		s.entries.push_back({name, name, index++, up && usable, enumerated});
	}
	if (plan.wireless)
		s.entries.push_back({"wlan0", "wlan0", index++, true, true});
	s.entries.push_back({"pppoe", "ppp0", index++, plan.pppoe, false});
}

/* --------------------------------------------------------------- generator */

const std::vector<std::string> kHostileBits = {
	"", " ", ";", ";reboot", "$(reboot)", "`reboot`", "'", "\"", "\\", "|", "&&", "&", ">",
	"<", "*", "?", "#", "${IFS}", "\r", "\t", "-j ACCEPT", " -j ACCEPT", "--set-xmark 1",
	"%s%n", "%d", "\x80\xff", "\xc3\xa9", "[", "]", "=", "0x50", "1e3", "+1", "-1",
	"-", "--", ":", "::", ",", ",,", "/", "//", "..", "\\n"};

std::string Junk(Rng &r, int maxLen)
{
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

std::string PortNumber(Rng &r)
{
	static const std::vector<std::string> edges = {"0", "1", "80", "443", "1023", "1024",
						       "65534", "65535"};
	return r.Chance(30) ? r.Pick(edges) : std::to_string(r.Range(1, 65535));
}

/* tame: only items that a rule may hold, in every spelling that is valid */
std::string PortItem(Rng &r, bool tame)
{
	static const std::vector<std::string> odd = {
		"65536", "99999", "4294967376", "-1", "-80", "080", "00", "+80", " 80", "80 ",
		"8o", "0x50", "1e3", "a:b", "80:90", "90:80", "80:80", "80-", "-", "1-2-3",
		"65535-0", "0-65536", "80--90", "'80'", "\"80\"", "80;reboot", "$(reboot)",
		"`reboot`", "80\r", "80\t90", "80 -j ACCEPT", "-j", "ACCEPT", "&&", "*", "80%",
		"${IFS}", "\\", "\xff", "http", "0-0", "1-1", "65535-65535", "010-020"};
	int k = r.Below(tame ? 75 : 100);
	if (k < 55)
		return PortNumber(r);
	if (k < 75) {
		std::string a = PortNumber(r), b = PortNumber(r);
		return a + (tame || r.Chance(85) ? "-" : ":") + b;
	}
	if (k < 95)
		return r.Pick(odd);
	return Junk(r, 12);
}

std::string PortList(Rng &r, bool tame)
{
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
	bool services = upper.rfind("SY", 0) == 0 || upper.rfind("RES", 0) == 0;
	std::string list = services && r.Chance(85) ? ServiceList(r) : PortList(r, tame);
	/* one draw per statement: the order of operands is not fixed */
	std::string dir = Direction(r, tame);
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

std::string Ipv4(Rng &r)
{
	std::string out;
	for (int i = 0; i < 4; i++)
		out += (i ? "." : "") + std::to_string(r.Range(0, 255));
	return out;
}

std::string Ipv6(Rng &r)
{
	static const std::vector<std::string> fixed = {
		"::", "::1", "2001:db8::1", "2001:db8::", "fe80::1", "::ffff:192.0.2.1",
		"2001:0db8:0000:0000:0000:ffff:255.255.255.255", "ff02::1"};
	if (r.Chance(50))
		return r.Pick(fixed);
	char buf[64];
	snprintf(buf, sizeof buf, "2001:db8:%x::%x", r.Below(0x10000), r.Below(0x10000));
	return buf;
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
	int k = r.Below(tame ? 58 : 100);
	if (k < 12) {
		static const std::vector<std::string> all = {"all", "ALL", "All", "aLl"};
		return r.Pick(all);
	}
	if (k < 32) {
		std::string a = Ipv4(r);
		int form = r.Below(4);
		if (form == 1)
			a += "/" + std::to_string(r.Range(0, 32));
		else if (form == 2) {
			static const std::vector<std::string> masks = {
				"255.255.255.0", "255.255.0.0", "0.0.0.0", "255.255.255.255",
				"255.255.255.128", "255.0.255.0", "0.255.255.255"};
			a += "/" + r.Pick(masks);
		}
		return a;
	}
	if (k < 46) {
		std::string a = Ipv6(r);
		if (r.Chance(40))
			a += "/" + std::to_string(r.Range(0, 128));
		return a;
	}
	if (k < 58) {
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
	static const std::vector<std::string> odd = {
		"0", "-1", "-100", "1", "2147483647", "2147483648", "-2147483648", "4294967",
		"4294968", "4294966", "2147483", "2147484", "4294967295", "4294967296",
		"99999999999", "", "abc", "1e6", " 100", "100kbps", "0x10", "\r5"};
	if (hostile && r.Chance(60))
		return r.Pick(odd);
	return std::to_string(r.Chance(20) ? 0 : r.Range(1, 20000));
}

std::string SectionName(Rng &r, std::vector<std::string> &used)
{
	static const std::vector<std::string> odd = {
		"RULE_1", "RULE_-5", "RULE_", "RULEX", "RULE_abc", "rule_1", "ADAPTER",
		"ADAPTER_eth0", "Foo", "RULE_99999999999", " RULE_1", "RULE_1 ", "RULE_0",
		"RULE_00001x", "", "RULE_+7", "RULE_\r", "RULE_2147483648"};
	if (!used.empty() && r.Chance(8))
		return r.Pick(used);
	std::string name;
	if (r.Chance(85)) {
		char buf[16];
		snprintf(buf, sizeof buf, "RULE_%05d", r.Range(0, 9999));
		name = buf;
	} else
		name = r.Pick(odd);
	used.push_back(name);
	return name;
}

std::string RuleSection(Rng &r, std::vector<std::string> &used, bool hostileRates)
{
	std::string eol = r.Chance(5) ? "\r\n" : "\n";
	std::string head;
	switch (r.Below(40)) {
	case 0:
		head = "[" + SectionName(r, used); /* never closed */
		break;
	case 1:
		head = "[" + SectionName(r, used) + "]" + Junk(r, 6);
		break;
	default:
		head = "[" + SectionName(r, used) + "]";
	}
	/* a rule that may hold only valid texts, so that many lines reach the consumers */
	bool tame = r.Chance(40);
	std::vector<std::pair<std::string, std::string>> keys = {
		{"ports", PortsText(r, tame)},
		{"enabled", r.Chance(80) ? "1" : Number(r)},
		{"protocol", r.Chance(60) ? std::to_string(r.Range(1, 3)) : Number(r)},
		{"minrate", Rate(r, hostileRates)},
		{"maxrate", Rate(r, hostileRates)},
		{"source", Source(r, tame)},
		{"ip_direction", r.Chance(80) ? std::to_string(r.Below(2)) : Number(r)}};
	if (!tame && r.Chance(10)) {
		int a = r.Below(7);
		int b = r.Below(7);
		std::swap(keys[a], keys[b]);
	}
	std::string text = head + eol;
	for (const auto &[key, value] : keys) {
		if (r.Chance(3))
			continue; /* a missing key */
		std::string lead = r.Chance(90) ? "\t" : (r.Chance(50) ? "" : "  ");
		std::string name = r.Chance(2) ? (key == "ports" ? "Ports" : key + " ") : key;
		text += lead + name + "=" + value + eol;
		if (r.Chance(3)) /* a second line for the key: the later one wins */
			text += "\t" + key + "=" + (key == "ports" ? PortsText(r, false) : Number(r)) + eol;
	}
	if (r.Chance(5)) {
		std::string key = Junk(r, 10);
		text += "\t" + key + "=" + Junk(r, 10) + eol;
	}
	return text;
}

std::string JunkLine(Rng &r)
{
	static const std::vector<std::string> lines = {
		"", "# comment", "; comment", "garbage", "=value", "[", "]", "   ", "\r",
		"[RULE_00001", "ports=SELF:1:src", "\x01\x02"};
	return (r.Chance(70) ? r.Pick(lines) : Junk(r, 20)) + "\n";
}

std::string RuleFile(Rng &r, const Canary *canary, bool hostileRates)
{
	int n = r.Chance(6) ? r.Range(60, 250) : r.Range(0, 10);
	std::vector<std::string> used;
	std::vector<std::string> parts;
	if (r.Chance(10))
		parts.push_back(JunkLine(r)); /* before any section */
	for (int i = 0; i < n; i++) {
		std::string section = RuleSection(r, used, hostileRates);
		if (r.Chance(6))
			section += JunkLine(r); /* inside the section it follows */
		parts.push_back(section);
	}
	if (canary) {
		size_t at = parts.empty() ? 0 : static_cast<size_t>(r.Below(static_cast<int>(parts.size()) + 1));
		parts.insert(parts.begin() + static_cast<long>(at), CanarySections(*canary));
	}
	std::string text;
	for (const std::string &p : parts)
		text += p;
	if (!text.empty() && text.back() == '\n' && r.Chance(10))
		text.pop_back(); /* a last line without its line feed */
	return text;
}

/*
 * Rules that all compile to classes (unique sections, every key, enabled)
 * with hostile ports and sources, whose maximum rates and the canaries' (1
 * each) add up to sum exactly: the rate check must take 4294967 and refuse
 * 4294968 however the rest of the rules reads.
 */
std::string LimitRuleFile(Rng &r, const Canary &canary, long sum)
{
	int n = r.Range(1, 8);
	long left = sum - 2;
	std::string text;
	for (int i = 0; i < n; i++) {
		long rate = i + 1 == n ? left : r.Range(1, static_cast<int>(left / (n - i)));
		left -= rate;
		std::string ports = PortsText(r, r.Chance(50));
		/* service texts whose services are all unknown drop the rule */
		if (ports.rfind("SYS:", 0) == 0 || ports.rfind("RESERVED:", 0) == 0)
			ports = "SELF:" + ports.substr(ports.find(':') + 1);
		std::string source = Source(r, false);
		char head[64];
		snprintf(head, sizeof head, "[RULE_%05d]\n", 100 + i);
		text += head + std::string("\tports=") + ports + "\n\tenabled=1\n\tprotocol=" +
			std::to_string(r.Range(0, 3)) + "\n\tminrate=" + Rate(r, true) +
			"\n\tmaxrate=" + std::to_string(rate) + "\n\tsource=" + source + "\n";
	}
	return text + CanarySections(canary, 1);
}

const std::vector<std::string> kAdapters = {"eth0",	 "eth1",	  "lbr0",  "gbr",
					    "eth2.100",	 "wlan0",	  "pppoe", "upload",
					    "averylongname", "vlan12345678", "ppp12", "eth9"};

Canary CanaryFor(size_t adapterIndex)
{
	int i = static_cast<int>(adapterIndex);
	return {40000 + 2 * i, 40001 + 2 * i, 10 + i};
}

System Generate(int caseIndex)
{
	uint64_t seed = kBaseSeed + static_cast<uint64_t>(caseIndex) * 0x100000001ULL;
	Rng r(seed);
	System s;
	char label[96];
	snprintf(label, sizeof label, "case %d (seed 0x%llx)", caseIndex,
		 static_cast<unsigned long long>(seed));
	s.label = label;
	s.router = r.Chance(50);
	s.ipv6 = r.Chance(75);

	InterfacePlan plan;
	static const std::vector<std::pair<std::string, std::string>> lbr = {
		{"192.168.1.1", "255.255.255.0"}, {"10.0.0.1", "255.0.0.0"},
		{"172.16.5.4", "255.255.255.252"}, {"192.168.1.1", "255.0.255.0"},
		{"192.168.1.1", ""}, {"", ""}, {"0.0.0.0", "0.0.0.0"}};
	const auto &addr = r.Chance(70) ? lbr[0] : r.Pick(lbr);
	plan.lbrAddress = addr.first;
	plan.lbrMask = addr.second;
	plan.eth1Up = r.Chance(70);
	plan.vlanUp = r.Chance(70);
	plan.pppoe = r.Chance(60);
	plan.wireless = r.Chance(50);
	for (size_t i = plan.order.size(); i > 1; i--)
		std::swap(plan.order[i - 1], plan.order[static_cast<size_t>(r.Below(static_cast<int>(i)))]);
	static const std::vector<std::string> odd = {"-x", "--", "x$(id)", "a;b", "a b", "e`t`",
						     "eth0\"", "0", "_", "e.t-h_0"};
	plan.odd = r.Pick(odd);
	PlanInterfaces(s, plan);

	if (s.router) {
		static const std::vector<std::string> routers = {"Router", "router", "ROUTER"};
		s.config["/etc/qovainfo.conf"] =
			"support_net_topology=\"yes\"\nnet_topology=\"" + r.Pick(routers) + "\"\n";
	} else {
		static const std::vector<std::string> others = {
			"support_net_topology=\"no\"\nnet_topology=\"router\"\n",
			"support_net_topology=\"yes\"\nnet_topology=\"bridge\"\n",
			"net_topology=\"router\"\n", ""};
		s.config["/etc/qovainfo.conf"] = r.Pick(others);
	}

	/* rates that fail the whole dump in about one system of three */
	int hostileRates = r.Chance(35) ? r.Below(static_cast<int>(kAdapters.size())) : -1;
	for (size_t i = 0; i < kAdapters.size(); i++) {
		if (!r.Chance(80))
			continue;
		Canary c = CanaryFor(i);
		s.canaries[kAdapters[i]] = c;
		s.ruleFiles[kAdapters[i]] = RuleFile(r, &c, static_cast<int>(i) == hostileRates);
	}
	Canary c = CanaryFor(kAdapters.size());
	s.canaries[plan.odd] = c;
	s.ruleFiles[plan.odd] = RuleFile(r, &c, false);
	if (r.Chance(20)) {
		/* entries that never receive the "upload" rules */
		static const std::vector<std::string> alone = {"lbr0", "gbr", "pppoe"};
		s.limitAdapter = r.Pick(alone);
		s.limitSum = r.Chance(65) ? 4294967 : 4294968;
		size_t i = static_cast<size_t>(std::find(kAdapters.begin(), kAdapters.end(), s.limitAdapter) -
					       kAdapters.begin());
		s.canaries[s.limitAdapter] = CanaryFor(i);
		s.ruleFiles[s.limitAdapter] = LimitRuleFile(r, CanaryFor(i), s.limitSum);
	}
	return s;
}

/* ------------------------------------------------------ grammar of outputs */

bool Canonical(const std::string &text, unsigned long max)
{
	if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
		return false;
	unsigned long v = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + static_cast<unsigned long>(c - '0');
	}
	return v <= max;
}

std::vector<std::string> Split(const std::string &text, char sep)
{
	std::vector<std::string> out;
	size_t pos = 0;
	for (;;) {
		size_t end = text.find(sep, pos);
		out.push_back(text.substr(pos, end == std::string::npos ? end : end - pos));
		if (end == std::string::npos)
			return out;
		pos = end + 1;
	}
}

bool DevName(const std::string &d)
{
	if (d.empty() || d.size() > 12)
		return false;
	return std::all_of(d.begin(), d.end(), [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		       c == '.' || c == '_' || c == '-';
	});
}

/* A multiport list: ports and lo:hi ranges (lo < hi), at most 15 slots. */
bool PortListOk(const std::string &list, bool multi)
{
	int slots = 0;
	std::vector<std::string> items = Split(list, ',');
	for (const std::string &item : items) {
		size_t colon = item.find(':');
		if (colon == std::string::npos) {
			if (!Canonical(item, 65535))
				return false;
			slots += 1;
			continue;
		}
		std::string lo = item.substr(0, colon), hi = item.substr(colon + 1);
		if (!multi || !Canonical(lo, 65535) || !Canonical(hi, 65535) ||
		    std::stoul(lo) >= std::stoul(hi))
			return false;
		slots += 2;
	}
	return slots <= 15 && (!multi || items.size() > 1 || slots == 2);
}

bool AddressOk(const std::string &text, int family, bool range)
{
	unsigned char buf[sizeof(in6_addr)];
	if (range) {
		size_t dash = text.find('-');
		return dash != std::string::npos &&
		       inet_pton(family, text.substr(0, dash).c_str(), buf) == 1 &&
		       inet_pton(family, text.substr(dash + 1).c_str(), buf) == 1;
	}
	size_t slash = text.find('/');
	if (inet_pton(family, text.substr(0, slash).c_str(), buf) != 1)
		return false;
	if (slash == std::string::npos)
		return true;
	std::string suffix = text.substr(slash + 1);
	if (Canonical(suffix, family == AF_INET ? 32 : 128))
		return true;
	in_addr mask;
	if (family != AF_INET || inet_pton(AF_INET, suffix.c_str(), &mask) != 1)
		return false;
	uint32_t inv = ~ntohl(mask.s_addr);
	return (inv & (inv + 1)) == 0;
}

/* One mark rule line, taken apart; ok false with the reason in why. */
struct MarkLine {
	bool ok = false;
	std::string why;
	bool mark = false; /* MARK, else RETURN */
	std::string dev, proto, ports, addr, markValue;
};

MarkLine ParseMarkLine(const std::string &line, int family)
{
	MarkLine m;
	for (unsigned char c : line)
		if (c < 0x20 || c > 0x7e) {
			m.why = "control or non-ASCII byte";
			return m;
		}
	std::vector<std::string> t;
	for (const std::string &w : Split(line, ' '))
		if (!w.empty())
			t.push_back(w);
	size_t i = 0;
	auto take = [&](const char *word) {
		if (i < t.size() && t[i] == word) {
			i++;
			return true;
		}
		return false;
	};
	auto portMatch = [&]() -> bool {
		if (i + 1 < t.size() && (t[i] == "--sport" || t[i] == "--dport")) {
			if (!PortListOk(t[i + 1], false) || t[i + 1].find(',') != std::string::npos)
				return false;
			m.ports = t[i] + " " + t[i + 1];
			i += 2;
			return true;
		}
		if (i + 3 < t.size() && t[i] == "-m" && t[i + 1] == "multiport" &&
		    (t[i + 2] == "--sports" || t[i + 2] == "--dports")) {
			if (!PortListOk(t[i + 3], true))
				return false;
			m.ports = t[i + 2] + " " + t[i + 3];
			i += 4;
			return true;
		}
		return true; /* none */
	};
	auto addrMatch = [&]() -> bool {
		if (i + 1 < t.size() && (t[i] == "-s" || t[i] == "-d")) {
			if (!AddressOk(t[i + 1], family, false))
				return false;
			m.addr = t[i] + " " + t[i + 1];
			i += 2;
			return true;
		}
		if (i + 3 < t.size() && t[i] == "-m" && t[i + 1] == "iprange" &&
		    (t[i + 2] == "--src-range" || t[i + 2] == "--dst-range")) {
			if (!AddressOk(t[i + 3], family, true))
				return false;
			m.addr = t[i + 2] + " " + t[i + 3];
			i += 4;
			return true;
		}
		return true;
	};
	if (!take("-A") || !take("POSTROUTING") || !take("-o") || i >= t.size() || !DevName(t[i])) {
		m.why = "not \"-A POSTROUTING -o <device>\"";
		return m;
	}
	m.dev = t[i++];
	if (take("-p")) {
		if (i >= t.size() || (t[i] != "tcp" && t[i] != "udp")) {
			m.why = "bad protocol";
			return m;
		}
		m.proto = t[i++];
	}
	size_t before = i;
	m.mark = true;
	/* MARK: ports then address; RETURN: address then ports */
	if (!portMatch() || !addrMatch()) {
		m.why = "bad port or address match";
		return m;
	}
	if (!take("-j") || !take("MARK") || !take("--set-xmark")) {
		i = before;
		m = MarkLine{false, "", false, m.dev, m.proto, "", "", ""};
		if (!addrMatch() || !portMatch()) {
			m.why = "bad port or address match";
			return m;
		}
		if (!take("-j") || !take("RETURN") || i != t.size()) {
			m.why = "does not end in \"-j MARK --set-xmark <mark>\" or \"-j RETURN\"";
			return m;
		}
		m.mark = false;
	} else {
		if (i + 1 != t.size() || !Canonical(t[i], 0xffffffffUL)) {
			m.why = "bad mark";
			return m;
		}
		m.markValue = t[i];
	}
	if (!m.ports.empty() && m.proto.empty()) {
		m.why = "port match without protocol";
		return m;
	}
	m.ok = true;
	return m;
}

/* What a mangle table holds, per comment block. */
struct MangleFile {
	std::vector<std::string> adapters;                 /* comment lines, in order */
	std::map<std::string, std::set<std::string>> marks; /* adapter -> marks */
	std::map<std::string, std::vector<std::string>> lines;
	std::set<std::pair<std::string, std::string>> devMarks; /* (device, mark) */
	size_t ruleLines = 0;
};

/* Checks a whole mangle table; adds a failure per fault found. */
MangleFile CheckMangle(const System &s, const std::string &name, const std::string &text,
		       int family)
{
	MangleFile f;
	const std::string head = "*mangle\n:PREROUTING ACCEPT\n:INPUT ACCEPT\n:FORWARD ACCEPT\n"
				 ":OUTPUT ACCEPT\n:POSTROUTING ACCEPT\n";
	if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + 7 ||
	    text.compare(text.size() - 7, 7, "COMMIT\n") != 0) {
		ADD_FAILURE() << name << ": header or COMMIT line wrong\n" << Visible(text) << "\n" << Describe(s);
		return f;
	}
	std::string body = text.substr(head.size(), text.size() - head.size() - 7);
	std::vector<std::string> lines = Split(body, '\n');
	lines.pop_back(); /* after the last line feed */
	std::string adapter;
	const MarkLine *pending = nullptr;
	MarkLine last;
	for (const std::string &line : lines) {
		if (!line.empty() && line[0] == '#') {
			if (pending) {
				ADD_FAILURE() << name << ": MARK line without its RETURN line\n" << Describe(s);
				pending = nullptr;
			}
			adapter = line.substr(1);
			if (adapter.empty() || adapter.back() != ' ') {
				ADD_FAILURE() << name << ": bad comment line [" << Visible(line) << "]\n" << Describe(s);
				continue;
			}
			adapter.pop_back();
			f.adapters.push_back(adapter);
			continue;
		}
		MarkLine m = ParseMarkLine(line, family);
		if (!m.ok || adapter.empty()) {
			ADD_FAILURE() << name << ": line outside the grammar (" << (m.ok ? "before any comment line" : m.why)
				      << ") in the block of " << adapter << " (rule file /etc/tc/" << adapter
				      << ".conf" << (s.router ? " or upload.conf" : "") << "):\n[" << Visible(line)
				      << "]\n" << Describe(s);
			continue;
		}
		f.ruleLines++;
		f.lines[adapter].push_back(line);
		if (m.mark) {
			if (pending)
				ADD_FAILURE() << name << ": two MARK lines in a row\n" << Describe(s);
			last = m;
			pending = &last;
			f.marks[adapter].insert(m.markValue);
			f.devMarks.insert({m.dev, m.markValue});
			continue;
		}
		/* the RETURN line repeats the matches of its MARK line */
		if (!pending || pending->dev != m.dev || pending->proto != m.proto ||
		    pending->ports != m.ports || pending->addr != m.addr)
			ADD_FAILURE() << name << ": RETURN line does not repeat its MARK line:\n["
				      << Visible(line) << "]\n" << Describe(s);
		pending = nullptr;
	}
	if (pending)
		ADD_FAILURE() << name << ": MARK line without its RETURN line at the end\n" << Describe(s);
	return f;
}

/* One interface block of the tc script. */
struct ScriptBlock {
	std::string dev;
	int handle = 0;
	unsigned long rate1 = 0; /* of the level-1 class */
	std::set<std::string> marks;
};

const std::regex kBegin(R"(######## Begin of ([A-Za-z0-9._-]{1,12}) #######)");
const std::regex kEnd(R"(######## End of ([A-Za-z0-9._-]{1,12}) #######)");
const std::regex kReset(R"(#reset ([A-Za-z0-9._-]{1,12}))");
const std::regex kDel(R"(tc qdisc del dev ([A-Za-z0-9._-]{1,12}) root)");
const std::regex kRoot(R"(tc qdisc add dev ([A-Za-z0-9._-]{1,12}) root handle ([1-9][0-9]*): htb default 500 r2q 1)");
const std::regex kLevel1(R"(tc class add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*): classid ([1-9][0-9]*):1 htb rate ([1-9][0-9]{0,9})kbps ceil ([1-9][0-9]{0,9})kbps quantum 2048)");
const std::regex kLevel2(R"(tc class add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*):1 classid ([1-9][0-9]*):([1-9][0-9]*) htb rate ([1-9][0-9]{0,9})kbps ceil ([1-9][0-9]{0,9})kbps prio (0|[1-9][0-9]*) quantum 2048)");
const std::regex kLeaf(R"(tc qdisc add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*):([1-9][0-9]*) handle ([1-9][0-9]*): sfq)");
const std::regex kFilter(R"(tc filter add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*): protocol (ip|ipv6) handle ([1-9][0-9]*) fw classid ([1-9][0-9]*):([1-9][0-9]*))");

/*
 * Walks the script item by item in the order the format fixes; the first
 * line that does not fit is the fault. Class ids, marks, priorities and leaf
 * handles must follow the numbering of their position.
 */
std::vector<ScriptBlock> CheckScript(const std::string &text, bool reset, bool ipv6,
				     std::string *fault)
{
	std::vector<ScriptBlock> blocks;
	std::vector<std::string> l = Split(text, '\n');
	size_t i = 0;
	std::smatch m;
	auto fail = [&](const std::string &why) {
		std::ostringstream o;
		o << (reset ? "reset script" : "tc script") << " line " << i + 1 << ": " << why << ": ["
		  << (i < l.size() ? Visible(l[i]) : "<end>") << "]";
		*fault = o.str();
		return blocks;
	};
	auto next = [&](const std::regex &re) {
		return i < l.size() && std::regex_match(l[i], m, re) ? (i++, true) : false;
	};
	auto literal = [&](const char *want) { return i < l.size() && l[i] == want ? (i++, true) : false; };
	if (!literal(""))
		return fail("must begin with an empty line");
	while (i < l.size()) {
		ScriptBlock b;
		if (!next(kBegin))
			return fail("expected the Begin line");
		b.dev = m[1];
		auto sameDev = [&] { return m[1] == b.dev; };
		if (!next(kReset) || !sameDev())
			return fail("expected #reset of the device");
		if (!next(kDel) || !sameDev())
			return fail("expected the root qdisc removal");
		if (!reset) {
			if (!literal("") || !literal("#add root qdisc"))
				return fail("expected #add root qdisc");
			if (!next(kRoot) || !sameDev())
				return fail("expected the root qdisc");
			b.handle = std::stoi(m[2]);
			std::string h = m[2];
			if (!literal("") || !literal("#add level 1 class"))
				return fail("expected #add level 1 class");
			if (!next(kLevel1) || !sameDev() || m[2] != h || m[3] != h || m[4] != m[5] ||
			    std::stoul(m[4]) > 4294967)
				return fail("expected the level-1 class");
			b.rate1 = std::stoul(m[4]);
			if (!literal("") || !literal("#add level 2 class"))
				return fail("expected #add level 2 class");
			int n = 0;
			while (next(kLevel2)) {
				if (!sameDev() || m[2] != h || m[3] != h || std::stoi(m[4]) != 101 + n ||
				    std::stoi(m[7]) != n || std::stoul(m[5]) > 2147483647UL ||
				    std::stoul(m[6]) > 4294967)
					return (i--, fail("level-2 class out of numbering or range"));
				n++;
			}
			if (n == 0)
				return fail("an interface block without level-2 classes");
			if (!literal("") || !literal("#add leaf qdisc"))
				return fail("expected #add leaf qdisc");
			for (int k = 0; k < n; k++)
				if (!next(kLeaf) || !sameDev() || m[2] != h || std::stoi(m[3]) != 101 + k ||
				    m[4] != std::to_string(1001 + k))
					return fail("expected the leaf of class " + std::to_string(k));
			if (!literal("") || !literal("#add filter"))
				return fail("expected #add filter");
			for (int k = 0; k < n; k++) {
				for (const char *proto : {"ip", "ipv6"}) {
					if (std::string(proto) == "ipv6" && !ipv6)
						continue;
					std::string mark = std::to_string(101 + k);
					if (!next(kFilter) || !sameDev() || m[2] != h || m[3] != proto ||
					    m[4] != mark || m[5] != h || m[6] != mark)
						return fail(std::string("expected the ") + proto +
							    " filter of class " + std::to_string(k));
					b.marks.insert(mark);
				}
			}
		}
		if (!next(kEnd) || !sameDev())
			return fail("expected the End line");
		if (!literal(""))
			return fail("expected a line feed after the End line");
		blocks.push_back(b);
	}
	if (blocks.empty())
		return fail("a script without any block");
	return blocks;
}

/* ----------------------------------------------------------- the consumers */

std::string Shell(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return "popen failed";
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

/*
 * The kernel here may lack sfq and fw: every interface block is applied to
 * the loopback device of a private network namespace with its root qdisc
 * and classes as written and its leaves as pfifo (same handles); filters are
 * left to the grammar check. Each block removes its tree again.
 */
std::string TcBatch(const std::string &script)
{
	std::string batch;
	std::istringstream in(script);
	bool any = false;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("######## End of ", 0) == 0 && any) {
			batch += "qdisc del dev lo root\n";
			any = false;
		}
		if (line.rfind("tc qdisc add ", 0) != 0 && line.rfind("tc class add ", 0) != 0)
			continue;
		std::istringstream words(line.substr(3));
		std::string out, word, prev;
		while (words >> word) {
			if (prev == "dev")
				word = "lo";
			else if (word == "sfq")
				word = "pfifo";
			out += (out.empty() ? "" : " ") + word;
			prev = word;
		}
		batch += out + "\n";
		any = true;
	}
	return batch;
}

/* Empty when tc took the whole batch, else its complaint. */
std::string TcApply(const std::string &batch)
{
	TempDir dir;
	WriteFile(dir / "batch", batch);
	std::string out = Shell("unshare -n sh -c 'ip link set lo up && exec tc -batch \"$0\"' '" +
				dir / "batch" + "' 2>&1; echo rc=$?");
	return out == "rc=0\n" ? "" : out;
}

std::string TcUnavailable()
{
	static const std::string why = [] {
		if (Shell("command -v tc >/dev/null && command -v ip >/dev/null && "
			  "command -v unshare >/dev/null; echo $?") != "0\n")
			return std::string("tc, ip or unshare not found");
		std::string err = TcApply("qdisc add dev lo root handle 11: htb default 500 r2q 1\n"
					  "class add dev lo parent 11: classid 11:1 htb rate 8kbps ceil 8kbps quantum 2048\n"
					  "qdisc add dev lo parent 11:1 handle 1001: pfifo\n");
		return err.empty() ? std::string() : "tc cannot shape lo in a private namespace: " + err;
	}();
	return why;
}

struct Pending {
	std::string what; /* case and file name */
	std::string text;
	std::shared_ptr<const System> system;
};

/*
 * The rule file behind the line a consumer names ("Error occurred at line:
 * N" of iptables-restore): that of the comment block holding line N, and in
 * router topology "upload", whose rules share every block.
 */
std::string Offending(const System &s, const std::string &table, const std::string &err)
{
	size_t at = err.find("Error occurred at line: ");
	if (at == std::string::npos)
		return "";
	int n = atoi(err.c_str() + at + 24);
	std::vector<std::string> lines = Split(table, '\n');
	std::string adapter;
	for (int i = 0; i < n && i < static_cast<int>(lines.size()); i++)
		if (!lines[i].empty() && lines[i][0] == '#' && lines[i].back() == ' ')
			adapter = lines[i].substr(1, lines[i].size() - 2);
	std::ostringstream o;
	for (const std::string &a : {adapter, std::string(s.router ? "upload" : "")}) {
		auto it = s.ruleFiles.find(a);
		if (!a.empty() && it != s.ruleFiles.end())
			o << "offending rule file (block of line " << n << "): /etc/tc/" << a << ".conf\n"
			  << Visible(it->second) << "\n";
	}
	return o.str();
}

/* Outputs waiting for their consumers, run a batch per process. */
class Consumers {
public:
	Consumers()
	{
		why4_ = ConsumerUnavailable(Consumer::kIptables);
		why6_ = ConsumerUnavailable(Consumer::kIp6tables);
		whyTc_ = TcUnavailable();
	}
	~Consumers() { Flush(); }
	Consumers(const Consumers &) = delete;
	Consumers &operator=(const Consumers &) = delete;

	void Mangle(int family, const std::string &what, const std::string &text,
		    const std::shared_ptr<const System> &system)
	{
		(family == AF_INET ? v4_ : v6_).push_back({what, text, system});
		if (v4_.size() >= kBatch || v6_.size() >= kBatch)
			Flush();
	}
	void Script(const std::string &what, const std::string &text, bool apply,
		    const std::shared_ptr<const System> &system)
	{
		scripts_.push_back({what, text, system});
		if (apply && whyTc_.empty())
			trees_.push_back({what, TcBatch(text), system});
		if (scripts_.size() >= kBatch)
			Flush();
	}
	void Flush()
	{
		auto start = std::chrono::steady_clock::now();
		Restore(Consumer::kIptables, why4_, v4_);
		Restore(Consumer::kIp6tables, why6_, v6_);
		SyntaxCheck();
		Apply();
		seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	}
	/* Why the tables went unchecked; tc missing only leaves the trees to the grammar check. */
	std::string Unavailable() const { return !why4_.empty() ? why4_ : why6_; }
	const std::string &TcNote() const { return whyTc_; }
	int runs = 0;	  /* consumer processes started */
	int tables = 0;	  /* mangle tables taken */
	int scripts = 0;  /* scripts read by sh -n */
	int applied = 0;  /* scripts whose trees tc built */
	double seconds = 0;

private:
	void Restore(Consumer which, const std::string &why, std::vector<Pending> &queue)
	{
		if (queue.empty())
			return;
		if (!why.empty()) {
			queue.clear();
			return;
		}
		std::string all;
		for (const Pending &p : queue)
			all += p.text;
		runs++;
		if (RunConsumer(which, all).status != 0) {
			/* one by one, to name the table it refused */
			for (const Pending &p : queue) {
				runs++;
				ConsumerResult r = RunConsumer(which, p.text);
				EXPECT_EQ(r.status, 0) << p.what << " refused by "
						       << (which == Consumer::kIptables ? "iptables" : "ip6tables")
						       << "-legacy-restore --test:\n" << r.err << "\n"
						       << Offending(*p.system, p.text, r.err) << "the table:\n"
						       << Visible(p.text) << "\n" << Describe(*p.system);
			}
		}
		tables += static_cast<int>(queue.size());
		queue.clear();
	}
	void SyntaxCheck()
	{
		if (scripts_.empty())
			return;
		TempDir dir;
		for (size_t i = 0; i < scripts_.size(); i++)
			WriteFile(dir / std::to_string(i), scripts_[i].text);
		std::string out = Shell("cd '" + dir.path() +
					"' && for f in *; do sh -n \"$f\" 2>&1 || echo \"REFUSED $f\"; done; echo done");
		runs++;
		if (out != "done\n") {
			for (size_t i = 0; i < scripts_.size(); i++)
				if (out.find("REFUSED " + std::to_string(i) + "\n") != std::string::npos)
					ADD_FAILURE() << scripts_[i].what << " refused by sh -n:\n" << out << "\n"
						      << Visible(scripts_[i].text) << "\n"
						      << Describe(*scripts_[i].system);
			if (out.find("REFUSED") == std::string::npos)
				ADD_FAILURE() << "sh -n loop did not finish: " << out;
		}
		scripts += static_cast<int>(scripts_.size());
		scripts_.clear();
	}

	void Apply()
	{
		if (trees_.empty())
			return;
		std::string all;
		for (const Pending &p : trees_)
			all += p.text;
		runs++;
		if (!TcApply(all).empty()) {
			for (const Pending &p : trees_) {
				runs++;
				std::string err = TcApply(p.text);
				EXPECT_EQ(err, "") << p.what << ": tc refused its trees:\n" << p.text << "\n"
						   << Describe(*p.system);
			}
		}
		applied += static_cast<int>(trees_.size());
		trees_.clear();
	}

	std::string why4_, why6_, whyTc_;
	std::vector<Pending> v4_, v6_, scripts_, trees_;
};

/* ------------------------------------------------------------ one system */

struct Tally {
	int systems = 0, succeeded = 0, failedRates = 0, ruleLines = 0, rules = 0, blocks = 0;
	int atLimit = 0; /* dumps that took rates adding up to exactly the limit */
	int repeated = 0; /* systems dumped twice */
	double dumpSeconds = 0;
};

const Entry *EntryOf(const System &s, const std::string &adapter)
{
	for (const Entry &e : s.entries)
		if (e.adapter == adapter)
			return &e;
	return nullptr;
}

/* The canary's MARK line of adapter on dev must be in the block of blockAdapter. */
void ExpectCanary(const System &s, const MangleFile &f, const std::string &fileName, int family,
		  const std::string &blockAdapter, const std::string &dev, const Canary &c,
		  const std::string &owner)
{
	char want[160];
	if (family == AF_INET)
		snprintf(want, sizeof want,
			 "-A POSTROUTING -o %s -p tcp --dport %d -d 198.18.0.%d -j MARK --set-xmark ",
			 dev.c_str(), c.port4, c.host);
	else
		snprintf(want, sizeof want,
			 "-A POSTROUTING -o %s -p udp --sport %d -s 2001:db8:ca::%d -j MARK --set-xmark ",
			 dev.c_str(), c.port6, c.host);
	auto it = f.lines.find(blockAdapter);
	bool found = false;
	if (it != f.lines.end())
		for (const std::string &line : it->second)
			found = found || line.compare(0, strlen(want), want) == 0;
	EXPECT_TRUE(found) << fileName << ": the clean rule of " << owner << " is missing in the block of "
			   << blockAdapter << "; expected a line beginning\n" << want << "\n" << Describe(s);
}

/* A system written into its own root directory, waiting for its dump. */
struct Installed {
	System s;
	std::unique_ptr<TempDir> root;
};

Installed Install(System s)
{
	Installed in{std::move(s), std::make_unique<TempDir>()};
	for (const auto &[path, text] : in.s.config)
		WriteFile(in.root->path() + path, text);
	MakeDirs(in.root->path() + "/etc/tc");
	for (const auto &[adapter, text] : in.s.ruleFiles)
		WriteFile(in.root->path() + "/etc/tc/" + adapter + ".conf", text);
	for (const char *name : kOutputs)
		WriteFile(in.root->path() + "/out/" + name, kSentinel);
	return in;
}

/*
 * The platform parses a section file again on every read until the file has
 * been left alone for a while (it cannot trust a copy parsed within the file
 * system's clock tick). Systems are installed a batch at a time and dumped
 * once their files have settled, as rule files on a running system have.
 */
std::vector<Installed> InstallSettled(std::vector<System> systems)
{
	std::vector<Installed> out;
	for (System &s : systems)
		out.push_back(Install(std::move(s)));
	usleep(100 * 1000);
	return out;
}

void CheckSystem(const Installed &in, Consumers &consumers, Tally &tally)
{
	const System &s = in.s;
	SCOPED_TRACE(s.label);
	ScopedEnv env("QOVATC_ROOT", in.root->path().c_str());
	const TempDir &root = *in.root;
	std::string out = root / "out";

	auto paths = [&](const std::string &dir) {
		QOVA_FW_TC_DUMP_PATHS p;
		memset(&p, 0, sizeof p);
		snprintf(p.rules_path, sizeof p.rules_path, "%s/tc_rules.dump", dir.c_str());
		if (s.ipv6)
			snprintf(p.rules6_path, sizeof p.rules6_path, "%s/tc_6_rules.dump", dir.c_str());
		snprintf(p.cmd_path, sizeof p.cmd_path, "%s/tc_cmd.sh", dir.c_str());
		return p;
	};
	QOVA_FW_TC_DUMP_PATHS p = paths(out);

	ClearLog();
	auto start = std::chrono::steady_clock::now();
	int rc = QOVAFwTcRulesDump((root / "etc/tc").c_str(), &p);
	tally.dumpSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	tally.systems++;

	/* a second run writes the same bytes: nothing is read uninitialised or kept between calls */
	if (tally.systems % 5 == 0) {
		std::string again = root / "again";
		for (const char *name : kOutputs)
			WriteFile(again + "/" + name, kSentinel);
		QOVA_FW_TC_DUMP_PATHS p2 = paths(again);
		EXPECT_EQ(QOVAFwTcRulesDump((root / "etc/tc").c_str(), &p2), rc) << Describe(s);
		for (const char *name : kOutputs)
			EXPECT_EQ(ReadFile(again + "/" + name), ReadFile(out + "/" + name))
				<< name << " differs between two runs\n" << Describe(s);
		tally.repeated++;
	}

	std::map<std::string, std::string> after;
	for (const std::string &name : ListDir(out))
		after[name] = ReadFile(out + "/" + name);
	std::vector<std::string> names;
	for (const auto &[name, text] : after)
		names.push_back(name);
	std::vector<std::string> expectedNames(std::begin(kOutputs), std::end(kOutputs));
	std::sort(expectedNames.begin(), expectedNames.end());
	EXPECT_EQ(names, expectedNames) << "files left in the output directory\n" << Describe(s);

	const Entry *limited = s.limitAdapter.empty() ? nullptr : EntryOf(s, s.limitAdapter);
	bool overLimit = limited && limited->chosen && s.limitSum > 4294967;
	EXPECT_TRUE(!overLimit || rc < 0) << "maximum rates of " << s.limitAdapter << " add up to "
					  << s.limitSum << ", yet the dump returned " << rc << "\n" << Describe(s);
	if (rc < 0) {
		/* only the rate check may refuse a whole system of hostile rule files */
		const char *want = rc == -2 ? "illegal tc value: manual maxTotal(" : "illegal tc value: maxValue(";
		bool logged = false;
		for (const LogEntry &e : Logged()) {
			if (e.source != kDumpSource || e.text.rfind(want, 0) != 0)
				continue;
			logged = true;
			/* the limit itself is a total the check must take */
			if (rc == -2) {
				EXPECT_GT(atof(e.text.c_str() + strlen(want)), 4294967.0)
					<< e.text << "\n" << Describe(s);
			}
		}
		EXPECT_TRUE((rc == -2 || rc == -3) && logged)
			<< "dump failed with " << rc << "\n" << testing::PrintToString(LoggedLines()) << "\n"
			<< Describe(s);
		for (const char *name : kOutputs)
			EXPECT_EQ(after[name], kSentinel) << name << " changed by a failed dump\n" << Describe(s);
		tally.failedRates++;
		return;
	}
	tally.succeeded++;

	std::vector<std::string> chosen;
	for (const Entry &e : s.entries)
		if (e.chosen)
			chosen.push_back(e.adapter);

	auto shared = std::make_shared<const System>(s);
	int counted = 0;
	MangleFile files[2];
	bool written[2] = {false, false};
	for (int k = 0; k < 2; k++) {
		int family = k == 0 ? AF_INET : AF_INET6;
		std::string name = kOutputs[k];
		const std::string &text = after[name];
		if (text == kSentinel)
			continue;
		if (k == 1 && !s.ipv6) {
			ADD_FAILURE() << "IPv6 table written though not asked for\n" << Describe(s);
			continue;
		}
		written[k] = true;
		files[k] = CheckMangle(s, name, text, family);
		EXPECT_EQ(files[k].adapters, chosen) << name << ": comment lines are not the shaped entries\n"
						     << Describe(s);
		for (const auto &[adapter, marks] : files[k].marks)
			counted += static_cast<int>(marks.size());
		tally.ruleLines += static_cast<int>(files[k].ruleLines);
		consumers.Mangle(family, s.label + ", " + name, text, shared);
	}
	/* a rule counts once per table it has lines in */
	EXPECT_EQ(rc, counted) << "result is not the number of rules with lines\n" << Describe(s);
	tally.rules += counted;

	/* every clean rule reaches the tables, whatever its neighbours hold */
	for (const auto &[adapter, canary] : s.canaries) {
		for (int k = 0; k < (s.ipv6 ? 2 : 1); k++) {
			int family = k == 0 ? AF_INET : AF_INET6;
			if (adapter == "upload") {
				if (!s.router)
					continue;
				for (const Entry &e : s.entries)
					if (e.chosen && e.enumerated)
						ExpectCanary(s, files[k], kOutputs[k], family, e.adapter, e.dev,
							     canary, "upload");
				continue;
			}
			const Entry *e = EntryOf(s, adapter);
			if (e && e->chosen)
				ExpectCanary(s, files[k], kOutputs[k], family, adapter, e->dev, canary, adapter);
		}
	}

	bool scriptWritten = after["tc_cmd.sh"] != kSentinel;
	EXPECT_EQ(scriptWritten, after["tc_cmd.sh.reset"] != kSentinel)
		<< "one script written without the other\n" << Describe(s);
	if (!scriptWritten) {
		EXPECT_EQ(counted, 0) << "mark rules without a script\n" << Describe(s);
		return;
	}
	std::string fault;
	std::vector<ScriptBlock> blocks = CheckScript(after["tc_cmd.sh"], false, s.ipv6, &fault);
	EXPECT_EQ(fault, "") << "\n" << Visible(after["tc_cmd.sh"]) << "\n" << Describe(s);
	std::string resetFault;
	std::vector<ScriptBlock> resets = CheckScript(after["tc_cmd.sh.reset"], true, s.ipv6, &resetFault);
	EXPECT_EQ(resetFault, "") << "\n" << Visible(after["tc_cmd.sh.reset"]) << "\n" << Describe(s);
	consumers.Script(s.label + ", tc_cmd.sh", after["tc_cmd.sh"], true, shared);
	consumers.Script(s.label + ", tc_cmd.sh.reset", after["tc_cmd.sh.reset"], false, shared);
	if (!fault.empty() || !resetFault.empty())
		return;
	tally.blocks += static_cast<int>(blocks.size());

	/* blocks in interface order, on the entry's device with its handle */
	std::vector<std::string> devs, resetDevs;
	size_t from = 0;
	for (const ScriptBlock &b : blocks) {
		devs.push_back(b.dev);
		const Entry *e = nullptr;
		for (; from < s.entries.size() && !e; from++)
			if (s.entries[from].chosen && s.entries[from].dev == b.dev)
				e = &s.entries[from];
		if (!e) {
			ADD_FAILURE() << "script block for " << b.dev << " is not a shaped entry in order\n"
				      << Describe(s);
			continue;
		}
		EXPECT_EQ(b.handle, e->index + 11) << b.dev << "\n" << Describe(s);
		if (limited && e == limited) {
			EXPECT_EQ(b.rate1, 4294967u) << "level-1 rate of " << b.dev
						     << " is not the sum of its maximum rates\n" << Describe(s);
			tally.atLimit++;
		}
	}
	for (const ScriptBlock &b : resets)
		resetDevs.push_back(b.dev);
	EXPECT_EQ(devs, resetDevs) << "reset script names other devices\n" << Describe(s);

	/* each mark a table sets has its class and filter on that device */
	for (int k = 0; k < 2; k++) {
		if (!written[k])
			continue;
		for (const auto &[dev, mark] : files[k].devMarks) {
			bool found = false;
			for (const ScriptBlock &b : blocks)
				found = found || (b.dev == dev && b.marks.count(mark));
			EXPECT_TRUE(found) << kOutputs[k] << ": mark " << mark << " on " << dev
					   << " has no class in the script\n" << Describe(s);
		}
	}
}

/* ------------------------------------------------------------------ tests */

TEST(HostileInput, GeneratedSystemsAreTakenByTheirConsumers)
{
	auto start = std::chrono::steady_clock::now();
	int first = 0, last = kSystems - 1;
	if (const char *one = getenv("QOVA_HOSTILE_CASE"))
		first = last = atoi(one);
	Consumers consumers;
	Tally tally;
	for (int i = first; i <= last; i += static_cast<int>(kBatch)) {
		std::vector<System> batch;
		for (int k = i; k <= last && k < i + static_cast<int>(kBatch); k++)
			batch.push_back(Generate(k));
		for (const Installed &in : InstallSettled(std::move(batch)))
			CheckSystem(in, consumers, tally);
	}
	consumers.Flush();
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	printf("hostile: %d systems (%d dumped, %d refused by the rate check), %d rules with %d mark "
	       "lines, %d script blocks; %d tables, %d scripts (%d applied with tc) in %d consumer "
	       "runs; %d dumps at the rate limit, %d repeated; %.1f s (dumps %.1f s, consumers %.1f s)\n",
	       tally.systems, tally.succeeded, tally.failedRates, tally.rules, tally.ruleLines,
	       tally.blocks, consumers.tables, consumers.scripts, consumers.applied, consumers.runs, tally.atLimit, tally.repeated, seconds,
	       tally.dumpSeconds, consumers.seconds);
	/* a generator that stopped producing dumps would test nothing */
	if (first != last) {
		EXPECT_GT(tally.succeeded, kSystems / 2);
		EXPECT_GT(tally.failedRates, 0);
		EXPECT_GT(tally.atLimit, 0);
	}
	if (!consumers.TcNote().empty())
		printf("hostile: trees not applied: %s\n", consumers.TcNote().c_str());
	if (!consumers.Unavailable().empty())
		GTEST_SKIP() << "outputs not fed to their consumers: " << consumers.Unavailable();
}

std::string CorpusDir()
{
	return std::string(QOVATC_SOURCE_DIR) + "/tests/fixtures/hostile";
}

/*
 * Each corpus file is the rule file of every adapter at once, with the
 * canaries appended, in a router system with IPv6 and in a plain IPv4 one.
 */
TEST(HostileInput, CorpusReplays)
{
	std::vector<std::string> files;
	for (const std::string &name : ListDir(CorpusDir()))
		if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
			files.push_back(name);
	ASSERT_FALSE(files.empty()) << "corpus missing in " << CorpusDir();
	Consumers consumers;
	Tally tally;
	std::vector<System> systems;
	for (const std::string &name : files) {
		std::string text = ReadFile(CorpusDir() + "/" + name);
		for (bool router : {true, false}) {
			System s;
			s.label = "corpus " + name;
			s.router = router;
			s.ipv6 = router;
			InterfacePlan plan;
			plan.wireless = router;
			PlanInterfaces(s, plan);
			s.config["/etc/qovainfo.conf"] = router ? "support_net_topology=\"yes\"\nnet_topology=\"router\"\n" : "";
			for (size_t i = 0; i < kAdapters.size(); i++) {
				Canary c = CanaryFor(i);
				s.canaries[kAdapters[i]] = c;
				s.ruleFiles[kAdapters[i]] = text + "\n" + CanarySections(c);
			}
			systems.push_back(std::move(s));
		}
	}
	for (const Installed &in : InstallSettled(std::move(systems)))
		CheckSystem(in, consumers, tally);
	consumers.Flush();
	printf("hostile corpus: %zu files, %d systems (%d dumped), %d tables, %d scripts (%d applied)\n",
	       files.size(), tally.systems, tally.succeeded, consumers.tables, consumers.scripts,
	       consumers.applied);
	if (!consumers.TcNote().empty())
		printf("hostile: trees not applied: %s\n", consumers.TcNote().c_str());
	if (!consumers.Unavailable().empty())
		GTEST_SKIP() << "outputs not fed to their consumers: " << consumers.Unavailable();
}

struct GrammarRow {
	const char *line;
	int family;
	bool ok;
};

const GrammarRow kGrammarRows[] = {
		{"-A POSTROUTING -o eth0 -p tcp --dport 80 -s 192.0.2.5 -j MARK --set-xmark 101", AF_INET, true},
		{"-A POSTROUTING -o eth0 -p tcp -s 192.0.2.5 --dport 80 -j RETURN", AF_INET, true},
		{"-A POSTROUTING -o eth0    -j MARK --set-xmark 101", AF_INET, true},
		{"-A POSTROUTING -o eth0 -p udp -m multiport --sports 1,2:3 -m iprange --src-range ::1-::2 -j MARK --set-xmark 7", AF_INET6, true},
		{"-A POSTROUTING -o eth2.100 -p tcp -m multiport --dports 0,1,2,3,4,5,6,7,8,9,10,11,12,13:65535 -d 0.0.0.0/0 -j MARK --set-xmark 9100", AF_INET, true},
		{"-A POSTROUTING -o e.t-h_0 -p udp -d 192.0.2.0/255.255.255.128 -m multiport --sports 0:65535 -j RETURN", AF_INET, true},
		{"-A POSTROUTING -o -x   -m iprange --dst-range 10.0.0.9-10.0.0.1 -j MARK --set-xmark 101", AF_INET, true},
		{"-A POSTROUTING -o ppp0 -p tcp --sport 0 -d ::ffff:192.0.2.1/128 -j MARK --set-xmark 101", AF_INET6, true},
		{"-A POSTROUTING -o lbr0  -s 192.168.1.1/255.255.255.0  -j RETURN", AF_INET, true},
		{"-A POSTROUTING -o eth0 -p tcp --dport 80 -s 192.0.2.5 -j ACCEPT -j MARK --set-xmark 101", AF_INET, false},
		{"-A POSTROUTING -o eth0 -p tcp --dport 80 -j ACCEPT -s 192.0.2.5 -j RETURN", AF_INET, false},
		{"-A POSTROUTING -o eth0 -p tcp --dport 080 -j MARK --set-xmark 101", AF_INET, false},
		{"-A POSTROUTING -o eth0 -p tcp --dport 80,443 -j MARK --set-xmark 101", AF_INET, false},
		{"-A POSTROUTING -o eth0 -p tcp -m multiport --dports 90:80 -j MARK --set-xmark 101", AF_INET, false},
		{"-A POSTROUTING -o eth0 --dport 80 -j MARK --set-xmark 101", AF_INET, false},
		{"-A POSTROUTING -o eth0 -s 2001:db8::1 -j MARK --set-xmark 101", AF_INET, false},
		{"-A POSTROUTING -o eth0 -s 1.2.3.4\r -j MARK --set-xmark 101", AF_INET, false},
		{"-A POSTROUTING -o eth0 -s 1.2.3.4/255.0.255.0 -j MARK --set-xmark 101", AF_INET, false},
		{"-A POSTROUTING -o eth0;x -j MARK --set-xmark 101", AF_INET, false},
};

/* The grammar checks must catch what a leaking rule text would add. */
TEST(HostileInput, GrammarRefusesLeakedText)
{
	for (const GrammarRow &row : kGrammarRows) {
		MarkLine m = ParseMarkLine(row.line, row.family);
		EXPECT_EQ(m.ok, row.ok) << row.line << " (" << m.why << ")";
	}

	const std::string good = "\n######## Begin of eth0 #######\n#reset eth0\ntc qdisc del dev eth0 root\n\n"
				 "#add root qdisc\ntc qdisc add dev eth0 root handle 11: htb default 500 r2q 1\n\n"
				 "#add level 1 class\ntc class add dev eth0 parent 11: classid 11:1 htb rate 4294967kbps ceil 4294967kbps quantum 2048\n\n"
				 "#add level 2 class\ntc class add dev eth0 parent 11:1 classid 11:101 htb rate 100kbps ceil 4294967kbps prio 0 quantum 2048\n\n"
				 "#add leaf qdisc\ntc qdisc add dev eth0 parent 11:101 handle 1001: sfq\n\n"
				 "#add filter\ntc filter add dev eth0 parent 11: protocol ip handle 101 fw classid 11:101\n"
				 "######## End of eth0 #######\n";
	std::string fault;
	EXPECT_EQ(CheckScript(good, false, false, &fault).size(), 1u);
	EXPECT_EQ(fault, "");
	const std::pair<std::string, std::string> edits[] = {
		{"rate 100kbps", "rate 0kbps"},
		{"rate 100kbps", "rate -5kbps"},
		{"sfq", "sfq; reboot"},
		{"prio 0", "prio 1"},
		{"handle 1001:", "handle 1002:"},
		{"fw classid 11:101", "fw classid 11:102"},
		{"eth0 root\n\n", "eth0 root\n$(reboot)\n\n"},
		{"End of eth0 #######\n", "End of eth0 #######\n'\n"},
	};
	for (const auto &[from, to] : edits) {
		std::string bad = good;
		bad.replace(bad.find(from), from.size(), to);
		std::string why;
		CheckScript(bad, false, false, &why);
		EXPECT_NE(why, "") << "not caught: " << to;
	}
	fault.clear();
	CheckScript(good, false, true, &fault);
	EXPECT_NE(fault, "") << "a missing ipv6 filter is not caught";
}

/* What the grammar lets through, the consumer takes: it is no stricter than the real one. */
TEST(HostileInput, GrammarAgreesWithTheConsumers)
{
	QOVA_REQUIRE_CONSUMER(Consumer::kIptables);
	QOVA_REQUIRE_CONSUMER(Consumer::kIp6tables);
	for (const GrammarRow &row : kGrammarRows) {
		if (!row.ok)
			continue;
		Consumer which = row.family == AF_INET ? Consumer::kIptables : Consumer::kIp6tables;
		ConsumerResult r = RunConsumer(which, MangleTable(std::string(row.line) + "\n"));
		EXPECT_EQ(r.status, 0) << row.line << "\n" << r.err;
	}
}

} // namespace
