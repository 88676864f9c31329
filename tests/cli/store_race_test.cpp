/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rule store with two kinds of writers at once: programs calling the
 * library's writer (read, open, write, close; a refused close is read again
 * and retried) and the tool's edits. Every write that said it was done is
 * there afterwards, and nothing is there whose writer said it failed.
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

} // namespace
} // namespace qova::test
