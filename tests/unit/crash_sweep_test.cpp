/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The crash sweep: the writer's close, the change of adapter and the dump,
 * each run in a child that is killed (SIGKILL) at its k-th file-changing
 * call, for k = 1, 2, ... until a run gets through. After every kill each
 * target holds its old or its new content, never a part or a mix; what the
 * kill left is only the call's own fixed-name temporaries; and the same call
 * run again completes and leaves nothing else behind.
 *
 * The calls are counted here: this executable defines the stdio output
 * functions, write, fsync, fdatasync, rename and unlink, so the library's
 * calls land here first. Only calls on files under the fake root count;
 * a buffered stream reaches the disk inside one of the stdio calls counted.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dump_support.h"
#include "qovatc.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

namespace {

/* Armed in the child only: the call to die at, the calls seen, the root. */
int g_killAt = 0;
int g_seen = 0;
int g_report = -1;
char g_root[4096] = "";

bool UnderRoot(const char *path)
{
	size_t n = strlen(g_root);
	return path && n && strncmp(path, g_root, n) == 0 && (path[n] == '/' || !path[n]);
}

bool FdUnderRoot(int fd)
{
	char link[64], target[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t len = readlink(link, target, sizeof target - 1);
	if (len <= 0)
		return false;
	target[len] = '\0';
	return UnderRoot(target);
}

bool StreamUnderRoot(FILE *fp)
{
	return fp && __fwritable(fp) && FdUnderRoot(fileno(fp));
}

/* Dies here when this is the call to die at, telling the parent its kind. */
void Point(bool counts, const char *kind)
{
	if (!g_killAt || !counts || ++g_seen != g_killAt)
		return;
	using Write = ssize_t (*)(int, const void *, size_t);
	static Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
	real(g_report, kind, strlen(kind));
	kill(getpid(), SIGKILL);
}

template <class F> F Real(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t write(int fd, const void *buf, size_t n)
{
	static auto real = Real<ssize_t (*)(int, const void *, size_t)>("write");
	Point(g_killAt && FdUnderRoot(fd), "write");
	return real(fd, buf, n);
}

int fsync(int fd)
{
	static auto real = Real<int (*)(int)>("fsync");
	Point(g_killAt && FdUnderRoot(fd), "fsync");
	return real(fd);
}

int fdatasync(int fd)
{
	static auto real = Real<int (*)(int)>("fdatasync");
	Point(g_killAt && FdUnderRoot(fd), "fsync");
	return real(fd);
}

int rename(const char *from, const char *to)
{
	static auto real = Real<int (*)(const char *, const char *)>("rename");
	Point(UnderRoot(from) || UnderRoot(to), "rename");
	return real(from, to);
}

int unlink(const char *path)
{
	static auto real = Real<int (*)(const char *)>("unlink");
	Point(UnderRoot(path), "unlink");
	return real(path);
}

size_t fwrite(const void *p, size_t size, size_t n, FILE *fp)
{
	static auto real = Real<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
	Point(g_killAt && StreamUnderRoot(fp), "write");
	return real(p, size, n, fp);
}

int fputs(const char *s, FILE *fp)
{
	static auto real = Real<int (*)(const char *, FILE *)>("fputs");
	Point(g_killAt && StreamUnderRoot(fp), "write");
	return real(s, fp);
}

int fputc(int c, FILE *fp)
{
	static auto real = Real<int (*)(int, FILE *)>("fputc");
	Point(g_killAt && StreamUnderRoot(fp), "write");
	return real(c, fp);
}

int putc(int c, FILE *fp)
{
	static auto real = Real<int (*)(int, FILE *)>("putc");
	Point(g_killAt && StreamUnderRoot(fp), "write");
	return real(c, fp);
}

int vfprintf(FILE *fp, const char *fmt, va_list ap)
{
	static auto real = Real<int (*)(FILE *, const char *, va_list)>("vfprintf");
	Point(g_killAt && StreamUnderRoot(fp), "write");
	return real(fp, fmt, ap);
}

int fprintf(FILE *fp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vfprintf(fp, fmt, ap);
	va_end(ap);
	return r;
}

int __vfprintf_chk(FILE *fp, int flag, const char *fmt, va_list ap)
{
	static auto real = Real<int (*)(FILE *, int, const char *, va_list)>("__vfprintf_chk");
	Point(g_killAt && StreamUnderRoot(fp), "write");
	return real(fp, flag, fmt, ap);
}

int __fprintf_chk(FILE *fp, int flag, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = __vfprintf_chk(fp, flag, fmt, ap);
	va_end(ap);
	return r;
}

int fflush(FILE *fp)
{
	static auto real = Real<int (*)(FILE *)>("fflush");
	Point(g_killAt && StreamUnderRoot(fp), "write");
	return real(fp);
}

int fclose(FILE *fp)
{
	static auto real = Real<int (*)(FILE *)>("fclose");
	Point(g_killAt && StreamUnderRoot(fp), "write");
	return real(fp);
}

} // extern "C"

namespace {

using namespace qova::test;
using Files = std::map<std::string, std::string>;

/* Every regular file under dir, by path relative to root. */
Files Tree(const std::string &root, const std::string &dir)
{
	Files out;
	for (const std::string &name : ListDir(root + dir)) {
		std::string rel = dir + "/" + name;
		if (std::filesystem::is_directory(root + rel))
			continue;
		out[rel] = ReadFile(root + rel);
	}
	return out;
}

struct Outcome {
	bool killed;
	std::string kind; /* of the call it died at */
};

/* body in a child armed to die at its k-th counted call (0: never). */
Outcome InChild(const std::string &root, int k, const std::function<void()> &body)
{
	int pipefd[2];
	EXPECT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		g_report = pipefd[1];
		snprintf(g_root, sizeof g_root, "%s", root.c_str());
		g_seen = 0;
		g_killAt = k;
		body();
		_exit(0);
	}
	close(pipefd[1]);
	char kind[32] = "";
	ssize_t n = read(pipefd[0], kind, sizeof kind - 1);
	kind[n > 0 ? n : 0] = '\0';
	close(pipefd[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
	EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
	return Outcome{killed, kind};
}

struct Operation {
	const char *name;
	std::function<void(const FakeRoot &)> prepare;
	std::function<void()> run;
	std::vector<std::string> dirs;        /* where targets and temporaries live */
	std::set<std::string> temporaries;    /* what a kill may leave */
	/* the states a kill may leave the targets in, besides old and new */
	std::function<bool(const Files &before, const Files &after, const Files &now)> consistent;
};

Files Snap(const FakeRoot &root, const std::vector<std::string> &dirs)
{
	Files all;
	for (const std::string &d : dirs)
		for (auto &[k, v] : Tree(root.path(), d))
			all[k] = v;
	return all;
}

/* Each target old or new, on its own. */
bool EachOldOrNew(const Files &before, const Files &after, const Files &now)
{
	std::set<std::string> targets;
	for (const auto &[k, v] : before)
		targets.insert(k);
	for (const auto &[k, v] : after)
		targets.insert(k);
	for (const std::string &t : targets) {
		auto b = before.find(t), a = after.find(t), n = now.find(t);
		bool asBefore = b == before.end() ? n == now.end() : n != now.end() && n->second == b->second;
		bool asAfter = a == after.end() ? n == now.end() : n != now.end() && n->second == a->second;
		if (!asBefore && !asAfter)
			return false;
	}
	return true;
}

std::string Rules(int first, int count, const char *ports)
{
	std::string text;
	for (int i = 0; i < count; i++)
		text += Rule(first + i, ports, 1, 0);
	return text;
}

void WriteRules(const std::string &dir, int first, int count, const char *ports)
{
	FILE *fp = QOVAFwTcRuleOpen(dir.c_str(), "eth0");
	if (!fp)
		return;
	for (int i = 0; i < count; i++) {
		QOVA_FW_RULES *r = nullptr;
		if (QOVAFwTcBufRuleInit(&r) != 0)
			return;
		r->id = first + i;
		free(r->ports);
		r->ports = strdup(ports);
		r->enabled = 1;
		r->protocol = 3;
		r->maxrate = 100 + i;
		QOVAFwTcRuleWrite(fp, r);
		QOVAFwTcBufRulesFree(r);
	}
	QOVAFwTcRuleClose(dir.c_str(), fp, "eth0");
}

/* Long enough that a rule file outgrows one stdio buffer: the disk sees it in parts. */
const char kPorts[] = "SELF:1000,1001,1002,1003,1004,1005,1006,1007,1008,1009,1010,1011,1012,"
		      "1013,1014,1015,1016,1017,1018,1019,1020,1021,1022,1023,1024:dest";

class CrashSweep : public ::testing::Test {};

TEST_F(CrashSweep, EveryTargetOldOrNewAfterAKillAtAnyCall)
{
	FakeRoot root;
	const std::string tc = root / "/etc/tc";
	const std::string etc = root / "/etc";
	QOVA_FW_TC_DUMP_PATHS paths = DumpPaths(root / "/etc/out");

	const Operation ops[] = {
		{"the writer's open, writes and close",
		 [](const FakeRoot &r) { r.Write("/etc/tc/eth0.conf", Rules(1, 3, "SELF:22:dest")); },
		 [tc] { WriteRules(tc, 10, 24, kPorts); },
		 {"/etc/tc"},
		 {"/etc/tc/eth0.conf.tmp"},
		 EachOldOrNew},
		{"the change of adapter",
		 [](const FakeRoot &r) {
			 r.Write("/etc/tc/eth0.conf", Rules(1, 20, kPorts));
			 r.Write("/etc/tc/eth1.conf", Rules(5, 2, "ALL"));
		 },
		 [] { QOVAFwChangeTcInterface("eth0", "eth1"); },
		 {"/etc/tc"},
		 {"/etc/tc/eth1.conf.move"},
		 /* eth1 has its old rules or eth0's, and eth0's rules are somewhere */
		 [](const Files &before, const Files &after, const Files &now) {
			 if (!EachOldOrNew(before, after, now))
				 return false;
			 bool moved = now.count("/etc/tc/eth1.conf") &&
				      now.at("/etc/tc/eth1.conf") == before.at("/etc/tc/eth0.conf");
			 return moved || now.count("/etc/tc/eth0.conf");
		 }},
		{"the dump",
		 [paths](const FakeRoot &r) {
			 InstallFixture(r, "worked_example");
			 r.Write("/etc/tc/eth0.conf", Rules(1, 12, kPorts));
			 for (const char *f : {paths.rules_path, paths.rules6_path, paths.cmd_path})
				 WriteFile(f, "old\n");
			 WriteFile(std::string(paths.cmd_path) + ".reset", "old\n");
		 },
		 [tc, paths] { QOVAFwTcRulesDump(tc.c_str(), &paths); },
		 {"/etc/out"},
		 {"/etc/out/tc_rules.dump.tmp", "/etc/out/tc_6_rules.dump.tmp", "/etc/out/tc_cmd.sh.tmp",
		  "/etc/out/tc_cmd.sh.reset.tmp"},
		 EachOldOrNew},
	};

	int total = 0;
	for (const Operation &op : ops) {
		SCOPED_TRACE(op.name);
		/* what the call leaves when it runs through */
		std::filesystem::remove_all(root / "/etc");
		op.prepare(root);
		const Files before = Snap(root, op.dirs);
		ASSERT_FALSE(InChild(root.path(), 0, op.run).killed);
		const Files after = Snap(root, op.dirs);
		ASSERT_NE(before, after);

		std::map<std::string, int> kinds;
		int k = 1;
		for (;; k++) {
			ASSERT_LT(k, 2000) << "no end to the calls";
			std::filesystem::remove_all(root / "/etc");
			op.prepare(root);
			Outcome r = InChild(root.path(), k, op.run);
			if (!r.killed)
				break;
			kinds[r.kind]++;
			Files now = Snap(root, op.dirs);
			Files targets, left;
			for (auto &[path, text] : now)
				(op.temporaries.count(path) ? left : targets)[path] = text;
			EXPECT_TRUE(op.consistent(before, after, targets))
				<< "killed at call " << k << " (" << r.kind << ")";
			/* the next run goes through and leaves nothing behind */
			ASSERT_FALSE(InChild(root.path(), 0, op.run).killed);
			Files again = Snap(root, op.dirs);
			EXPECT_EQ(again, after) << "killed at call " << k << " (" << r.kind << ")";
		}
		std::string figures;
		for (auto &[kind, n] : kinds)
			figures += " " + kind + "=" + std::to_string(n);
		printf("[ sweep    ] %s: %d kill points:%s\n", op.name, k - 1, figures.c_str());
		EXPECT_GT(kinds["rename"], 0);
		EXPECT_GT(kinds["fsync"], 0);
		EXPECT_GT(kinds["write"], 0);
		total += k - 1;
	}
	printf("[ sweep    ] %d kill points in all\n", total);
}

} // namespace
