/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What environment the control script gets: the caller's own, except in a
 * set-id process, where it gets a fixed PATH and nothing the caller chose.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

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

} // namespace
