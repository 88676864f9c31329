/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The tool and compilation agree: what add accepts is what the dump turns
 * into lines, and a refusal names the reason check gives. Edits under the
 * rule directory's lock lose nothing, and a dump never reads half an edit.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <thread>

#include "cli_support.h"
#include "qovatc.h"

namespace qova::test {
namespace {

bool Has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

/* The reason of "qovatc: FIELD: REASON", or "". */
std::string Refusal(const std::string &err)
{
	// The pattern wants a field of one lower-case word, so a refusal of "new adapter" gives "".
	// The dot does not match a newline, which keeps the reason to the first line.
	std::smatch m;
	static const std::regex line("^qovatc: [a-z]+: (.*)\n");
	return std::regex_search(err, m, line) ? m[1].str() : "";
}

/* The line check prints for a rule of an adapter, or "". */
std::string CheckLine(const std::string &out, const std::string &adapter, int id)
{
	size_t at = out.find(adapter + ":\n");
	if (at == std::string::npos)
		return "";
	// The colon after the id keeps rule 1 from matching the line of rule 10.
	std::string head = "  rule " + std::to_string(id) + ": ";
	size_t r = out.find(head, at);
	if (r == std::string::npos)
		return "";
	size_t end = out.find('\n', r);
	return out.substr(r + head.size(), end - r - head.size());
}

// One rule in two forms: the options for add, and the values for Section when the rule is written
// by hand. Both must describe the same rule, because the text add writes is compared with that
// Section.
struct AgreeCase {
	std::vector<std::string> options; /* after add eth0 --max 10 */
	std::string ports, source;        /* the same rule as the file holds it */
	int protocol;
	bool lines; /* compilation writes lines for it */
};

// Each case is judged twice. First the rule is written by hand and check says whether it yields
// lines, then the same rule goes through add. add must accept it exactly when lines come out, and
// otherwise give the same reason as check.
TEST(RuleModel, AddAcceptsExactlyWhatCompilationTurnsIntoLinesAndNamesTheSameReason)
{
	// Leading zeros are refused in ports, as in 010 and 80-0800, and in a prefix length, as in
	// /024. Port 65535 is the last one allowed. A port range that runs downwards, 9000-8000, is
	// accepted and stored as typed, whereas an address range that starts above its end is refused.
	const AgreeCase cases[] = {
		{{"--ports", "80"}, "SELF:80:src", "all", 3, true},
		{{"--ports", "0,65535"}, "SELF:0,65535:src", "all", 3, true},
		{{"--ports", "8000-8080:dest"}, "SELF:8000-8080:dest", "all", 3, true},
		{{"--ports", "9000-8000"}, "SELF:9000-8000:src", "all", 3, true},
		{{"--ports", "010,8080"}, "SELF:010,8080:src", "all", 3, false},
		{{"--ports", "70000"}, "SELF:70000:src", "all", 3, false},
		{{"--ports", "65536"}, "SELF:65536:src", "all", 3, false},
		{{"--ports", "80-0800"}, "SELF:80-0800:src", "all", 3, false},
		{{"--ports", "+80"}, "SELF:+80:src", "all", 3, false},
		{{"--ports", "svc:nfs"}, "SYS:nfs:src", "all", 3, true},
		{{"--ports", "all"}, "ALL::src", "all", 3, true},
		{{"--ports", "80", "--source", "192.168.10.0/024"}, "SELF:80:src", "192.168.10.0/024", 3, false},
		{{"--ports", "80", "--source", "192.168.10.0/24"}, "SELF:80:src", "192.168.10.0/24", 3, true},
		{{"--ports", "80", "--source", "192.168.10.0/255.255.255.0"}, "SELF:80:src", "192.168.10.0/255.255.255.0", 3, true},
		{{"--ports", "80", "--source", "10.0.0.0/255.0.255.0"}, "SELF:80:src", "10.0.0.0/255.0.255.0", 3, false},
		{{"--ports", "80", "--source", "2001:db8::/64"}, "SELF:80:src", "2001:db8::/64", 3, true},
		{{"--ports", "80", "--source", "2001:db8::/129"}, "SELF:80:src", "2001:db8::/129", 3, false},
		{{"--ports", "80", "--source", "nas.example"}, "SELF:80:src", "nas.example", 3, false},
		{{"--ports", "80", "--source", "192.0.2.1-2001:db8::1"}, "SELF:80:src", "192.0.2.1-2001:db8::1", 3, false},
		{{"--ports", "80", "--source", "192.0.2.9-192.0.2.1"}, "SELF:80:src", "192.0.2.9-192.0.2.1", 3, false},
		{{"--ports", "80", "--protocol", "udp"}, "SELF:80:src", "all", 2, true},
	};
	for (const AgreeCase &c : cases) {
		std::string what;
		for (const std::string &o : c.options)
			what += o + " ";
		CliSystem sys;
		/* the dump's view: the rule written by hand */
		sys.Write("/etc/tc/eth0.conf", Section(1, c.ports, 1, c.protocol, 0, 10, c.source, 0));
		CliResult check = sys.Run({"check"});
		std::string line = CheckLine(check.out, "eth0", 1);
		ASSERT_FALSE(line.empty()) << what << check.out;
		// Lines for either family are enough, since a source like 2001:db8::/64 can only give IPv6
		// ones.
		EXPECT_EQ(Has(line, " lines (IPv4)") || Has(line, " lines (IPv6)"), c.lines) << what << line;
		// check exits with 5 when a rule is refused, which differs from the 2 add uses for the
		// same rule.
		EXPECT_EQ(check.status, c.lines ? 0 : 5) << what << check.out;

		/* the tool's view: the same rule through add */
		sys.Remove("/etc/tc/eth0.conf");
		// With the file written by hand out of the way, add starts at id 1 again, and after a
		// refusal the missing file shows that nothing was written.
		std::vector<std::string> args = {"add", "eth0", "--max", "10"};
		args.insert(args.end(), c.options.begin(), c.options.end());
		CliResult add = sys.Run(args);
		if (c.lines) {
			ASSERT_EQ(add.status, 0) << what << add.err;
			EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"),
				  Section(1, c.ports, 1, c.protocol, 0, 10, c.source, 0))
				<< what;
			continue;
		}
		EXPECT_EQ(add.status, 2) << what << add.err;
		EXPECT_FALSE(sys.Exists("/etc/tc/eth0.conf")) << what;
		std::string reason = Refusal(add.err);
		ASSERT_FALSE(reason.empty()) << what << add.err;
		// The semicolon after the reason makes this a match of the whole reason: if check said
		// more than add, the test would fail.
		EXPECT_EQ(line.rfind("refused: " + reason + ";", 0), 0u)
			<< what << "\n  add:   " << reason << "\n  check: " << line;
	}
}

// In router topology "all" on the bridge lbr0 means the LAN subnet, which is built from the
// interface's address and netmask. The test first leaves both out, so add and check must refuse
// with the same words, and then adds them, after which both accept.
TEST(RuleModel, AllOnANatInterfaceNeedsTheLanSubnet)
{
	CliSystem sys;
	sys.Write("/etc/qovainfo.conf", "support_net_topology=\"yes\"\nnet_topology=\"router\"\n");
	sys.Write("/etc/qova/network.conf", "[eth0]\n\tup=yes\n[lbr0]\n\tup=yes\n\tbridge=yes\n");
	const std::string reason =
		"\"all\" stands for the LAN subnet here, and lbr0 has no usable IPv4 address and netmask";
	CliResult r = sys.Run({"add", "lbr0", "--ports", "80", "--max", "1"});
	EXPECT_EQ(r.status, 2) << r.err;
	EXPECT_EQ(r.err, "qovatc: source: " + reason + "\n");
	/* eth0 is no NAT interface: "all" is every address there */
	EXPECT_EQ(sys.Run({"add", "eth0", "--ports", "80", "--max", "1"}).status, 0);
	// add has just refused this rule, so it is written by hand to let check judge it.
	sys.Write("/etc/tc/lbr0.conf", Section(1, "SELF:80:src", 1, 3, 0, 1, "all", 0));
	r = sys.Run({"check"});
	EXPECT_EQ(r.status, 5) << r.out;
	EXPECT_EQ(CheckLine(r.out, "lbr0", 1).rfind("refused: " + reason + ";", 0), 0u) << r.out;
	sys.Write("/etc/qova/network.conf", "[eth0]\n\tup=yes\n[lbr0]\n\tup=yes\n\tbridge=yes\n"
					    "\taddress=192.168.1.1\n\tnetmask=255.255.255.0\n");
	// The rule for port 80 is still in the file. A different port keeps the new rule from being
	// one that can never match, which check would count among the refused.
	EXPECT_EQ(sys.Run({"add", "lbr0", "--ports", "81", "--max", "1"}).status, 0);
	EXPECT_EQ(sys.Run({"check"}).status, 0);
}

TEST(RuleModel, CheckTellsTheSameInTextAndJson)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 3, 0, 10, "all", 0) +
					       Section(2, "SELF:010:src", 1, 3, 0, 10, "all", 0) +
					       Section(3, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	CliResult text = sys.Run({"check"});
	CliResult json = sys.Run({"--json", "check"});
	EXPECT_EQ(text.status, 5);
	EXPECT_EQ(json.status, 5);
	const std::string refused = "'010' is not a port or a range of two ports (0..65535, written without leading zeros)";
	const std::string never = "rule 1 before it already catches all its traffic";
	EXPECT_TRUE(Has(text.out, "  rule 2: refused: " + refused + "; class 11:102")) << text.out;
	EXPECT_TRUE(Has(text.out, "  rule 3: can never match: " + never + "; class 11:103")) << text.out;
	EXPECT_TRUE(Has(json.out, "{\"adapter\": \"eth0\", \"id\": 2, \"origin\": \"eth0\", \"state\": \"refused\", "
				  "\"class\": \"11:102\", \"max_kBps\": 10, \"ceil_kBps\": 10, \"mark\": 102, \"ipv4_lines\": 0, "
				  "\"ipv6_lines\": 0, \"reason\": \"" + refused + "\"}"))
		<< json.out;
	EXPECT_TRUE(Has(json.out, "\"state\": \"never-matches\", \"class\": \"11:103\"")) << json.out;
	EXPECT_TRUE(Has(json.out, "\"reason\": \"" + never + "\"")) << json.out;
	EXPECT_EQ(json.out.rfind("{\"command\": \"check\", \"verdict\": \"refused\", \"mark_rules\": 4, "
				 "\"warnings\": 0, \"refused\": 2, ", 0), 0u)
		<< json.out;
	/* the lines of the text are the JSON's messages, word for word */
	EXPECT_TRUE(Has(json.out, "\"  rule 2: refused: " + refused + "; class 11:102 (ceil 10 kB/s), mark 102 made, no lines\"")) << json.out;
	EXPECT_TRUE(Has(text.out, "refused: 4 mark rule(s) would be written, 2 refused or never matching")) << text.out;
}

// An adapter name to add rules for, with or without --force, and the result. The message is
// compared as a prefix and is empty where the name is accepted.
struct AdapterCase {
	std::string name;
	bool force;
	int status;
	std::string message; /* of a refusal */
};

// --force lifts just one of the rules, the one that the name must be an interface of this system.
// A name of more than 12 characters and ppp0 are refused even with it, while the unknown ppp100 is
// allowed.
TEST(RuleModel, AddAndMoveTakeOnlyAdaptersTheDumpCanShape)
{
	const AdapterCase cases[] = {
		{"eth0", false, 0, ""},
		{"eth2", false, 0, ""}, /* down, but an interface */
		{"pppoe", false, 0, ""},
		{"upload", false, 0, ""},
		{"eht1", false, 2, "adapter: 'eht1' is not an interface of this system (--force adds rules for it anyway)"},
		{"eht1", true, 0, ""},
		{"abcdefghijkl", true, 0, ""}, /* 12 characters: "-o " and the name fit */
		{"abcdefghijklm", true, 2, "adapter: 'abcdefghijklm' is longer than 12 characters"},
		{"wlx00c0ca123456", true, 2, "adapter: 'wlx00c0ca123456' is longer than 12 characters"},
		{"ppp0", true, 2, "adapter: 'ppp0' is never shaped by its name"},
		{"ppp100", true, 0, ""},
	};
	for (const AdapterCase &c : cases) {
		// A new system for each name means that a rule file found afterwards can only come from
		// this row.
		CliSystem sys;
		std::vector<std::string> args = {"add", c.name, "--ports", "80", "--max", "10"};
		if (c.force)
			args.push_back("--force");
		CliResult r = sys.Run(args);
		EXPECT_EQ(r.status, c.status) << c.name << r.err;
		EXPECT_EQ(sys.Exists("/etc/tc/" + c.name + ".conf"), c.status == 0) << c.name;
		if (c.status) {
			EXPECT_EQ(r.err.rfind("qovatc: " + c.message, 0), 0u) << c.name << "\n" << r.err;
		}
	}

	/* check words a rule file of a name the dump skips the same way */
	CliSystem sys;
	// The interface is listed as present and up, so the length of its name is the only reason left
	// to skip it. At 15 characters it is as long as Linux allows an interface name to be, and
	// still too long here.
	sys.Write("/etc/qova/network.conf", "[wlx00c0ca123456]\n\tup=yes\n[eth0]\n\tup=yes\n");
	sys.Write("/etc/tc/wlx00c0ca123456.conf", Section(1, "SELF:80:src", 1, 3, 0, 10, "all", 0));
	CliResult r = sys.Run({"check"});
	EXPECT_EQ(r.status, 5) << r.out;
	EXPECT_TRUE(Has(r.out, "wlx00c0ca123456:\n  not compiled: 'wlx00c0ca123456' is longer than 12 characters"))
		<< r.out;
	EXPECT_TRUE(Has(r.out, "  rule 1: refused: 'wlx00c0ca123456' is longer than 12 characters")) << r.out;

	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 3, 0, 10, "all", 0));
	r = sys.Run({"move", "eth0", "eth9"});
	// move holds the new name to the same rules as add: an unknown one needs --force, and one that
	// is too long fails even with it. The old file must still be there afterwards, so the name has
	// to be refused before anything is moved.
	EXPECT_EQ(r.status, 2) << r.err;
	EXPECT_TRUE(Has(r.err, "new adapter: 'eth9' is not an interface of this system")) << r.err;
	r = sys.Run({"move", "--force", "eth0", "wlx00c0ca123456x"});
	EXPECT_EQ(r.status, 2) << r.err;
	EXPECT_TRUE(sys.Exists("/etc/tc/eth0.conf"));
}

TEST(RuleModel, ServicesComeFromTheCatalogueTheReaderUses)
{
	CliSystem sys;
	/* the catalogue has no usable port for legacy (":" is no range), so it is unknown */
	sys.Write("/etc/qova/services.conf",
		  "[http]\n\tprotocol=1\n\tports=80\n[legacy]\n\tprotocol=1\n\tports=8080:8090\n");
	CliResult r = sys.Run({"add", "eth1", "--ports", "svc:legacy", "--max", "50"});
	// The section is in the file, yet the message says the service is not in the catalogue: a
	// service without a usable port is dropped on reading. That is a different refusal from the
	// one for a service marked unusable.
	EXPECT_EQ(r.status, 2) << r.err;
	EXPECT_TRUE(Has(r.err, "service 'legacy' is not in the catalogue")) << r.err;
	EXPECT_FALSE(sys.Exists("/etc/tc/eth1.conf"));

	/* services match their own ports: a destination would shape other traffic */
	r = sys.Run({"add", "eth1", "--ports", "svc:http:dest", "--max", "50"});
	EXPECT_EQ(r.status, 2) << r.err;
	EXPECT_TRUE(Has(r.err, "services always match their own (source) ports")) << r.err;
	sys.Write("/etc/tc/eth1.conf", Section(1, "SYS:http:dest", 1, 3, 0, 10, "all", 0));
	// The same rule that add refuses gets only a warning when it is already in the file, because
	// the reader ignores the direction and still matches the source ports.
	r = sys.Run({"check"});
	EXPECT_TRUE(Has(r.out, "  warning: rule 1 names services with ':dest', which is ignored: services always "
			       "match their own (source) ports\n"))
		<< r.out;
}

TEST(RuleModel, EditsRefuseToLoseWhatTheReaderMergesOrMisreads)
{
	struct Case {
		std::string file;
		std::string finding; /* check's line, after "eth0.conf:" */
		bool drops;
		bool writable = true; /* the writer takes what the reader gave (not two rules of one id) */
	};
	const std::string first = Section(1, "SELF:80:src", 1, 3, 0, 10, "all", 0);
	const Case cases[] = {
		{first + Section(1, "SELF:443:src", 1, 3, 0, 20, "all", 0),
		 "9: [RULE_00001] appears again: the reader reads the first [RULE_00001] for both", true, false},
		{first + Section(7, "SELF:22:src", 1, 3, 0, 20, "all", 0) +
			 "[RULE_7]\n\tports=SELF:23:src\n\tenabled=1\n\tprotocol=1\n\tminrate=0\n\tmaxrate=5\n",
		 "17: [RULE_7] has the id 7 of [RULE_00007]", true, false},
		/* a value cut at its NUL would be another: SELF:80, as source ports */
		{first + std::string("[RULE_00002]\n\tports=SELF:80\0,443:dest\n\tenabled=1\n\tprotocol=1\n"
				     "\tminrate=0\n\tmaxrate=5\n", 83),
		 "10: [RULE_00002] holds a NUL byte, which the reader cannot read as a part of a value, and "
		 "gives no rule", true},
		{"[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n\tprotocol=3\n\tminrate=0\n\tmaxrate=1mbit\n",
		 "6: [RULE_00001] maxrate=1mbit is read as 1 kB/s", false},
		{"[RULE_00001]\n\tports=ALL::src\n\tenabled=yes\n\tprotocol=3\n\tminrate=0\n\tmaxrate=10\n",
		 "3: [RULE_00001] enabled=yes is read as enabled is off", false},
		{"[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n\tprotocol=7\n\tminrate=0\n\tmaxrate=10\n",
		 "4: [RULE_00001] protocol=7 is read as protocol 7", false},
		{"[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n\tprotocol=3\n\tminrate=4294967296\n\tmaxrate=10\n",
		 "5: [RULE_00001] minrate=4294967296 is read as 0 kB/s", false},
		{"[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n\tprotocol=3\n\tminrate=0\n\tmaxrate=10\n"
		 "\tip_direction=source\n",
		 "7: [RULE_00001] ip_direction=source is read as direction 0 (destination)", false},
	};
	for (const Case &c : cases) {
		CliSystem sys;
		sys.Write("/etc/tc/eth0.conf", c.file);
		CliResult r = sys.Run({"check"});
		EXPECT_TRUE(Has(r.out, std::string(c.drops ? "  ignored: " : "  warning: ") + sys / "/etc/tc/eth0.conf:" +
					       c.finding))
			<< c.finding << "\n" << r.out;
		EXPECT_EQ(r.status, c.drops ? 5 : 0) << c.finding << "\n" << r.out;

		r = sys.Run({"add", "eth0", "--ports", "8080", "--max", "1"});
		EXPECT_EQ(r.status, 1) << c.finding << r.err;
		EXPECT_TRUE(Has(r.err, "would drop or change")) << r.err;
		EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), c.file) << c.finding;
		r = sys.Run({"add", "eth0", "--ports", "8080", "--max", "1", "--force"});
		EXPECT_EQ(r.status, c.writable ? 0 : 1) << c.finding << r.err;
		if (!c.writable) {
			EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), c.file) << c.finding;
		}
	}
}

TEST(RuleModel, CheckWarnsAboutRulesOnABridgePortAndNamesTheBridge)
{
	CliSystem sys;
	sys.Write("/etc/qova/network.conf",
		  "[eth0]\n\tup=yes\n\tmaster=lbr0\n[eth1]\n\tup=yes\n"
		  "[lbr0]\n\tup=yes\n\taddress=192.0.2.1\n\tnetmask=255.255.255.0\n");
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 3, 0, 10, "all", 0));
	sys.Write("/etc/tc/eth1.conf", Section(1, "SELF:80:src", 1, 3, 0, 10, "all", 0));
	CliResult r = sys.Run({"check"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(Has(r.out, "eth0:\n  warning: eth0 is a port of the bridge lbr0: its -o eth0 mark rules do not "
			       "see the traffic bridged through it; put these rules on the adapter lbr0 (the "
			       "ports of a bridge with rules of its own then get no tree of their own)\n"))
		<< r.out;
	EXPECT_FALSE(Has(r.out, "eth1 is a port")) << r.out;
	/* the stand-in counts a master as a bridge: in router topology lbr0 is a NAT interface */
	sys.Write("/etc/qovainfo.conf", "support_net_topology=\"yes\"\nnet_topology=\"router\"\n");
	sys.Write("/etc/tc/lbr0.conf", Section(1, "ALL::src", 1, 3, 0, 10, "all", 0));
	sys.Remove("/etc/tc/eth0.conf");
	r = sys.Run({"dump", "--no-ipv6"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(sys.Read("/var/lib/qovatc/dump/tc_rules.dump"), "-A POSTROUTING -o lbr0   -d 192.0.2.1/255.255.255.0 -j MARK"))
		<< sys.Read("/var/lib/qovatc/dump/tc_rules.dump");
	/* rules left on a port of the now shaped bridge: the port gets no tree, and check says why */
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 3, 0, 10, "all", 0));
	r = sys.Run({"dump", "--no-ipv6", "--left-out", sys / "/left_out"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string v4 = sys.Read("/var/lib/qovatc/dump/tc_rules.dump");
	EXPECT_FALSE(Has(v4, "#eth0 ") || Has(v4, "-o eth0 ")) << v4;
	EXPECT_FALSE(Has(sys.Read("/var/lib/qovatc/dump/tc_cmd.sh"), "dev eth0 "));
	EXPECT_EQ(sys.Read("/left_out"),
		  "eth0\tthe rule of eth0.conf: it is a port of the bridge lbr0, which has rules of its own: a "
		  "port of a shaped bridge gets no tree (the bridge's marks would classify what leaves "
		  "through the port a second time)\n");
	r = sys.Run({"check"});
	EXPECT_EQ(r.status, 5) << r.out;
	EXPECT_TRUE(Has(r.out, "eth0:\n  not compiled: it is a port of the bridge lbr0, which has rules of its own"))
		<< r.out;
	EXPECT_TRUE(Has(r.out, "  rule 1: refused: it is a port of the bridge lbr0")) << r.out;
}

// Adding a rule means reading the file, taking the highest id plus one and writing the file back.
// Without one lock around the whole sequence, two runs could choose the same id and the later
// write would wipe out the earlier rule.
TEST(RuleModel, ConcurrentAddsOnOneAdapterAllLand)
{
	constexpr int kAdds = 50;
	for (int round = 0; round < 3; round++) {
		CliSystem sys;
		// The vector has its full size before the threads start, so each thread writes to an
		// element of its own and no lock is needed here.
		std::vector<CliResult> results(kAdds);
		std::vector<std::thread> threads;
		for (int i = 0; i < kAdds; i++)
			threads.emplace_back([&, i] {
				results[i] = sys.Run({"add", "eth0", "--ports", std::to_string(1000 + i), "--max", "1"});
			});
		for (std::thread &t : threads)
			t.join();
		std::set<int> ids;
		static const std::regex added("^eth0: added rule ([0-9]+): ");
		for (const CliResult &r : results) {
			std::smatch m;
			EXPECT_EQ(r.status, 0) << r.err;
			ASSERT_TRUE(std::regex_search(r.out, m, added)) << r.out << r.err;
			ids.insert(std::stoi(m[1].str()));
		}
		// 50 different ids, with 1 the lowest and 50 the highest, leave no gap and no duplicate.
		EXPECT_EQ(ids.size(), static_cast<size_t>(kAdds)) << "round " << round;
		EXPECT_EQ(*ids.begin(), 1);
		EXPECT_EQ(*ids.rbegin(), kAdds);
		CliResult list = sys.Run({"list", "eth0"});
		// The extra line is the heading of the table.
		EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), kAdds + 1) << list.out;
		std::string file = sys.Read("/etc/tc/eth0.conf");
		for (int i = 0; i < kAdds; i++)
			EXPECT_TRUE(Has(file, "\tports=SELF:" + std::to_string(1000 + i) + ":src\n")) << i;
		// Neither a temporary file nor a lock file may remain beside the rules; the lock is taken
		// on the directory itself.
		EXPECT_EQ(ListDir(sys / "/etc/tc"), std::vector<std::string>{"eth0.conf"});
	}
}

/* Replaces eth0.conf with 30 rules of one maximum through the library's writer, which locks. */
void WriteAll(const std::string &dir, int maxrate)
{
	FILE *fp = QOVAFwTcRuleOpen(dir.c_str(), "eth0");
	ASSERT_NE(fp, nullptr);
	for (int id = 1; id <= 30; id++) {
		QOVA_FW_RULES r{};
		r.id = id;
		r.enabled = 1;
		std::string ports = "SELF:" + std::to_string(100 + id) + ":src";
		r.ports = ports.data();
		snprintf(r.source, sizeof r.source, "all");
		r.protocol = 1;
		r.maxrate = maxrate;
		ASSERT_EQ(QOVAFwTcRuleWrite(fp, &r), 0);
	}
	ASSERT_EQ(QOVAFwTcRuleClose(dir.c_str(), fp, "eth0"), 0);
}

TEST(RuleModel, ADumpNeverCompilesHalfAnEdit)
{
	CliSystem sys;
	/* the writer here and the tool's dumps take the one lock of that system */
	ScopedEnv root("QOVATC_ROOT", sys.root().c_str());
	const std::string dir = sys / "/etc/tc";
	WriteAll(dir, 100);
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		for (int n = 0; !stop; n++) {
			WriteAll(dir, n % 2 ? 100 : 200);
			/* room between the edits: each holds the lock the dumps share */
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	});
	TempDir out;
	int dumps = 0, mixed = 0;
	static const std::regex ceil(" prio [0-9]+ quantum");
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (std::chrono::steady_clock::now() < until) {
		CliResult r = sys.Run({"dump", "--output-dir", out.path(), "--no-ipv6"});
		if (r.status != 0) {
			ADD_FAILURE() << r.err;
			break;
		}
		std::string script = ReadFile(out / "tc_cmd.sh");
		int at100 = 0, at200 = 0, classes = 0;
		for (size_t p = script.find("parent 11:1 classid"); p != std::string::npos;
		     p = script.find("parent 11:1 classid", p + 1)) {
			classes++;
			std::string line = script.substr(p, script.find('\n', p) - p);
			at100 += Has(line, "ceil 100kbps");
			at200 += Has(line, "ceil 200kbps");
		}
		dumps++;
		if (classes != 30 || (at100 != 30 && at200 != 30))
			mixed++;
	}
	stop = true;
	writer.join();
	EXPECT_GT(dumps, 10);
	EXPECT_EQ(mixed, 0) << mixed << " of " << dumps << " dumps compiled a configuration that never existed";
}

} // namespace
} // namespace qova::test
