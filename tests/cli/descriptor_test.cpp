/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Programs the tool starts get stdin, stdout and stderr and nothing else:
 * every descriptor the tool opens is close-on-exec.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "cli_support.h"

namespace {

using namespace qova::test;

/* Descriptors of this process that a child would inherit. */
std::set<int> Inheritable()
{
	std::set<int> fds;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return fds;
	while (dirent *e = readdir(d)) {
		int fd = atoi(e->d_name);
		if (e->d_name[0] != '.' && fd != dirfd(d) && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
			fds.insert(fd);
	}
	closedir(d);
	return fds;
}

TEST(CliDescriptors, ProgramsTheToolStartsInheritOnlyTheStandardThree)
{
	CliSystem sys;
	ASSERT_EQ(sys.Run({"add", "eth0", "--ports", "80:dest", "--max", "100"}).status, 0);
	TempDir bin;
	std::string seen = bin / "fds";
	/* the shell's own script descriptor is close-on-exec, so ls sees what it got */
	WriteFile(bin / "diff", "#!/bin/sh\nls /proc/self/fd > '" + seen + "'\nexit 0\n", 0755);
	ASSERT_EQ(chmod((bin / "diff").c_str(), 0755), 0);
	CliResult r = sys.Run({"diff"}, {{"PATH", bin.path() + ":/usr/bin:/bin"}});
	ASSERT_EQ(r.status, 0) << r.err;
	/*
	 * 0, 1, 2, the directory ls reads to list them, and what the tool got
	 * from whoever runs this test
	 */
	std::set<int> want = Inheritable();
	want.insert({0, 1, 2});
	int dirFd = 3;
	while (want.count(dirFd))
		dirFd++;
	want.insert(dirFd);
	std::set<int> got;
	std::istringstream in(ReadFile(seen));
	for (int fd; in >> fd;)
		got.insert(fd);
	EXPECT_EQ(got, want);
}

} // namespace

namespace {

using namespace qova::test;

/* A process id that no process has now. */
pid_t DeadPid()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	int status;
	waitpid(pid, &status, 0);
	return pid;
}

TEST(CliTemporaries, WorkDirectoriesOfDeadRunsAreSweptAndNothingIsFollowed)
{
	CliSystem sys;
	ASSERT_EQ(sys.Run({"add", "eth0", "--ports", "80:dest", "--max", "100"}).status, 0);
	TempDir tmp, elsewhere;
	const std::string dead = "qovatc." + std::to_string(DeadPid()) + ".AbCdEf";
	const std::string alive = "qovatc." + std::to_string(getpid()) + ".GhIjKl";
	const std::string link = "qovatc." + std::to_string(DeadPid()) + ".MnOpQr";
	WriteFile(tmp / dead + "/tc_rules.dump", "left by a crash\n");
	WriteFile(tmp / alive + "/tc_rules.dump", "a run still going\n");
	WriteFile(elsewhere / "keep", "not ours to remove\n");
	ASSERT_EQ(symlink(elsewhere.path().c_str(), (tmp / link).c_str()), 0);

	CliResult r = sys.Run({"diff"}, {{"TMPDIR", tmp.path()}});
	ASSERT_EQ(r.status, 0) << r.err;
	/* the dead run's directory is gone, the live one and the link stay, ours is cleaned */
	EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{alive, link}));
	EXPECT_EQ(ReadFile(tmp / alive + "/tc_rules.dump"), "a run still going\n");
	EXPECT_EQ(ReadFile(elsewhere / "keep"), "not ours to remove\n");
}

} // namespace
