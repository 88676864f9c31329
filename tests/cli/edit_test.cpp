/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Rule edits through the binary: exact file bytes, refused input, rate units, listing. */
#include <gtest/gtest.h>

#include "cli_support.h"

namespace qova::test {
namespace {

// One rule file is taken through add, set, disable, enable and remove, and its whole text is
// compared after the edits. The strings one and two hold the expected sections of rules 1 and 2
// and are reassigned as the rules change, so each step depends on the state the steps before it
// left behind.
TEST(CliEdit, RoundTripKeepsExactFileBytes)
{
	CliSystem sys;
	const std::string file = "/etc/tc/eth0.conf";
	CliResult r = sys.Run({"add", "eth0", "--ports", "80,443:dest", "--max", "2mbit", "--min", "100",
			       "--protocol", "tcp", "--source", "192.0.2.0/24", "--match", "source"});
	ASSERT_EQ(r.status, 0) << r.err;
	// Section takes the id, ports, enabled flag, protocol, minimum, maximum, source and match
	// direction. Here tcp is stored as 1, --match source as the last 1, and 2mbit as 250, because
	// 2,000,000 bits are 250,000 bytes a second.
	std::string one = Section(1, "SELF:80,443:dest", 1, 1, 100, 250, "192.0.2.0/24", 1);
	EXPECT_EQ(sys.Read(file), one);

	r = sys.Run({"add", "eth0", "--ports", "svc:cifs,nfs", "--max", "0", "--disabled"});
	ASSERT_EQ(r.status, 0) << r.err;
	// This rule shows the defaults: without --protocol the value is 3, without --source it is
	// "all", without --match the direction is 0, and a port list without a direction gets ":src".
	std::string two = Section(2, "SYS:cifs,nfs:src", 0, 3, 0, 0, "all", 0);
	EXPECT_EQ(sys.Read(file), one + two);

	/* set changes only what it is given */
	r = sys.Run({"set", "eth0", "1", "--ports", "all", "--max", "500"});
	ASSERT_EQ(r.status, 0) << r.err;
	// Only the ports and the maximum differ from the rule as add wrote it. The protocol, the
	// minimum of 100, the source and the match direction were not on the command line and must
	// come through the rewrite unchanged.
	one = Section(1, "ALL::src", 1, 1, 100, 500, "192.0.2.0/24", 1);
	EXPECT_EQ(sys.Read(file), one + two);

	r = sys.Run({"set", "eth0", "2", "--source", "ALL", "--match", "destination", "--enabled",
		     "--protocol", "udp"});
	ASSERT_EQ(r.status, 0) << r.err;
	// "ALL" is stored in lower case, udp as 2, and --match destination as 0, which was the value
	// already. Rule 1 stays in front of rule 2 although rule 2 was the one edited.
	two = Section(2, "SYS:cifs,nfs:src", 1, 2, 0, 0, "all", 0);
	EXPECT_EQ(sys.Read(file), one + two);

	ASSERT_EQ(sys.Run({"disable", "eth0", "1"}).status, 0);
	EXPECT_EQ(sys.Read(file), Section(1, "ALL::src", 0, 1, 100, 500, "192.0.2.0/24", 1) + two);
	// Disabling a rule that is already off counts as success and only says so; it is not refused
	// input.
	r = sys.Run({"disable", "eth0", "1"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("already disabled"), std::string::npos) << r.out;
	ASSERT_EQ(sys.Run({"enable", "eth0", "1"}).status, 0);
	EXPECT_EQ(sys.Read(file), one + two);

	ASSERT_EQ(sys.Run({"remove", "eth0", "1"}).status, 0);
	// Rule 2 keeps its id once rule 1 is gone, since remove does not renumber what remains.
	EXPECT_EQ(sys.Read(file), two);
	EXPECT_FALSE(sys.Exists("/etc/tc/eth0.conf.tmp"));
}

/* Every edit keeps the adapter's settings as they stand, and needs no --force for them. */
TEST(CliEdit, EditsKeepTheAdapterSection)
{
	CliSystem sys;
	const std::string file = "/etc/tc/eth0.conf";
	const std::string settings = "[ADAPTER]\n# the modem\n\tlink_rate=950\n\tleaf=fq_codel\n";
	const std::string one = Section(1, "ALL::src", 1, 3, 0, 10, "all", 0);
	sys.Write(file, one + settings);
	const std::vector<std::vector<std::string>> edits = {
		{"add", "eth0", "--ports", "22:dest", "--max", "5"},
		{"set", "eth0", "2", "--max", "6"},
		{"disable", "eth0", "1"},
		{"enable", "eth0", "1"},
		{"remove", "eth0", "2"},
	};
	for (const auto &args : edits) {
		SCOPED_TRACE(args[0]);
		CliResult r = sys.Run(args);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(sys.Read(file).rfind(settings, 0), 0u) << sys.Read(file);
	}
	EXPECT_EQ(sys.Read(file), settings + one);
}

// The sections stand in the order 7, 3, so the new id tells the rules for choosing it apart:
// highest plus one gives 8, last plus one would give 4, and the lowest free id would be 1. The old
// sections also keep their order, with the new one behind them.
TEST(CliEdit, NewRuleTakesHighestIdPlusOne)
{
	CliSystem sys;
	std::string before = Section(7, "ALL::src", 1, 3, 0, 10, "all", 0) +
			     Section(3, "SELF:22:src", 1, 1, 0, 10, "all", 0);
	sys.Write("/etc/tc/eth1.conf", before);
	CliResult r = sys.Run({"add", "eth1", "--ports", "53:dest", "--max", "1", "--protocol", "udp"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(sys.Read("/etc/tc/eth1.conf"), before + Section(8, "SELF:53:dest", 1, 2, 0, 1, "all", 0));
}

// The option names the directory of the rule files itself, so eth0.conf lies directly in it with
// no etc/tc below. The second check makes sure the tree under the root was not written as well.
TEST(CliEdit, RulesDirOptionIsUsedInsteadOfTheRoot)
{
	CliSystem sys;
	TempDir other;
	ASSERT_EQ(sys.Run({"add", "eth0", "--ports", "all", "--max", "9", "--rules-dir", other.path()}).status, 0);
	EXPECT_EQ(ReadFile(other / "eth0.conf"), Section(1, "ALL::src", 1, 3, 0, 9, "all", 0));
	EXPECT_FALSE(sys.Exists("/etc/tc/eth0.conf"));
}

// A command line and the start of the message it must give. The text is compared as a prefix after
// "qovatc: ", so a row may stop in the middle of the sentence.
struct Refusal {
	std::vector<std::string> args;
	std::string message; /* "qovatc: <field>: ..." */
};

// All rows run against one system whose only rule has id 1 and a maximum of 2000. Some rows count
// on that: ids 9, 2 and 5 do not exist, and --min 3000 is above the stored maximum. Since a
// refusal must leave the file alone, the order of the rows does not matter.
TEST(CliEdit, RefusedInputNamesTheFieldExits2AndLeavesTheFileAlone)
{
	// Some rates are refused after conversion: 3kbit is 375 bytes a second and rounds to 0, which
	// as a maximum would mean something else, as list prints a stored 0 as "shared". 4294968 kB/s
	// is 4,294,968,000 bytes a second, just more than 32 bits hold. 1e3 is read as 1 with the unit
	// e3, not as 1000.
	const Refusal cases[] = {
		{{"add", "eth0", "--ports", "70000", "--max", "1"}, "ports: '70000' is not a port"},
		{{"add", "eth0", "--ports", "80,,443", "--max", "1"}, "ports: empty item"},
		{{"add", "eth0", "--ports", "1-2-3", "--max", "1"}, "ports: '1-2-3' is not a port or a range of two ports"},
		{{"add", "eth0", "--ports", "80x", "--max", "1"}, "ports: '80x' is not a port"},
		{{"add", "eth0", "--ports", "80:", "--max", "1"}, "ports: a ':' must be followed by src or dest"},
		{{"add", "eth0", "--ports", "80:sideways", "--max", "1"}, "ports: direction 'sideways'"},
		{{"add", "eth0", "--ports", "all:80:src", "--max", "1"}, "ports: 'all' takes no port list"},
		{{"add", "eth0", "--ports", "svc:bogus", "--max", "1"}, "ports: service 'bogus' is not in the catalogue"},
		{{"add", "eth0", "--ports", "svc:legacy", "--max", "1"}, "ports: service 'legacy' is marked unusable"},
		{{"add", "eth0", "--ports", "svc:", "--max", "1"}, "ports: no service named"},
		{{"add", "eth0", "--ports", "80 443", "--max", "1"}, "ports: must not contain spaces"},
		{{"add", "eth0", "--ports", "80", "--max", "fast"}, "max: 'fast' is not a rate"},
		{{"add", "eth0", "--ports", "80", "--max", "-5"}, "max: '-5' is not a rate"},
		{{"add", "eth0", "--ports", "80", "--max", "3kbit"}, "max: '3kbit' rounds to 0 kB/s"},
		{{"add", "eth0", "--ports", "80", "--max", "4294968"}, "max: '4294968' is more than the limit"},
		{{"add", "eth0", "--ports", "80", "--max", "1tbit"}, "max: '1tbit' is more than the limit"},
		{{"add", "eth0", "--ports", "80", "--max", "5furlongs"}, "max: unknown unit 'furlongs'"},
		{{"add", "eth0", "--ports", "80", "--max", "10", "--min", "11"}, "min: the guaranteed rate 11 kB/s is above the maximum 10 kB/s"},
		{{"add", "eth0", "--ports", "80", "--max", "10", "--min", "1e3"}, "min: unknown unit 'e3'"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--protocol", "icmp"}, "protocol: 'icmp' is not tcp, udp or both"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--match", "both"}, "match: 'both' is not source or destination"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--source", "nas.example"}, "source: 'nas.example' is not an IPv4 or IPv6 address"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--source", "192.0.2.1-2001:db8::1"}, "source: '192.0.2.1-2001:db8::1' is not an IPv4 or IPv6 address, network or range"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--source", "192.0.2.9-192.0.2.1"}, "source: the range '192.0.2.9-192.0.2.1' starts above its end and would match nothing"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--source", "192.0.2.0/33"}, "source: '192.0.2.0/33' is not an IPv4 or IPv6 address"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--source", "2001:db8::/129"}, "source: '2001:db8::/129' is not an IPv4 or IPv6 address"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--source", "10.0.0.0/255.0.255.0"}, "source: '10.0.0.0/255.0.255.0' is not an IPv4 or IPv6 address"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--source", "2001:db8::/ffff::"}, "source: '2001:db8::/ffff::' is not an IPv4 or IPv6 address"},
		{{"add", "eth0", "--ports", "80", "--max", "1", "--source", ""}, "source: '' is not an IPv4 or IPv6 address"},
		{{"add", "eth0", "--max", "1"}, "ports: missing"},
		{{"add", "eth0", "--ports", "80"}, "max: missing"},
		{{"add", "../eth0", "--ports", "80", "--max", "1"}, "adapter: '../eth0' cannot name a rule file"},
		{{"add", "eth0 x", "--ports", "80", "--max", "1"}, "adapter: 'eth0 x' may hold only"},
		{{"add", "sixteen-chars-ab", "--ports", "80", "--max", "1"}, "adapter: 'sixteen-chars-ab' is longer than 12 characters"},
		{{"set", "eth0", "9", "--max", "1"}, "id: eth0 has no rule 9"},
		{{"set", "eth0", "one", "--max", "1"}, "id: 'one' is not a rule number"},
		{{"set", "eth0", "1"}, "set: nothing to change"},
		{{"set", "eth0", "1", "--min", "3000"}, "min: the guaranteed rate 3000 kB/s is above the maximum 2000 kB/s"},
		{{"set", "eth0", "1", "--enabled", "--disabled"}, "enabled: --enabled and --disabled contradict"},
		{{"remove", "eth0", "2"}, "id: eth0 has no rule 2"},
		{{"enable", "eth0", "5"}, "id: eth0 has no rule 5"},
	};
	CliSystem sys;
	const std::string before = Section(1, "SELF:80:src", 1, 1, 0, 2000, "all", 0);
	sys.Write("/etc/tc/eth0.conf", before);
	for (const Refusal &c : cases) {
		std::string what;
		// The quotes keep an empty argument, as in --source "", and one with a space visible in a
		// failure message.
		for (const std::string &a : c.args)
			what += "'" + a + "' ";
		CliResult r = sys.Run(c.args);
		EXPECT_EQ(r.status, 2) << what << r.err;
		// rfind with position 0 can match only at the start, so this is a prefix test: text in
		// front of "qovatc: " would fail it.
		EXPECT_EQ(r.err.rfind("qovatc: " + c.message, 0), 0u) << what << "\n" << r.err;
		// Exactly one newline means the refusal is a single line, with no usage text or second
		// message after it.
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << r.err;
		EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), before) << what;
		// The content check above sees only eth0.conf. Listing the directory also catches a
		// temporary file left behind or a file made for a refused adapter name such as "eth0 x".
		EXPECT_EQ(ListDir(sys / "/etc/tc"), std::vector<std::string>{"eth0.conf"}) << what;
	}
}

// A rate as typed and the kB/s the file must hold. Refusal needs a value of its own because 0 is a
// valid stored rate.
struct RateCase {
	const char *text;
	int kbytes; /* -1: refused */
};

// Each row adds to an adapter of its own, r0, r1 and so on, so an accepted rate leaves a file with
// exactly one rule of id 1, and a refused one must leave no file at all.
TEST(CliEdit, RateUnitsConvertToKilobytesPerSecond)
{
	// A bare number is kB/s, "bit" units are divided by 8, and "bps" units are bytes. Halves round
	// up: 100kbit is 12.5 and gives 13, 4kbit is 0.5 and gives 1, but 3kbit is 0.375 and is
	// refused. Binary prefixes count in 1024s: 1mibit is 131,072 bytes a second, so 131, and
	// 1mibps is 1,048,576, so 1049. 0mbit passes because it is exactly zero, not rounded to it.
	const RateCase cases[] = {
		{"500", 500},         {"0", 0},              {"1.4", 1},         {"2.5", 3},
		{"8mbit", 1000},      {"1mbit", 125},        {"100kbit", 13},    {"12kbit", 2},
		{"4kbit", 1},         {"3kbit", -1},         {"8000bit", 1},     {"1gbit", 125000},
		{"34gbit", 4250000},  {"1.5mbit", 188},      {"1mibit", 131},    {"1kbps", 1},
		{"1KBps", 1},         {"2.5MBPS", 2500},     {"1gbps", 1000000}, {"1kibps", 1},
		{"1mibps", 1049},     {"4294967", 4294967},  {"4294968", -1},    {"1bps", -1},
		{"10 mbit", 1250},    {"1tbit", -1},         {"0mbit", 0},
	};
	CliSystem sys;
	int n = 0;
	for (const RateCase &c : cases) {
		std::string adapter("r");
		adapter += std::to_string(n++);
		// These names are not interfaces of the system, and --force lets add write rules for them
		// anyway.
		CliResult r = sys.Run({"add", adapter, "--force", "--ports", "all", "--max", c.text});
		if (c.kbytes < 0) {
			EXPECT_EQ(r.status, 2) << c.text;
			EXPECT_FALSE(sys.Exists("/etc/tc/" + adapter + ".conf")) << c.text;
			continue;
		}
		ASSERT_EQ(r.status, 0) << c.text << ": " << r.err;
		EXPECT_EQ(sys.Read("/etc/tc/" + adapter + ".conf"),
			  Section(1, "ALL::src", 1, 3, 0, c.kbytes, "all", 0))
			<< c.text;
	}
}

// The ports as typed after --ports and the text the rule file must hold for them.
struct SpecCase {
	const char *spec;
	const char *text;
};

TEST(CliEdit, PortSpecsMapToFileTexts)
{
	// The stored text has three parts: the kind, the list and the direction. "all" has no list,
	// which leaves the two colons of "ALL::src", and a missing direction becomes src. Upper and
	// lower case both work on input, and the file's own forms, such as "ALL::src" and "SYS:cifs",
	// are accepted too.
	const SpecCase cases[] = {
		{"all", "ALL::src"},
		{"ALL", "ALL::src"},
		{"all:dest", "ALL::dest"},
		{"ALL::src", "ALL::src"},
		{"80", "SELF:80:src"},
		{"80,443,8000-8080", "SELF:80,443,8000-8080:src"},
		{"0,65535", "SELF:0,65535:src"},
		{"80,443:dest", "SELF:80,443:dest"},
		{"80:SRC", "SELF:80:src"},
		{"self:22:dest", "SELF:22:dest"},
		{"svc:cifs,nfs", "SYS:cifs,nfs:src"},
		{"svc:http:src", "SYS:http:src"},
		{"SYS:cifs", "SYS:cifs:src"},
	};
	CliSystem sys;
	int n = 0;
	for (const SpecCase &c : cases) {
		std::string adapter("p");
		adapter += std::to_string(n++);
		CliResult r = sys.Run({"add", adapter, "--force", "--ports", c.spec, "--max", "7"});
		ASSERT_EQ(r.status, 0) << c.spec << ": " << r.err;
		EXPECT_EQ(sys.Read("/etc/tc/" + adapter + ".conf"), Section(1, c.text, 1, 3, 0, 7, "all", 0))
			<< c.spec;
	}
}

// The source must reach the file exactly as typed. A netmask is not turned into a prefix length,
// and the /128 of a single IPv6 address is not dropped.
TEST(CliEdit, SourcesThatCompilationAcceptsAreStoredAsGiven)
{
	const char *ok[] = {"192.0.2.7", "192.0.2.0/24", "10.0.0.0/255.255.0.0", "192.0.2.1-192.0.2.9",
			    "2001:db8::1", "2001:db8::/32", "2001:db8::1-2001:db8::ff", "0.0.0.0/0", "::/0", "2001:db8::5/128"};
	CliSystem sys;
	int n = 0;
	for (const char *source : ok) {
		std::string adapter("s");
		adapter += std::to_string(n++);
		CliResult r = sys.Run({"add", adapter, "--force", "--ports", "all", "--max", "1", "--source", source});
		ASSERT_EQ(r.status, 0) << source << ": " << r.err;
		EXPECT_EQ(sys.Read("/etc/tc/" + adapter + ".conf"), Section(1, "ALL::src", 1, 3, 0, 1, source, 0));
	}
}

// An edit writes the file anew from the rules the reader could build, so a section that gives no
// rule would vanish without a word. add therefore stops with 1 and lists such sections, and
// --force accepts the loss.
TEST(CliEdit, EditRefusesToDropSectionsTheReaderCannotTurnIntoRules)
{
	CliSystem sys;
	std::string broken = "[RULE_00004]\n\tports=SELF:22:src\n\tenabled=1\n\tprotocol=1\n\tminrate=0\n";
	std::string unknown = Section(5, "SYS:bogus:src", 1, 1, 0, 5, "all", 0);
	std::string before = Section(1, "ALL::src", 1, 3, 0, 10, "all", 0) + broken + unknown;
	sys.Write("/etc/tc/eth0.conf", before);
	CliResult r = sys.Run({"add", "eth0", "--ports", "80", "--max", "1"});
	EXPECT_EQ(r.status, 1);
	// A Section takes eight lines of the file, so the header of rule 4 is at 9. The broken section
	// has five, which puts the header of rule 5 at 14 and its ports key, the one at fault, at 15.
	EXPECT_NE(r.err.find("eth0.conf:9: [RULE_00004] lacks the key maxrate and gives no rule"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("eth0.conf:15: [RULE_00005] names no service the catalogue knows"), std::string::npos) << r.err;
	EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), before);

	r = sys.Run({"add", "eth0", "--ports", "80", "--max", "1", "--force"});
	ASSERT_EQ(r.status, 0) << r.err;
	// Both bad sections are gone, and the new rule has id 2, not 6: the ids 4 and 5 of sections
	// that gave no rule do not count towards the highest id.
	EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"),
		  Section(1, "ALL::src", 1, 3, 0, 10, "all", 0) + Section(2, "SELF:80:src", 1, 3, 0, 1, "all", 0));
}

// If a failed read passed for an adapter without rules, add would replace the existing rule with
// its own. It must fail with 1, the status for trouble, as opposed to 2 for refused input, and
// list must fail too instead of printing an empty table.
TEST(CliEdit, UnreadableRuleFileIsAFailureNotAnEmptyAdapter)
{
	CliSystem sys;
	sys.Write("/etc/qova/services.conf", ""); /* the reader needs a catalogue once a file exists */
	std::string before = Section(1, "ALL::src", 1, 3, 0, 10, "all", 0);
	sys.Write("/etc/tc/eth0.conf", before);
	CliResult r = sys.Run({"add", "eth0", "--ports", "80", "--max", "1"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot read the rules of eth0"), std::string::npos) << r.err;
	EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), before);
	r = sys.Run({"list"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("cannot read the rules of eth0"), std::string::npos) << r.err;
}

TEST(CliList, TableAndJson)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "ALL::src", 1, 3, 100, 1000, "all", 0) +
					       Section(2, "SELF:80,443:dest", 0, 1, 0, 0, "192.0.2.0/24", 1));
	sys.Write("/etc/tc/eth1.conf", Section(3, "SYS:cifs,nfs:src", 1, 3, 5, 50, "2001:db8::/32", 0));
	sys.Write("/etc/tc/eth1.conf.tmp", "leftovers are no rule files\n");

	CliResult r = sys.Run({"list"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out,
		  "ADAPTER  ID  STATE  PORTS             PROTO  SOURCE         MATCH             MIN        MAX\n"
		  "eth0      1  on     all               both   all            destination  100 kB/s  1000 kB/s\n"
		  "eth0      2  off    80,443:dest       tcp    192.0.2.0/24   source         0 kB/s     shared\n"
		  "eth1      3  on     svc:cifs,nfs:src  both   2001:db8::/32  destination    5 kB/s    50 kB/s\n");

	r = sys.Run({"--json", "list", "eth1"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out,
		  "[\n  {\"adapter\": \"eth1\", \"id\": 3, \"enabled\": true, \"ports\": \"SYS:cifs,nfs:src\", "
		  "\"spec\": \"svc:cifs,nfs:src\", \"protocol\": \"both\", \"protocol_bits\": 3, "
		  "\"source\": \"2001:db8::/32\", \"match\": \"destination\", \"min_kBps\": 5, "
		  "\"max_kBps\": 50}\n]\n");

	r = sys.Run({"--json", "list", "eth9"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "[]\n");
	r = sys.Run({"list", "eth9"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "no rules for eth9 in " + sys / "/etc/tc" + "\n");
}

// The rule is written by hand because add would refuse both its ports and its source, while list
// shows whatever the file holds. The file has a bare quote, a backslash and a tab, and each must
// come out as a two-character JSON escape.
TEST(CliList, JsonEscapesTexts)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:\"80\\:src", 1, 1, 0, 1, "a\tb", 0));
	CliResult r = sys.Run({"--json", "list"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\"ports\": \"SELF:\\\"80\\\\:src\""), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"source\": \"a\\tb\""), std::string::npos) << r.out;
}

} // namespace
} // namespace qova::test
