/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rule store with two kinds of writers at once: programs calling the
 * library's writer (read, open, write, close; a refused close is read again
 * and retried) and the tool's edits. Every write that said it was done is
 * there afterwards, and nothing is there whose writer said it failed; a
 * change of adapter among tool adds leaves each rule on one adapter.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "qovatc.h"
#include "support/syslog_capture.h"

namespace qova::test {
namespace {

/* The ports of every rule section of text, and whether an id appears twice. */
std::multiset<std::string> PortsIn(const std::string &text, bool *repeated_id)
{
	std::multiset<std::string> ports;
	std::set<std::string> ids;
	*repeated_id = false;
	static const std::regex section(R"(\[RULE_(\d+)\])"), port(R"(\tports=(.*))");
	std::smatch m;
	for (auto it = std::sregex_iterator(text.begin(), text.end(), section); it != std::sregex_iterator(); ++it)
		*repeated_id = !ids.insert((*it)[1].str()).second || *repeated_id;
	for (auto it = std::sregex_iterator(text.begin(), text.end(), port); it != std::sregex_iterator(); ++it)
		ports.insert((*it)[1].str());
	return ports;
}

/*
 * One read-modify-write through the ABI, adding a rule with ports: retried
 * while close refuses because the file changed in between. 1 done, 0
 * failed (after retries), -1 could not even read.
 */
int AbiAdd(const std::string &dir, const std::string &ports, int *retries)
{
	for (int attempt = 0; attempt < 200; attempt++) {
		QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
		if (QOVAFwTcRuleGetByAdapter(dir.c_str(), "eth0", &set) < 0)
			return -1;
		int top = 0;
		for (QOVA_FW_RULES *r = set->rules; r; r = r->next)
			top = std::max(top, r->id);
		FILE *fp = QOVAFwTcRuleOpen(dir.c_str(), "eth0");
		if (!fp) {
			QOVAFwTcRulesFreeByAdapter(set);
			return 0;
		}
		for (QOVA_FW_RULES *r = set->rules; r; r = r->next)
			QOVAFwTcRuleWrite(fp, r);
		QOVA_FW_RULES add{};
		add.id = top + 1;
		add.enabled = 1;
		std::string text = ports;
		add.ports = text.data();
		snprintf(add.source, sizeof add.source, "all");
		add.protocol = 1;
		add.maxrate = 100;
		QOVAFwTcRuleWrite(fp, &add);
		QOVAFwTcRulesFreeByAdapter(set);
		if (QOVAFwTcRuleClose(dir.c_str(), fp, "eth0") == 0)
			return 1;
		++*retries;
	}
	return 0;
}

TEST(StoreRace, LibraryWritersAndToolEditsLoseNothing)
{
	constexpr int kEach = 60;
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", "");
	const std::string dir = sys / "/etc/tc";
	/* the library writer in a child: its own process, the tool's root */
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(report[0]);
		setenv("QOVATC_ROOT", sys.root().c_str(), 1);
		std::string out;
		int retries = 0;
		for (int i = 0; i < kEach; i++)
			out += std::to_string(AbiAdd(dir, "SELF:" + std::to_string(2000 + i) + ":src", &retries)) + " ";
		out += "retries=" + std::to_string(retries);
		if (write(report[1], out.data(), out.size()) < 0)
			_exit(2);
		_exit(0);
	}
	close(report[1]);
	std::vector<bool> tool_done(kEach);
	for (int i = 0; i < kEach; i++) {
		CliResult r = sys.Run({"add", "eth0", "--ports", std::to_string(3000 + i), "--max", "100"});
		tool_done[i] = r.status == 0;
		EXPECT_EQ(r.status, 0) << r.err;
	}
	std::string got;
	char buf[4096];
	for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
		got.append(buf, static_cast<size_t>(n));
	close(report[0]);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	std::vector<int> abi_done;
	size_t at = 0;
	for (int i = 0; i < kEach; i++) {
		size_t sp = got.find(' ', at);
		abi_done.push_back(std::stoi(got.substr(at, sp - at)));
		at = sp + 1;
	}
	bool repeated = false;
	std::multiset<std::string> ports = PortsIn(sys.Read("/etc/tc/eth0.conf"), &repeated);
	EXPECT_FALSE(repeated) << "two rules with one id";
	int missing = 0, stored_though_failed = 0;
	for (int i = 0; i < kEach; i++) {
		size_t abi = ports.count("SELF:" + std::to_string(2000 + i) + ":src");
		size_t tool = ports.count("SELF:" + std::to_string(3000 + i) + ":src");
		EXPECT_LE(abi, 1u);
		EXPECT_LE(tool, 1u);
		missing += (abi_done[i] == 1 && abi == 0) + (tool_done[i] && tool == 0);
		stored_though_failed += (abi_done[i] != 1 && abi == 1) + (!tool_done[i] && tool == 1);
		EXPECT_EQ(abi_done[i], 1) << "library add " << i;
	}
	EXPECT_EQ(missing, 0) << "adds reported done that are not stored";
	EXPECT_EQ(stored_though_failed, 0) << "rules stored whose writer said it failed";
	EXPECT_EQ(ports.size(), static_cast<size_t>(2 * kEach));
	/* what the race came to, for the record */
	RecordProperty("abi", got.substr(at));
	EXPECT_EQ(ListDir(dir), std::vector<std::string>{"eth0.conf"});
}

/*
 * The change of adapter (eth0 to eth1, through the ABI in a process of its
 * own) in the middle of tool adds on eth0, round after round. Each add is
 * ordered before the move (its rule went to eth1 with the others) or after
 * it (in a new eth0.conf): every add reported done is stored once, on one
 * adapter, and the rules that were there before are all on eth1, none on
 * both adapters.
 */
TEST(StoreRace, ChangeOfAdapterAndToolAddsLoseNothing)
{
	constexpr int kRounds = 12, kAdds = 8, kBefore = 3;
	int before_move = 0, after_move = 0;
	for (int round = 0; round < kRounds; round++) {
		SCOPED_TRACE(round);
		CliSystem sys;
		std::string base;
		for (int i = 1; i <= kBefore; i++)
			base += Section(i, "SELF:" + std::to_string(1000 + i) + ":src", 1, 1, 0, 100, "all", 0);
		sys.Write("/etc/tc/eth0.conf", base);
		/* forked before the adds' threads start: the child runs the library alone */
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			setenv("QOVATC_ROOT", sys.root().c_str(), 1);
			/* at another point of the adds each round */
			usleep(static_cast<useconds_t>(10000 + (round % 6) * 15000));
			_exit(QOVAFwChangeTcInterface("eth0", "eth1") == 0 ? 0 : 1);
		}
		std::vector<CliResult> results(kAdds);
		std::vector<std::thread> adds;
		for (int i = 0; i < kAdds; i++)
			adds.emplace_back([&, i] {
				results[i] = sys.Run({"add", "eth0", "--ports", std::to_string(3000 + i), "--max", "100"});
			});
		for (std::thread &t : adds)
			t.join();
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), 0) << "the change of adapter failed";

		bool repeated0 = false, repeated1 = false;
		std::multiset<std::string> on0, on1;
		if (sys.Exists("/etc/tc/eth0.conf"))
			on0 = PortsIn(sys.Read("/etc/tc/eth0.conf"), &repeated0);
		ASSERT_TRUE(sys.Exists("/etc/tc/eth1.conf")) << "the rules did not move";
		on1 = PortsIn(sys.Read("/etc/tc/eth1.conf"), &repeated1);
		EXPECT_FALSE(repeated0 || repeated1) << "two rules with one id";
		for (int i = 1; i <= kBefore; i++) {
			std::string p = "SELF:" + std::to_string(1000 + i) + ":src";
			EXPECT_EQ(on1.count(p), 1u) << p << " did not move";
			EXPECT_EQ(on0.count(p), 0u) << p << " is on both adapters";
		}
		for (int i = 0; i < kAdds; i++) {
			std::string p = "SELF:" + std::to_string(3000 + i) + ":src";
			EXPECT_EQ(results[i].status, 0) << results[i].err;
			EXPECT_EQ(on0.count(p) + on1.count(p), results[i].status == 0 ? 1u : 0u)
				<< p << (on0.count(p) && on1.count(p) ? " is on both adapters" : " is lost");
			before_move += on1.count(p) != 0;
			after_move += on0.count(p) != 0;
		}
		EXPECT_EQ(on0.size() + on1.size(), static_cast<size_t>(kBefore + kAdds));
	}
	/* what the race came to, for the record */
	RecordProperty("adds_before_the_move", before_move);
	RecordProperty("adds_after_the_move", after_move);
	printf("%d rounds, %d adds: %d before the move, %d after it\n", kRounds, kRounds * kAdds,
	       before_move, after_move);
}

} // namespace
} // namespace qova::test
