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

/*
 * The reading commands compile in memory: with no temporary directory to
 * be had (TMPDIR names a plain file) they work as ever, and leave it alone.
 */
TEST(CliTemporaries, ReadingCommandsNeedNoTemporaryFiles)
{
	CliSystem sys;
	ASSERT_EQ(sys.Run({"add", "eth0", "--ports", "80:dest", "--max", "100"}).status, 0);
	TempDir tmp;
	const std::string file = tmp / "not-a-directory";
	WriteFile(file, "kept\n");
	CliResult check = sys.Run({"check"}, {{"TMPDIR", file}});
	EXPECT_EQ(check.status, 0) << check.err;
	EXPECT_NE(check.out.find("class 11:101"), std::string::npos) << check.out;
	CliResult diff = sys.Run({"diff", "--exit-code"}, {{"TMPDIR", file}});
	/* nothing is applied: every new file is a change */
	EXPECT_EQ(diff.status, 1) << diff.err;
	EXPECT_NE(diff.out.find("+++ new/tc_rules.dump"), std::string::npos) << diff.out;
	EXPECT_EQ(ReadFile(file), "kept\n");
	EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"not-a-directory"}));
}

} // namespace
