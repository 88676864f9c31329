/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What environment the control script gets: the caller's own, except in a
 * set-id process, where it gets a fixed PATH and nothing the caller chose,
 * and, when the process runs as root, root's ids also as its real ids.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "internal/control.h"
#include "support/fs.h"

namespace {

using namespace qova::test;

class ControlEnvironment : public ::testing::Test {
protected:
	void SetUp() override
	{
		out_ = dir_ / "env";
		// The output path is part of the script text and env is called by its full path, so
		// recording depends on no variable under test.
		root_.Write("/usr/qova/bin/qovatc_common",
			    "#!/bin/sh\n/usr/bin/env > '" + out_ + "'\n");
		ASSERT_EQ(chmod((root_ / "/usr/qova/bin/qovatc_common").c_str(), 0755), 0);
	}

	std::vector<std::string> Environment() const
	{
		std::vector<std::string> vars;
		std::istringstream in(ReadFile(out_));
		for (std::string line; std::getline(in, line);)
			vars.push_back(line);
		return vars;
	}

	TempDir dir_;
	FakeRoot root_;
	std::string out_;
};

bool Has(const std::vector<std::string> &vars, const std::string &prefix)
{
	// rfind from position 0 matches only at the start: "PATH=/tmp/evil-bin" finds
	// "PATH=/tmp/evil-bin:/usr/bin:/bin" but not "OLDPATH=/tmp/evil-bin".
	for (const std::string &v : vars)
		if (v.rfind(prefix, 0) == 0)
			return true;
	return false;
}

TEST_F(ControlEnvironment, SetIdCallersHandOnNothingOfTheirs)
{
	ScopedEnv bin("QOVATC_BIN", "/tmp/evil");
	ScopedEnv tc("QOVATC_TC", "/tmp/evil-tc");
	ScopedEnv path("PATH", "/tmp/evil-bin:/usr/bin:/bin");
	ScopedEnv other("SOME_CALLER_VARIABLE", "1");
	struct Case {
		bool setId;
		bool callersOwn;
	};
	// With the set-id case first, the second run also shows that the caller's variables still
	// reach an ordinary script afterwards.
	for (Case c : {Case{true, false}, Case{false, true}}) {
		SCOPED_TRACE(c.setId);
		ASSERT_EQ(qova::RunControlScript("stop", nullptr, c.setId), 0);
		std::vector<std::string> vars = Environment();
		EXPECT_EQ(Has(vars, "QOVATC_ROOT="), c.callersOwn);
		EXPECT_EQ(Has(vars, "QOVATC_BIN=/tmp/evil"), c.callersOwn);
		EXPECT_EQ(Has(vars, "QOVATC_TC="), c.callersOwn);
		EXPECT_EQ(Has(vars, "SOME_CALLER_VARIABLE="), c.callersOwn);
		EXPECT_EQ(Has(vars, "PATH=/tmp/evil-bin"), c.callersOwn);
		if (c.setId) {
			EXPECT_TRUE(Has(vars, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
		}
		/* the caller's environment is its own again */
		EXPECT_STREQ(getenv("QOVATC_BIN"), "/tmp/evil");
		EXPECT_STREQ(getenv("SOME_CALLER_VARIABLE"), "1");
	}
}

/*
 * A set-uid-root program started by another user: real ids 65534, effective
 * 0. sh (dash here) would drop to the real ids and apply nothing; the script
 * runs as root in full, and the caller has its own real ids back afterwards.
 */
TEST_F(ControlEnvironment, SetUidRootCallersRunTheScriptAsRoot)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can take the ids of a set-uid-root program started by a user";
	root_.Write("/usr/qova/bin/qovatc_common",
		    "#!/bin/sh\n{ id -ru; id -u; id -rg; id -g; } > '" + out_ + "'\n");
	ASSERT_EQ(chmod((root_ / "/usr/qova/bin/qovatc_common").c_str(), 0755), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0)
			_exit(10);
		int code = qova::RunControlScript("force-reload", "/etc/tc", true) == 0 ? 0 : 1;
		uid_t ruid = 0, euid = 0, suid = 0;
		gid_t rgid = 0, egid = 0, sgid = 0;
		getresuid(&ruid, &euid, &suid);
		getresgid(&rgid, &egid, &sgid);
		if (ruid != 65534 || euid != 0 || suid != 0)
			code |= 2;
		if (rgid != 65534 || egid != 0 || sgid != 0)
			code |= 4;
		_exit(code);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_NE(WEXITSTATUS(status), 10) << "could not take the ids of a set-uid program";
	EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the script failed";
	EXPECT_EQ(WEXITSTATUS(status) & 6, 0) << "the caller's ids are not its own again";
	EXPECT_EQ(ReadFile(out_), "0\n0\n0\n0\n");
}

} // namespace
