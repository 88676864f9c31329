/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "hostile_system.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace qova::test::hostile {
namespace {

// The service big takes 21 slots (13 ports, and 4 ranges of two), more than the 15 PortListOk
// allows in one match. The service odd mixes a leading zero, a port above 65535 and a backward
// range with the plain port 99.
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

std::string SectionName(Rng &r, std::vector<std::string> &used)
{
	static const std::vector<std::string> odd = {
		"RULE_1", "RULE_-5", "RULE_", "RULEX", "RULE_abc", "rule_1", "ADAPTER",
		"ADAPTER_eth0", "Foo", "RULE_99999999999", " RULE_1", "RULE_1 ", "RULE_0",
		"RULE_00001x", "", "RULE_+7", "RULE_\r", "RULE_2147483648"};
	// Reusing a name gives the file duplicate sections.
	if (!used.empty() && r.Chance(8))
		return r.Pick(used);
	std::string name;
	if (r.Chance(85)) {
		char buf[16];
		// Numbers stop at 9999, so 42 gives RULE_00042 and no generated name meets the canary's
		// RULE_88888 or RULE_88889.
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
	// A braced list is evaluated left to right, so these draws happen in the order written. The
	// tame flag reaches ports and source alone; the flags and the protocol may be odd either way,
	// and minrate may exceed maxrate.
	std::vector<std::pair<std::string, std::string>> keys = {
		{"ports", PortsText(r, tame)},
		{"enabled", r.Chance(80) ? "1" : Number(r)},
		{"protocol", r.Chance(60) ? std::to_string(r.Range(1, 3)) : Number(r)},
		{"minrate", Rate(r, hostileRates)},
		{"maxrate", Rate(r, hostileRates)},
		{"source", Source(r, tame)},
		{"ip_direction", r.Chance(80) ? std::to_string(r.Below(2)) : Number(r)}};
	// Swapping whole pairs reorders the lines but leaves each value with its key. The 7 is the
	// size of keys and must follow it; if a equals b, nothing moves.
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
	// Some entries affect their surroundings: "[RULE_00001" is a header without its closing
	// bracket, and "ports=SELF:1:src" lands in whatever section is open.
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
		// The canary goes between whole parts and never splits a section: with 3 parts, Below(4)
		// gives 0 to 3, where 3 means after the last one.
		size_t at = parts.empty() ? 0 : static_cast<size_t>(r.Below(static_cast<int>(parts.size()) + 1));
		parts.insert(parts.begin() + static_cast<long>(at), CanarySections(*canary));
	}
	std::string text;
	for (const std::string &p : parts)
		text += p;
	// If the canary stands last, the line that loses its feed is [ADAPTER_CANARY_END], so the
	// canary's own keys stay complete.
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
		/* a NUL byte in a section refuses the whole section */
		std::erase(ports, '\0');
		std::erase(source, '\0');
		char head[64];
		snprintf(head, sizeof head, "[RULE_%05d]\n", 100 + i);
		text += head + std::string("\tports=") + ports + "\n\tenabled=1\n\tprotocol=" +
			std::to_string(r.Range(0, 3)) + "\n\tminrate=" + Rate(r, true) +
			"\n\tmaxrate=" + std::to_string(rate) + "\n\tsource=" + source + "\n";
	}
	return text + CanarySections(canary, 1);
}

} // namespace

// The position of a name fixes its canary's numbers, so an insertion renumbers the ones behind it.
// vlan12345678 has 12 characters, the most DevName accepts, and averylongname has 13. upload and
// eth9 may get rule files although PlanInterfaces makes no entry for them.
const std::vector<std::string> kAdapters = {"eth0",	 "eth1",	  "lbr0",  "gbr",
					    "eth2.100",	 "wlan0",	  "pppoe", "upload",
					    "averylongname", "vlan12345678", "ppp12", "eth9"};

// Two ports and one host per index keep the canaries apart: index 3 gives 40006, 40007 and host
// 13, and the odd interface at index 12 gives 40024, 40025 and host 22.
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
	// A Fisher-Yates shuffle written out with one draw per step, because the standard leaves it to
	// the library how std::shuffle uses its generator.
	for (size_t i = plan.order.size(); i > 1; i--)
		std::swap(plan.order[i - 1], plan.order[static_cast<size_t>(r.Below(static_cast<int>(i)))]);
	// These names also become rule file names, so none may hold a slash. "-x" and "e.t-h_0" pass
	// DevName; "a;b" and "a b" do not.
	static const std::vector<std::string> odd = {"-x", "--", "x$(id)", "a;b", "a b", "e`t`",
						     "eth0\"", "0", "_", "e.t-h_0"};
	plan.odd = r.Pick(odd);
	PlanInterfaces(s, plan);

	// The file must agree with the flag drawn above: each of the other texts lacks either the
	// "yes" for support or the router topology.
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
	// About a fifth of the adapters get neither rules nor a canary. If hostileRates points at one
	// of them, it has no effect.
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
		// The three names are all in kAdapters, so the search cannot miss. Any rule file the loop
		// made for this adapter is replaced, and the canary keeps the same numbers.
		size_t i = static_cast<size_t>(std::find(kAdapters.begin(), kAdapters.end(), s.limitAdapter) -
					       kAdapters.begin());
		s.canaries[s.limitAdapter] = CanaryFor(i);
		s.ruleFiles[s.limitAdapter] = LimitRuleFile(r, CanaryFor(i), s.limitSum);
	}
	return s;
}

std::string Visible(const std::string &text)
{
	std::string out;
	char buf[8];
	// With a signed char, byte 0xff would print as ffffffff instead of ff. Doubling the backslash
	// keeps a literal \x00 in the text apart from a real NUL.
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

std::string CanarySections(const Canary &c, int maxrate)
{
	// ExpectCanary spells out the lines these two rules must turn into: the first as tcp with
	// --dport and -d, the second as udp with --sport and -s. A change to ports, protocol, source
	// or direction here has to be made there too.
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

bool DevName(const std::string &d)
{
	// The same length and characters as the device group in the patterns of output_grammar.cpp, so
	// the two must be changed together.
	if (d.empty() || d.size() > 12)
		return false;
	return std::all_of(d.begin(), d.end(), [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		       c == '.' || c == '_' || c == '-';
	});
}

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
			// An empty address or mask leaves its key out instead of writing a key without a
			// value.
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

	// Entries follow the order of the sections, with the odd name last, then wlan0 if there is
	// wireless, then the PPPoE connection.
	int index = 0;
	for (const std::string &name : order) {
		bool up = !(name == "eth1" && !plan.eth1Up) && !(name == "eth2.100" && !plan.vlanUp);
		/* a name unfit for the "-o" option or the script is never shaped */
		bool usable = name != "ppp12" && DevName(name);
		// Agrees with the enum=no written for the two bridges above.
		bool enumerated = name != "lbr0" && name != "gbr";
		s.entries.push_back({name, name, index++, up && usable, enumerated});
	}
	if (plan.wireless)
		s.entries.push_back({"wlan0", "wlan0", index++, true, true});
	// Here the two names differ: the rules are filed under pppoe, but the tree is built on ppp0.
	s.entries.push_back({"pppoe", "ppp0", index++, plan.pppoe, false});
}

const Entry *EntryOf(const System &s, const std::string &adapter)
{
	// The result points into s.entries, so it is good only while s lives and that vector stays
	// unchanged.
	for (const Entry &e : s.entries)
		if (e.adapter == adapter)
			return &e;
	return nullptr;
}

Installed Install(System s)
{
	// The parameter is moved from here, so the rest must read in.s.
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

std::vector<Installed> InstallSettled(std::vector<System> systems)
{
	std::vector<Installed> out;
	for (System &s : systems)
		out.push_back(Install(std::move(s)));
	// One pause after the last write serves the whole batch, since earlier systems have waited
	// longer still; inside the loop it would cost 100 ms per system.
	usleep(100 * 1000);
	return out;
}

} // namespace qova::test::hostile
