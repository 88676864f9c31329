/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rule store's lock: write sequences of two processes, interleaved, never
 * mix or lose a file; two of one process nest; a wait has a limit and names
 * who holds the lock; another user can neither hold it nor wait on it.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "dump_support.h"
#include "internal/rule_store.h"
#include "qovatc.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

namespace qova::test {
namespace {

std::string Section(int id, int port)
{
	return "[RULE_" + std::string(5 - std::to_string(id).size(), '0') + std::to_string(id) +
	       "]\n\tports=SELF:" + std::to_string(port) + ":src\n\tenabled=1\n\tprotocol=1\n"
	       "\tminrate=0\n\tmaxrate=100\n\tsource=all\n\tip_direction=0\n";
}

void WriteRule(FILE *fp, int id, int port)
{
	QOVA_FW_RULES r{};
	r.id = id;
	r.enabled = 1;
	std::string ports = "SELF:" + std::to_string(port) + ":src";
	r.ports = ports.data();
	snprintf(r.source, sizeof r.source, "all");
	r.protocol = 1;
	r.maxrate = 100;
	ASSERT_EQ(QOVAFwTcRuleWrite(fp, &r), 0);
}

class StoreLockTest : public testing::Test {
protected:
	void SetUp() override
	{
		InstallFixture(root_, "worked_example");
		root_.Write("/etc/tc/eth0.conf", Section(1, 80));
	}
	std::string Tc(const std::string &name) const { return root_ / ("/etc/tc/" + name); }
	const char *Dir() const { return dir_.c_str(); }

	FakeRoot root_;
	ScopedEnv env_{"QOVATC_ROOT", root_.path().c_str()};
	std::string dir_ = root_ / "/etc/tc";
};

/* One byte from fd within ms, or none (0). */
char ReadByte(int fd, int ms)
{
	pollfd p{fd, POLLIN, 0};
	char c = 0;
	if (poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1)
		return c;
	return 0;
}

/*
 * A reads nothing and writes rules 1 and 2; B read the file before A
 * opened, and opens while A's sequence is open: B waits until A has closed,
 * and its close is refused (the file is not what B read) instead of
 * writing over A's rule. B reads again and its retry keeps both.
 */
TEST_F(StoreLockTest, InterleavedSequencesOfTwoProcessesNeitherMixNorLose)
{
	int to_b[2], from_b[2];
	ASSERT_EQ(pipe(to_b), 0);
	ASSERT_EQ(pipe(from_b), 0);
	pid_t b = fork();
	ASSERT_GE(b, 0);
	if (b == 0) {
		QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
		int n = QOVAFwTcRuleGetByAdapter(Dir(), "eth0", &set);
		if (write(from_b[1], n == 1 ? "r" : "x", 1) != 1 || ReadByte(to_b[0], 10000) != 'g')
			_exit(3);
		FILE *fp = QOVAFwTcRuleOpen(Dir(), "eth0");
		if (write(from_b[1], fp ? "o" : "x", 1) != 1 || !fp)
			_exit(4);
		for (QOVA_FW_RULES *r = set->rules; r; r = r->next)
			QOVAFwTcRuleWrite(fp, r);
		WriteRule(fp, 10, 1010);
		QOVAFwTcRulesFreeByAdapter(set);
		ClearLog();
		if (QOVAFwTcRuleClose(Dir(), fp, "eth0") != -1)
			_exit(5);
		if (!WasLogged("firewall_tc_rule_close",
			       "Refused to replace " + Tc("eth0.conf") +
				       ": another process changed it after this process read it (it was "
				       "replaced or changed); read it again and retry"))
			_exit(6);
		/* the retry the message asks for */
		set = nullptr;
		if (QOVAFwTcRuleGetByAdapter(Dir(), "eth0", &set) != 2)
			_exit(7);
		fp = QOVAFwTcRuleOpen(Dir(), "eth0");
		for (QOVA_FW_RULES *r = set->rules; r; r = r->next)
			QOVAFwTcRuleWrite(fp, r);
		WriteRule(fp, 10, 1010);
		QOVAFwTcRulesFreeByAdapter(set);
		_exit(QOVAFwTcRuleClose(Dir(), fp, "eth0") == 0 ? 0 : 8);
	}
	ASSERT_EQ(ReadByte(from_b[0], 10000), 'r');
	FILE *fp = QOVAFwTcRuleOpen(Dir(), "eth0");
	ASSERT_NE(fp, nullptr);
	WriteRule(fp, 1, 80);
	WriteRule(fp, 2, 443);
	ASSERT_EQ(write(to_b[1], "g", 1), 1);
	/* B's open waits while A's sequence is open */
	EXPECT_EQ(ReadByte(from_b[0], 400), 0) << "B opened while A's sequence was open";
	EXPECT_EQ(ReadFile(Tc("eth0.conf")), Section(1, 80));
	EXPECT_EQ(QOVAFwTcRuleClose(Dir(), fp, "eth0"), 0);
	EXPECT_EQ(ReadByte(from_b[0], 10000), 'o');
	int status = 0;
	ASSERT_EQ(waitpid(b, &status, 0), b);
	EXPECT_TRUE(WIFEXITED(status)) << status;
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(ReadFile(Tc("eth0.conf")), Section(1, 80) + Section(2, 443) + Section(10, 1010));
	EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"eth0.conf"});
}

/* Two sequences of one process nest: each close installs its own stream, whole. */
TEST_F(StoreLockTest, InterleavedSequencesOfOneProcessEachInstallTheirOwn)
{
	FILE *a = QOVAFwTcRuleOpen(Dir(), "eth0");
	FILE *b = QOVAFwTcRuleOpen(Dir(), "eth0");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	WriteRule(a, 1, 80);
	WriteRule(b, 7, 7000);
	WriteRule(a, 2, 443);
	WriteRule(a, 3, 22);
	EXPECT_EQ(QOVAFwTcRuleClose(Dir(), a, "eth0"), 0);
	EXPECT_EQ(ReadFile(Tc("eth0.conf")), Section(1, 80) + Section(2, 443) + Section(3, 22));
	EXPECT_EQ(QOVAFwTcRuleClose(Dir(), b, "eth0"), 0);
	EXPECT_EQ(ReadFile(Tc("eth0.conf")), Section(7, 7000));
	EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"eth0.conf"});
}

/* A wait runs out, and the message names the holder. */
TEST_F(StoreLockTest, AWaitHasALimitAndNamesTheHolder)
{
	qova::StoreLock first;
	ASSERT_TRUE(first.Acquire(qova::LockMode::kShared));
	first.Release();
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t holder = fork();
	ASSERT_GE(holder, 0);
	if (holder == 0) {
		int fd = open((root_ / "/run/qovatc/rules.lock").c_str(), O_RDONLY);
		if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "h", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	ASSERT_EQ(ReadByte(ready[0], 10000), 'h');
	for (qova::LockMode mode : {qova::LockMode::kShared, qova::LockMode::kExclusive}) {
		ClearLog();
		qova::StoreLock lock;
		errno = 0;
		EXPECT_FALSE(lock.Acquire(mode, 300));
		EXPECT_EQ(errno, ETIMEDOUT);
		bool named = false;
		for (const LogEntry &e : Logged())
			named = named || (e.source == "rule_store" &&
					  e.text.find("Timed out after 0.3 s waiting for the lock " +
						      (root_ / "/run/qovatc/rules.lock") + ", held by pid " +
						      std::to_string(holder) + " (") == 0);
		EXPECT_TRUE(named) << testing::PrintToString(LoggedLines());
	}
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	qova::StoreLock after;
	EXPECT_TRUE(after.Acquire(qova::LockMode::kExclusive, 1000));
}

/*
 * Another user can open neither the lock nor wait on it: while root holds
 * it, that user's read goes on unlocked and at once, and its write is refused.
 */
TEST_F(StoreLockTest, AnotherUserCanNeitherHoldNorWait)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run a second user";
	{
		qova::StoreLock made;
		ASSERT_TRUE(made.Acquire(qova::LockMode::kShared));
	}
	/* every directory on the way open to others: only the lock's own mode keeps them out */
	for (std::string p = root_ / "/etc/tc"; p.size() >= root_.path().size(); p = p.substr(0, p.rfind('/')))
		chmod(p.c_str(), 0755);
	chmod((root_ / "/run").c_str(), 0755);
	struct stat st{};
	ASSERT_EQ(stat((root_ / "/run/qovatc/rules.lock").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	int go[2], done[2];
	ASSERT_EQ(pipe(go), 0);
	ASSERT_EQ(pipe(done), 0);
	pid_t user = fork();
	ASSERT_GE(user, 0);
	if (user == 0) {
		if (setgid(65534) != 0 || setuid(65534) != 0)
			_exit(2);
		if (ReadByte(go[0], 10000) != 'g')
			_exit(3);
		alarm(20);
		int fd = open((root_ / "/run/qovatc/rules.lock").c_str(), O_RDONLY);
		char r = fd < 0 && errno == EACCES ? 'a' : 'x';
		QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
		char rd = QOVAFwTcRuleGetByAdapter(Dir(), "eth0", &set) == 1 ? 'r' : 'x';
		QOVAFwTcRulesFreeByAdapter(set);
		char w = QOVAFwTcRuleOpen(Dir(), "eth0") == nullptr ? 'w' : 'x';
		char out[3] = {r, rd, w};
		_exit(write(done[1], out, 3) == 3 ? 0 : 4);
	}
	qova::StoreLock held;
	ASSERT_TRUE(held.Acquire(qova::LockMode::kExclusive));
	ASSERT_EQ(write(go[1], "g", 1), 1);
	std::string got;
	for (int i = 0; i < 3; i++)
		got += ReadByte(done[0], 5000);
	int status = 0;
	waitpid(user, &status, 0);
	EXPECT_EQ(got, "arw") << "a: could not open the lock, r: read at once, w: write refused";
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

/*
 * What another user could plant in a rule directory is not read, copied or
 * waited on: a FIFO or a link as a rule file, and a directory others may
 * change at all, when root runs.
 */
TEST_F(StoreLockTest, PlantedFilesAndOpenDirectoriesAreRefused)
{
	TempDir outside;
	WriteFile(outside / "secret", "root:x:0:0\n", 04755);
	const std::string refused = "Refused to read " + Tc("eth2.conf") + ": not a regular file";
	const struct {
		const char *what;
		std::function<void()> plant;
		std::string message;
		const char *source;
	} cases[] = {
		{"a FIFO", [&] { ASSERT_EQ(mkfifo(Tc("eth2.conf").c_str(), 0644), 0); }, refused,
		 "firewall_tc_rule_get_by_adapter"},
		{"a link to a file of the system",
		 [&] { ASSERT_EQ(symlink((outside / "secret").c_str(), Tc("eth2.conf").c_str()), 0); }, refused,
		 "firewall_tc_rule_get_by_adapter"},
		{"a directory others may write",
		 [&] {
			 WriteFile(Tc("eth2.conf"), Section(1, 80));
			 ASSERT_EQ(chmod(Dir(), 0777), 0);
		 },
		 "Refused the rule directory " + dir_ + ": others than root may change it (owner 0, mode 0777)",
		 "rule_store"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (geteuid() != 0 && std::string(c.what).find("directory") != std::string::npos)
			continue;
		unlink(Tc("eth2.conf").c_str());
		unlink(Tc("eth1.conf").c_str());
		chmod(Dir(), 0755);
		c.plant();
		ClearLog();
		QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
		EXPECT_EQ(QOVAFwTcRuleGetByAdapter(Dir(), "eth2", &set), -1);
		EXPECT_TRUE(WasLogged(c.source, c.message)) << testing::PrintToString(LoggedLines());
		/* the move neither copies it nor follows it */
		EXPECT_EQ(QOVAFwChangeTcInterface("eth2", "eth1"), -1);
		EXPECT_FALSE(FileExists(Tc("eth1.conf")));
		EXPECT_EQ(ReadFile(outside / "secret"), "root:x:0:0\n");
		chmod(Dir(), 0755);
	}
}

} // namespace
} // namespace qova::test
