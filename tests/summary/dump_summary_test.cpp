/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rules per adapter that `dump` reports come from the compilation's
 * record, not from reading the tables back: on drawn hostile systems they
 * must be what a plain reading of the written tables finds, block by block,
 * and a record without a RuleTrace per rule must hold the same marks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dump_summary.h"
#include "firewall_tc_rule_dump/plan.h"
#include "firewall_tc_rule_dump/trace.h"
#include "support/fs.h"
#include "support/hostile_system.h"

namespace {

using cli::RulesPerAdapter;
using namespace qova::test::hostile;

std::vector<std::string> Words(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	std::string w;
	while (in >> w)
		out.push_back(w);
	return out;
}

/* Blocks at "#" lines; per "-A POSTROUTING" line the word after the first "--set-xmark". */
void Plain(const std::string &text, RulesPerAdapter *per)
{
	std::istringstream in(text);
	std::string line;
	long block = -1;
	while (std::getline(in, line)) {
		if (!line.empty() && line[0] == '#') {
			std::string name = line.substr(1);
			while (!name.empty() && name.back() == ' ')
				name.pop_back();
			block = -1;
			for (size_t i = 0; i < per->size(); i++)
				if ((*per)[i].first == name)
					block = static_cast<long>(i);
			if (block < 0) {
				per->push_back({name, {}});
				block = static_cast<long>(per->size()) - 1;
			}
			continue;
		}
		if (line.rfind("-A POSTROUTING", 0) != 0 || block < 0)
			continue;
		std::vector<std::string> w = Words(line);
		for (size_t i = 0; i + 1 < w.size(); i++)
			if (w[i] == "--set-xmark") {
				(*per)[static_cast<size_t>(block)].second.insert(atoi(w[i + 1].c_str()));
				break;
			}
	}
}

QOVA_FW_TC_DUMP_PATHS Paths(const std::string &dir, bool ipv6)
{
	QOVA_FW_TC_DUMP_PATHS p;
	memset(&p, 0, sizeof p);
	snprintf(p.rules_path, sizeof p.rules_path, "%s/tc_rules.dump", dir.c_str());
	if (ipv6)
		snprintf(p.rules6_path, sizeof p.rules6_path, "%s/tc_6_rules.dump", dir.c_str());
	snprintf(p.cmd_path, sizeof p.cmd_path, "%s/tc_cmd.sh", dir.c_str());
	return p;
}

TEST(DumpSummary, HostileSystemsGiveWhatTheWrittenTablesHold)
{
	std::vector<System> systems;
	for (int i = 0; i < 60; i++)
		systems.push_back(Generate(i));
	int compared = 0, withRules = 0;
	for (const Installed &in : InstallSettled(std::move(systems))) {
		SCOPED_TRACE(in.s.label);
		qova::test::ScopedEnv env("QOVATC_ROOT", in.root->path().c_str());
		const std::string out = *in.root / "out";
		const std::string rules = *in.root / "etc/tc";
		QOVA_FW_TC_DUMP_PATHS p = Paths(out, in.s.ipv6);
		qova::DumpTrace light;
		light.rules = false;
		int rc = qova::RulesDumpTraced(rules.c_str(), &p, &light);

		/* the full record, in a second directory, holds the same marks */
		const std::string again = *in.root / "again";
		qova::test::MakeDirs(again);
		QOVA_FW_TC_DUMP_PATHS p2 = Paths(again, in.s.ipv6);
		qova::DumpTrace full;
		ASSERT_EQ(qova::RulesDumpTraced(rules.c_str(), &p2, &full), rc);
		ASSERT_EQ(light.entries.size(), full.entries.size());
		for (size_t i = 0; i < light.entries.size(); i++) {
			EXPECT_TRUE(light.entries[i].rules.empty());
			EXPECT_EQ(light.entries[i].lined, full.entries[i].lined);
		}
		if (rc < 0)
			continue;

		/* a table is written when it replaced the sentinel */
		std::string v4 = qova::test::ReadFile(out + "/tc_rules.dump");
		std::string v6 = in.s.ipv6 ? qova::test::ReadFile(out + "/tc_6_rules.dump") : kSentinel;
		bool wrote4 = v4 != kSentinel, wrote6 = v6 != kSentinel;
		RulesPerAdapter want;
		if (wrote4)
			Plain(v4, &want);
		if (wrote6)
			Plain(v6, &want);
		EXPECT_EQ(cli::RulesPerAdapterOf(light, wrote4, wrote6), want) << Describe(in.s);
		compared++;
		for (const auto &[adapter, marks] : want)
			withRules += !marks.empty();
	}
	/* the drawn systems do reach the comparison, with rules in the blocks */
	EXPECT_GT(compared, 20);
	EXPECT_GT(withRules, 20);
}

/*
 * The plan without files (check, status) decides what the written dump
 * decides, and rendered in memory (diff) it is the bytes the dump writes,
 * with the same files left out, on the drawn hostile systems.
 */
TEST(DumpPlan, InMemoryIsWhatTheDumpWrites)
{
	std::vector<System> systems;
	for (int i = 0; i < 60; i++)
		systems.push_back(Generate(i));
	int compared = 0, failed = 0;
	for (const Installed &in : InstallSettled(std::move(systems))) {
		SCOPED_TRACE(in.s.label);
		qova::test::ScopedEnv env("QOVATC_ROOT", in.root->path().c_str());
		const std::string out = *in.root / "out";
		const std::string rules = *in.root / "etc/tc";
		QOVA_FW_TC_DUMP_PATHS p = Paths(out, in.s.ipv6);
		qova::DumpTrace written;
		int rc = qova::RulesDumpTraced(rules.c_str(), &p, &written);

		qova::DumpTrace decided;
		ASSERT_EQ(qova::DumpDecide(rules.c_str(), in.s.ipv6, &decided), rc) << Describe(in.s);
		ASSERT_EQ(decided.entries.size(), written.entries.size());
		EXPECT_EQ(decided.router, written.router);
		for (size_t i = 0; i < decided.entries.size(); i++) {
			const qova::EntryTrace &d = decided.entries[i], &w = written.entries[i];
			EXPECT_EQ(d.name, w.name);
			EXPECT_EQ(d.device, w.device);
			EXPECT_EQ(d.skipped.reason, w.skipped.reason);
			EXPECT_EQ(d.status, w.status);
			EXPECT_EQ(d.lined, w.lined);
			ASSERT_EQ(d.rules.size(), w.rules.size());
			for (size_t k = 0; k < d.rules.size(); k++) {
				EXPECT_EQ(d.rules[k].numbers.mark, w.rules[k].numbers.mark);
				EXPECT_EQ(d.rules[k].ceil, w.rules[k].ceil);
				EXPECT_EQ(d.rules[k].pairs4, w.rules[k].pairs4);
				EXPECT_EQ(d.rules[k].pairs6, w.rules[k].pairs6);
				EXPECT_EQ(d.rules[k].verdict.reason, w.rules[k].verdict.reason);
			}
		}

		qova::RenderedOutputs r;
		ASSERT_EQ(qova::DumpRender(rules.c_str(), in.s.ipv6, nullptr, &r), rc);
		if (rc < 0) {
			failed++;
			continue;
		}
		/* a file the dump left as it was is one the render would not install */
		auto same = [&](const char *name, bool rendered, const std::string &text) {
			std::string file = qova::test::ReadFile(out + "/" + name);
			EXPECT_EQ(rendered, file != kSentinel) << name << "\n" << Describe(in.s);
			if (rendered) {
				EXPECT_EQ(text, file) << name << "\n" << Describe(in.s);
			}
		};
		same("tc_rules.dump", r.rules, r.rules_text);
		if (in.s.ipv6)
			same("tc_6_rules.dump", r.rules6, r.rules6_text);
		else
			EXPECT_FALSE(r.rules6);
		same("tc_cmd.sh", r.scripts, r.cmd_text);
		same("tc_cmd.sh.reset", r.scripts, r.reset_text);
		compared += r.rules && r.scripts;
	}
	/* the drawn systems reach both ends */
	EXPECT_GT(compared, 20);
	EXPECT_GT(failed, 0);
}

/* Blocks of one name add up, a table not written gives no marks, and no table none at all. */
TEST(DumpSummary, EntriesOfTheRecordByTable)
{
	qova::DumpTrace t;
	auto entry = [&](const char *name, bool compiled, std::vector<std::pair<long long, int>> lined) {
		qova::EntryTrace e;
		e.name = name;
		e.compiled = compiled;
		e.lined = std::move(lined);
		t.entries.push_back(std::move(e));
	};
	entry("eth1", true, {{101, 1}, {102, 2}, {103, 3}});
	entry("eth2", false, {});
	entry("eth0", true, {});
	entry("eth1", true, {{101, 2}, {104, 1}});
	EXPECT_EQ(cli::RulesPerAdapterOf(t, true, true),
		  (RulesPerAdapter{{"eth1", {101, 102, 103, 104}}, {"eth0", {}}}));
	EXPECT_EQ(cli::RulesPerAdapterOf(t, true, false),
		  (RulesPerAdapter{{"eth1", {101, 103, 104}}, {"eth0", {}}}));
	EXPECT_EQ(cli::RulesPerAdapterOf(t, false, true),
		  (RulesPerAdapter{{"eth1", {101, 102, 103}}, {"eth0", {}}}));
	EXPECT_TRUE(cli::RulesPerAdapterOf(t, false, false).empty());
}

/*
 * What the dump left out, by entry: refused rules and the reader's drops on
 * the device they were compiled onto (upload rules on each), the rules of an
 * entry without a tree where that is no passing state of the device, and
 * nothing for a device that is merely down, absent or without rules.
 */
TEST(DumpSummary, LeftOutByEntry)
{
	using qova::Reason;
	qova::DumpTrace t;
	auto entry = [&](const char *name, const char *device, Reason skipped, const char *detail) {
		qova::EntryTrace e;
		e.name = name;
		e.device = device;
		e.skipped = qova::Verdict{skipped, detail};
		e.compiled = skipped == Reason::kNone;
		t.entries.push_back(std::move(e));
		return &t.entries.back();
	};
	qova::EntryTrace *eth0 = entry("eth0", "eth0", Reason::kNone, "");
	eth0->upload = true;
	eth0->refused.push_back({"eth0", 3, {Reason::kSource, "192.168.10.50;x"}});
	eth0->refused.push_back({"upload", 1, {Reason::kPortItem, "80$(id)"}});
	qova::EntryTrace *eth1 = entry("eth1", "eth1", Reason::kNone, "");
	eth1->upload = true;
	eth1->refused.push_back({"upload", 1, {Reason::kPortItem, "80$(id)"}});
	entry("eth2", "eth2", Reason::kDeviceBridgePort, "lbr0");
	entry("eth3", "eth3", Reason::kDeviceBridgePort, "lbr0"); /* no enabled rule */
	entry("eth4", "eth4", Reason::kDeviceDown, "eth4");
	entry("veth0123456789", "veth0123456789", Reason::kDeviceLong, "veth0123456789");
	entry("ppp0", "ppp0", Reason::kDevicePpp, "ppp0");
	entry("pppoe", "", Reason::kDeviceNoPppoe, "");
	/* a failed entry's outcome is the dump's failure, not a left-out rule */
	qova::EntryTrace *failed = entry("eth5", "eth5", Reason::kNone, "");
	failed->status = -2;
	failed->refused.push_back({"eth5", 1, {Reason::kSource, "x"}});

	std::map<std::string, int> enabled = {{"eth2", 2}, {"eth3", 0}, {"eth4", 1},
					      {"veth0123456789", 1}, {"ppp0", 1}, {"pppoe", 3}};
	cli::LeftOutSources src;
	src.enabled = [&](const std::string &a) { return enabled.count(a) ? enabled[a] : 0; };
	src.dropped = [](const std::string &a) {
		return a == "upload" ? std::vector<std::string>{"line 9: [RULE_00002] lacks the key protocol"}
				     : std::vector<std::string>{};
	};
	src.words = [](const qova::Verdict &v) { return "why(" + v.detail + ")"; };
	std::vector<cli::LeftOut> got = cli::LeftOutOf(t, src);
	std::vector<std::pair<std::string, std::string>> flat;
	for (const cli::LeftOut &l : got)
		flat.emplace_back(l.device, l.text);
	EXPECT_EQ(flat, (std::vector<std::pair<std::string, std::string>>{
				{"eth0", "a section of upload.conf, line 9: [RULE_00002] lacks the key protocol"},
				{"eth0", "rule 3 of eth0.conf: why(192.168.10.50;x)"},
				{"eth0", "rule 1 of upload.conf: why(80$(id))"},
				{"eth1", "a section of upload.conf, line 9: [RULE_00002] lacks the key protocol"},
				{"eth1", "rule 1 of upload.conf: why(80$(id))"},
				{"eth2", "the 2 rules of eth2.conf: why(lbr0)"},
				{"veth0123456789", "the rule of veth0123456789.conf: why(veth0123456789)"},
				{"ppp0", "the rule of ppp0.conf: why(ppp0)"},
			}));
}

/* An entry whose device another entry's tree has is told against that device. */
TEST(DumpSummary, LeftOutOfATakenDeviceIsToldOnItsOwner)
{
	qova::DumpTrace t;
	qova::EntryTrace owner;
	owner.name = "ppp100";
	owner.device = "ppp100";
	owner.compiled = true;
	t.entries.push_back(owner);
	qova::EntryTrace taken;
	taken.name = "pppoe";
	taken.device = "ppp100";
	taken.skipped = qova::Verdict{qova::Reason::kDeviceTaken, "ppp100"};
	t.entries.push_back(taken);
	cli::LeftOutSources src;
	src.enabled = [](const std::string &a) { return a == "pppoe" ? 1 : 0; };
	src.dropped = [](const std::string &) { return std::vector<std::string>{}; };
	src.words = [](const qova::Verdict &v) { return "taken by " + v.detail; };
	std::vector<cli::LeftOut> got = cli::LeftOutOf(t, src);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].device, "ppp100");
	EXPECT_EQ(got[0].text, "the rule of pppoe.conf: taken by ppp100");
}

/* The report's lines hold one word, a tab and one line of text, whatever the names hold. */
TEST(DumpSummary, LeftOutLinesCannotBeBrokenByWhatTheyName)
{
	EXPECT_EQ(cli::LeftOutLines({{"eth0", "rule 1 of eth0.conf: 'a;b' is not an address"},
				     {"bad dev\tx", "text\twith\ncontrols\x01 and \xc3\xa9"},
				     {"", "no device"}}),
		  "eth0\trule 1 of eth0.conf: 'a;b' is not an address\n"
		  "bad?dev?x\ttext?with?controls? and ??\n"
		  "-\tno device\n");
	EXPECT_EQ(cli::LeftOutLines({}), "");
}

} // namespace
