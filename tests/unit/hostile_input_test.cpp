/* SPDX-License-Identifier: LGPL-2.1-or-later */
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
 *
 * The systems come from support/hostile_system.h, the line grammar from
 * support/output_grammar.h, the batched consumers from support/hostile_consumers.h.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qovatc.h"
#include "support/consumers.h"
#include "support/fs.h"
#include "support/hostile_consumers.h"
#include "support/hostile_system.h"
#include "support/output_grammar.h"
#include "support/syslog_capture.h"

namespace {

using namespace qova::test;
using namespace qova::test::hostile;

constexpr const char kDumpSource[] = "firewall_tc_rule_dump";

/* ------------------------------------------------------------ one system */

struct Tally {
	int systems = 0, succeeded = 0, failedRates = 0, ruleLines = 0, rules = 0, blocks = 0;
	int atLimit = 0; /* dumps that took rates adding up to exactly the limit */
	int repeated = 0; /* systems dumped twice */
	double dumpSeconds = 0;
};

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
