// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * The link of a device: the [ADAPTER] section's values, the rates fitted to
 * a link rate, and the trees the dump writes with them, taken by tc.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_support.h"
#include "model/model.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

namespace {

using namespace qova::test;
using qova::Leaf;
using qova::Linklayer;
using qova::LinkSettings;
using qova::Reason;

constexpr const char kSource[] = "firewall_tc_rule_dump";

struct SettingCase {
	const char *key;
	const char *value;
	bool ok;
};

TEST(LinkSettings, EachValueAcceptedOrRefusedWithItsKey)
{
	const SettingCase cases[] = {
		{"link_rate", "950", true},
		{"link_rate", "1", true},
		{"link_rate", "4294967", true},
		{"link_rate", "4294968", false},
		{"link_rate", "0", false},
		{"link_rate", "0950", false},
		{"link_rate", "-950", false},
		{"link_rate", "950 ", false},
		{"link_rate", "20mbit", false},
		{"link_rate", "", false},
		{"link_rate", "99999999999", false},
		{"overhead", "0", true},
		{"overhead", "34", true},
		{"overhead", "256", true},
		{"overhead", "257", false},
		{"overhead", "-4", false},
		{"overhead", "034", false},
		{"linklayer", "ethernet", true},
		{"linklayer", "atm", true},
		{"linklayer", "ATM", false},
		{"linklayer", "adsl", false},
		{"leaf", "sfq", true},
		{"leaf", "fq_codel", true},
		{"leaf", "cake", true},
		{"leaf", "fq-codel", false},
		{"leaf", "pfifo", false},
		{"leaf", "", false},
	};
	for (const SettingCase &c : cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		LinkSettings s;
		bool known = false;
		qova::Verdict v = qova::LinkSettingSet(&s, c.key, c.value, &known);
		EXPECT_TRUE(known);
		EXPECT_EQ(v.ok(), c.ok);
		if (!c.ok) {
			EXPECT_EQ(v.reason, Reason::kLinkValue);
			EXPECT_EQ(v.detail, std::string(c.key) + "=" + c.value);
		}
		EXPECT_EQ(s.any(), c.ok);
	}
}

TEST(LinkSettings, SectionParsedWithUnknownKeysLeftAside)
{
	qova::LinkParse p = qova::LinkSettingsParse(
		{{"link_rate", "950"}, {"name", "eth0"}, {"leaf", "cake"}, {"overhead", "34"},
		 {"linklayer", "atm"}});
	ASSERT_TRUE(p.verdict.ok());
	EXPECT_EQ(p.settings.rate, 950u);
	EXPECT_EQ(p.settings.leaf, Leaf::kCake);
	EXPECT_EQ(p.settings.overhead, 34);
	EXPECT_EQ(p.settings.linklayer, Linklayer::kAtm);
	EXPECT_EQ(p.unknown, std::vector<std::string>{"name"});
	EXPECT_EQ(qova::LinkSectionText(p.settings),
		  "[ADAPTER]\n\tlink_rate=950\n\tleaf=cake\n\toverhead=34\n\tlinklayer=atm\n");

	/* one bad value: no settings at all, never the good ones alone */
	p = qova::LinkSettingsParse({{"link_rate", "950"}, {"leaf", "codel"}});
	EXPECT_EQ(p.verdict.reason, Reason::kLinkValue);
	EXPECT_EQ(p.verdict.detail, "leaf=codel");
	EXPECT_FALSE(p.settings.any());

	/* only unknown keys: as without a section */
	p = qova::LinkSettingsParse({{"ports", "ALL"}, {"enabled", "1"}});
	EXPECT_TRUE(p.verdict.ok());
	EXPECT_FALSE(p.settings.any());
}

struct SplitCase {
	uint32_t link;
	std::vector<uint32_t> rates;
	int result;
	uint64_t guaranteed;
	unsigned defaultRate;
};

TEST(LinkSettings, GuaranteesFitTheLinkAndTheDefaultClassGetsTheRest)
{
	const SplitCase cases[] = {
		{950, {300, 100}, 0, 400, 550},
		{950, {}, 0, 0, 950},
		/* all of it guaranteed: the default class still gets the least tc takes */
		{950, {900, 50}, 0, 950, 1},
		{950, {900, 51}, -2, 951, 0},
		/* 0 and a negative minrate (as read) count as the 1 kB/s tc is given */
		{3, {0, static_cast<uint32_t>(-5)}, 0, 2, 1},
		{1, {0, 0}, -2, 2, 0},
		/* guarantees near 2^32 each do not wrap around */
		{4294967, {0x7fffffffu, 0x7fffffffu}, -2, 2ull * 0x7fffffffu, 0},
	};
	for (const SplitCase &c : cases) {
		SCOPED_TRACE(testing::Message() << c.link << " " << testing::PrintToString(c.rates));
		qova::LinkSplit s = qova::LinkRatesSplit(c.link, c.rates);
		EXPECT_EQ(s.result, c.result);
		EXPECT_EQ(s.guaranteed, c.guaranteed);
		if (c.result == 0) {
			EXPECT_EQ(s.default_rate, c.defaultRate);
		}
	}
	EXPECT_EQ(qova::LinkCeil(950, 0), 950u);
	EXPECT_EQ(qova::LinkCeil(950, 8000), 950u);
	EXPECT_EQ(qova::LinkCeil(950, 300), 300u);
}

/* eth0 of the worked example (minrate 100 max 1000, minrate 50 no max), with a section. */
class LinkDump : public testing::Test {
protected:
	void SetUp() override
	{
		InstallFixture(root_, "worked_example");
		rules_ = ReadFile(root_ / "/etc/tc/eth0.conf");
		ClearLog();
	}
	int Dump(const std::string &section, bool ipv6 = true)
	{
		root_.Write("/etc/tc/eth0.conf", rules_ + section);
		paths_ = DumpPaths(root_ / "/etc", ipv6);
		return QOVAFwTcRulesDump((root_ / "/etc/tc").c_str(), &paths_);
	}
	std::string Script() const { return ReadFile(paths_.cmd_path); }

	FakeRoot root_;
	std::string rules_;
	QOVA_FW_TC_DUMP_PATHS paths_{};
};

TEST_F(LinkDump, NoSettingsGiveTheSameBytes)
{
	/* an empty section, one of other names, and unknown keys: none is a setting */
	for (const char *section : {"", "[ADAPTER]\n", "[ADAPTER_x]\n\tlink_rate=5\n",
				    "[ADAPTER]\n\tname=eth0\n\tports=ALL\n"}) {
		SCOPED_TRACE(section);
		ASSERT_EQ(Dump(section), 4);
		for (const char *name : {"tc_cmd.sh", "tc_cmd.sh.reset", "tc_rules.dump",
					 "tc_6_rules.dump"})
			ExpectGolden(FixtureDir(std::string("worked_example/expected/") + name),
				     root_ / ("/etc/" + std::string(name)));
	}
}

TEST_F(LinkDump, LinkRateTreeMatchesGoldenAndTcTakesIt)
{
	ASSERT_EQ(Dump("[ADAPTER]\n\tlink_rate=950\n\tleaf=fq_codel\n\toverhead=34\n"
		       "\tlinklayer=atm\n"),
		  4);
	ExpectGolden(FixtureDir("link/tc_cmd.sh"), paths_.cmd_path);
	/* the reset script and the tables do not depend on the link */
	ExpectGolden(FixtureDir("worked_example/expected/tc_cmd.sh.reset"),
		     std::string(paths_.cmd_path) + ".reset");
	ExpectGolden(FixtureDir("worked_example/expected/tc_rules.dump"), paths_.rules_path);
	ExpectConsumersAccept(paths_);
	ExpectTcApplies(Script());
}

struct TreeCase {
	const char *section;
	std::vector<std::string> lines; /* each in the script */
	std::vector<std::string> absent;
};

TEST_F(LinkDump, EachSettingShapesItsLines)
{
	const TreeCase cases[] = {
		/* a rule's maximum above the link is lowered to it, the default class gets the rest */
		{"[ADAPTER]\n\tlink_rate=600\n",
		 {"root handle 11: htb default 500 r2q 1",
		  "classid 11:1 htb rate 600kbps ceil 600kbps quantum 2048",
		  "classid 11:101 htb rate 100kbps ceil 600kbps prio 0",
		  "classid 11:102 htb rate 50kbps ceil 600kbps prio 1",
		  "parent 11:1 classid 11:500 htb rate 450kbps ceil 600kbps prio 7 quantum 2048",
		  "parent 11:500 handle 500: sfq", "parent 11:101 handle 1001: sfq"},
		 {"stab"}},
		/* a maximum below the link stays */
		{"[ADAPTER]\n\tlink_rate=5000\n",
		 {"classid 11:101 htb rate 100kbps ceil 1000kbps prio 0",
		  "classid 11:102 htb rate 50kbps ceil 5000kbps prio 1",
		  "classid 11:500 htb rate 4850kbps ceil 5000kbps prio 7"},
		 {}},
		{"[ADAPTER]\n\tleaf=cake\n\tlink_rate=950\n",
		 {"parent 11:101 handle 1001: cake besteffort",
		  "parent 11:500 handle 500: cake besteffort"},
		 {" sfq"}},
		/* a leaf or a size table without a link rate: no default class, the rates as before */
		{"[ADAPTER]\n\tleaf=fq_codel\n",
		 {"parent 11:102 handle 1002: fq_codel",
		  "classid 11:1 htb rate 4294967kbps ceil 4294967kbps",
		  "classid 11:102 htb rate 50kbps ceil 4293967kbps prio 1"},
		 {"11:500", " sfq"}},
		{"[ADAPTER]\n\toverhead=34\n", {"root handle 11: stab overhead 34 htb default 500"}, {"11:500"}},
		{"[ADAPTER]\n\tlinklayer=ethernet\n",
		 {"root handle 11: stab linklayer ethernet htb default 500"},
		 {"overhead"}},
	};
	for (const TreeCase &c : cases) {
		SCOPED_TRACE(c.section);
		ASSERT_EQ(Dump(c.section), 4);
		std::string script = Script();
		for (const std::string &line : c.lines)
			EXPECT_NE(script.find(line), std::string::npos) << line << "\n" << script;
		for (const std::string &text : c.absent)
			EXPECT_EQ(script.find(text), std::string::npos) << text << "\n" << script;
		ExpectTcApplies(script);
	}
}

TEST_F(LinkDump, LinkWithoutRulesIsATreeOfTheDefaultClass)
{
	rules_.clear();
	ASSERT_EQ(Dump("[ADAPTER]\n\tlink_rate=950\n", false), 0);
	EXPECT_EQ(Script(), "\n######## Begin of eth0 #######"
			    "\n#reset eth0"
			    "\ntc qdisc del dev eth0 root"
			    "\n\n#add root qdisc"
			    "\ntc qdisc add dev eth0 root handle 11: htb default 500 r2q 1"
			    "\n\n#add level 1 class"
			    "\ntc class add dev eth0 parent 11: classid 11:1 htb rate 950kbps ceil 950kbps quantum 2048"
			    "\n\n#add level 2 class"
			    "\ntc class add dev eth0 parent 11:1 classid 11:500 htb rate 950kbps ceil 950kbps prio 7 quantum 2048"
			    "\n\n#add leaf qdisc"
			    "\ntc qdisc add dev eth0 parent 11:500 handle 500: sfq"
			    "\n\n#add filter"
			    "\n######## End of eth0 #######\n");
	EXPECT_EQ(ReadFile(std::string(paths_.cmd_path) + ".reset"),
		  "\n######## Begin of eth0 #######\n#reset eth0\ntc qdisc del dev eth0 root"
		  "\n######## End of eth0 #######\n");
	ExpectTcApplies(Script());
}

struct RefusalCase {
	std::string section;
	int result;
	std::string logged;
};

TEST_F(LinkDump, RefusedSettingsChangeNoOutput)
{
	const std::string file = root_ / "/etc/tc/eth0.conf";
	const RefusalCase cases[] = {
		{"[ADAPTER]\n\tlink_rate=20mbit\n", -1,
		 "Refused eth0: link_rate=20mbit in the [ADAPTER] section of " + file + " is not valid"},
		{"[ADAPTER]\n\tlink_rate=950\n\tleaf=codel\n", -1,
		 "Refused eth0: leaf=codel in the [ADAPTER] section of " + file + " is not valid"},
		{"[ADAPTER]\n\toverhead=300\n", -1,
		 "Refused eth0: overhead=300 in the [ADAPTER] section of " + file + " is not valid"},
		/* the platform's value would end at the NUL and read as 950 */
		{std::string("[ADAPTER]\n\tlink_rate=950") + '\0' + "000\n", -1,
		 "Refused eth0: link_rate=950\\0000 in the [ADAPTER] section of " + file + " is not valid"},
		{std::string("[ADAPTER]\n\tname=x") + '\0' + "y\n\tlink_rate=3\n", -2,
		 "illegal tc value: guaranteed rates of eth0 add up to 150 kB/s, more than its link "
		 "rate 3 kB/s"},
		/* guarantees 100 + 50 */
		{"[ADAPTER]\n\tlink_rate=149\n", -2,
		 "illegal tc value: guaranteed rates of eth0 add up to 150 kB/s, more than its link "
		 "rate 149 kB/s"},
	};
	for (const RefusalCase &c : cases) {
		SCOPED_TRACE(c.section);
		const std::string out = root_ / "/etc";
		for (const char *name : {"tc_cmd.sh", "tc_cmd.sh.reset", "tc_rules.dump"})
			WriteFile(out + "/" + name, "before\n");
		ClearLog();
		EXPECT_EQ(Dump(c.section, false), c.result);
		EXPECT_TRUE(WasLogged(kSource, c.logged)) << testing::PrintToString(LoggedLines());
		for (const char *name : {"tc_cmd.sh", "tc_cmd.sh.reset", "tc_rules.dump"})
			EXPECT_EQ(ReadFile(out + "/" + name), "before\n") << name;
	}
	/* the guarantees exactly at the link pass */
	EXPECT_EQ(Dump("[ADAPTER]\n\tlink_rate=150\n", false), 2);
	EXPECT_NE(Script().find("classid 11:500 htb rate 1kbps ceil 150kbps"), std::string::npos);
}

TEST_F(LinkDump, UploadSectionIsLoggedAndUnused)
{
	root_.Write("/etc/qovainfo.conf", "support_net_topology=\"yes\"\nnet_topology=\"router\"\n");
	root_.Write("/etc/tc/upload.conf", Rule(1, "SELF:22", 10, 20));
	ASSERT_GT(Dump(""), 0);
	const std::string without = Script();
	root_.Write("/etc/tc/upload.conf",
		    Rule(1, "SELF:22", 10, 20) + "[ADAPTER]\n\tlink_rate=950\n\tleaf=cake\n");
	ClearLog();
	ASSERT_GT(Dump(""), 0);
	EXPECT_EQ(Script(), without);
	EXPECT_TRUE(WasLogged(kSource, "Ignored the [ADAPTER] section of " +
					       (root_ / "/etc/tc/upload.conf") +
					       ": the upload rules have no device of their own"))
		<< testing::PrintToString(LoggedLines());
}

} // namespace
