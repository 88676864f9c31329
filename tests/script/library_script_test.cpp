/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library's control commands through the real control script and the
 * real CLI, with stub tc, ip, iptables loaders and readers and logger: what
 * the library reports for each outcome of a reload, and what the is-running
 * test reads afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "qovatc.h"
#include "support/fs.h"
#include "support/rule_text.h"
#include "support/shell.h"

namespace {

using qova::test::FakeRoot;
using qova::test::ReadFile;
using qova::test::ScopedEnv;
using qova::test::TempDir;
using qova::test::WriteFile;

std::string Rule(int id, int minrate, int maxrate)
{
	return qova::test::Section(id, "SELF:" + std::to_string(8000 + id) + ":dest", 1, 1, minrate,
				   maxrate, "all", 0);
}

class LibraryScript : public ::testing::Test {
protected:
	void SetUp() override
	{
		WriteFile(root / "/usr/qova/bin/qovatc_common",
			  ReadFile(QOVATC_SOURCE_DIR "/scripts/qovatc_common"), 0755);
		root.Write("/etc/qova/network.conf", "[eth0]\n\tup=yes\n");
		root.Write("/etc/qova/services.conf", "[ssh]\n\tprotocol=1\n\tports=22\n");
		root.Write("/etc/qovainfo.conf", "support_net_topology=\"no\"\n");
		root.Write("/etc.defaults/qovainfo.conf", "support_wireless=\"no\"\n");
		const std::string stub = ReadFile(QOVATC_SCRIPT_TEST_DIR "/stub");
		for (const char *tool : {"tc", "ip", "iptables-restore", "ip6tables-restore",
					 "iptables-save", "ip6tables-save", "logger"})
			WriteFile(tools / tool, stub, 0755);
		WriteFile(tools / "log", "");
		WriteFile(tools / "syslog", "");
	}

	void Rules(const std::string &text) { root.Write("/etc/tc/eth0.conf", text); }

	FakeRoot root;
	TempDir tools;
	ScopedEnv bin{"QOVATC_BIN", QOVATC_CLI};
	ScopedEnv tc{"QOVATC_TC", (tools / "tc").c_str()};
	ScopedEnv ipt{"QOVATC_IPTABLES_RESTORE", (tools / "iptables-restore").c_str()};
	ScopedEnv ip6t{"QOVATC_IP6TABLES_RESTORE", (tools / "ip6tables-restore").c_str()};
	ScopedEnv ip{"QOVATC_IP", (tools / "ip").c_str()};
	ScopedEnv iptsave{"QOVATC_IPTABLES_SAVE", (tools / "iptables-save").c_str()};
	ScopedEnv ip6tsave{"QOVATC_IP6TABLES_SAVE", (tools / "ip6tables-save").c_str()};
	ScopedEnv logger{"QOVATC_LOGGER", (tools / "logger").c_str()};
	ScopedEnv syslog{"STUB_SYSLOG", (tools / "syslog").c_str()};
	ScopedEnv log{"STUB_LOG", (tools / "log").c_str()};
	ScopedEnv dir{"STUB_DIR", tools.path().c_str()};
};

struct ReloadCase {
	const char *name;
	std::string rules;
	int result;
	int running;
	bool applied; /* a configuration applied, possibly empty or in part */
	const char *links = "eth0";   /* the devices the kernel has */
	const char *refuse_v4 = "";   /* text that makes iptables-restore refuse */
	const char *syslog = "";      /* a line the control script logs */
};

void PrintTo(const ReloadCase &c, std::ostream *os)
{
	*os << c.name;
}

class LibraryReload : public LibraryScript,
		      public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(LibraryReload, ResultAndOutputs)
{
	const ReloadCase &c = GetParam();
	ScopedEnv links{"STUB_LINKS", c.links};
	ScopedEnv refuse{"STUB_FAIL_IPTABLES_RESTORE", c.refuse_v4};
	Rules(c.rules);
	EXPECT_EQ(QOVAFwTcRuleHup(), c.result);
	EXPECT_EQ(QOVAFwTcIsRun(), c.running);
	EXPECT_EQ(root.Exists("/run/qovatc/applied"), c.applied);
	EXPECT_NE(ReadFile(tools / "syslog").find(c.syslog), std::string::npos)
		<< ReadFile(tools / "syslog");
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LibraryReload,
	::testing::Values(
		ReloadCase{"Applied", Rule(1, 100, 1000) + Rule(2, 50, 0), 0, 1, true},
		/* 3000000 + 2000000 > 4294967 */
		ReloadCase{"SumOverLimit", Rule(1, 1, 3000000) + Rule(2, 1, 2000000), -2, 0, false},
		/* two unlimited classes share 1294967: 647483 each, less than 3000000 */
		ReloadCase{"MaxOverShare", Rule(1, 1, 3000000) + Rule(2, 1, 0) + Rule(3, 1, 0), -3,
			   0, false},
		ReloadCase{"NoRules", "", 0, 0, true},
		/* the platform says eth0 is up, the kernel has no such device */
		ReloadCase{"DeviceMissing", Rule(1, 100, 1000), -1, 1, true, "eth1",  "",
			   "-t qovatc -p daemon.warning -- force-reload /etc/tc: skipped eth0 (not present)\n"},
		ReloadCase{"DeviceDown", Rule(1, 100, 1000), -1, 1, true, "eth0:down", "",
			   "skipped eth0 (down)"},
		/* the first apply fails: nothing was applied before, nothing is now */
		ReloadCase{"MarksRefused", Rule(1, 100, 1000), -1, 0, false, "eth0", "MARK",
			   "-t qovatc -p daemon.err -- force-reload /etc/tc: failed: none applied before, "
			   "so traffic control is cleared\n"}),
	[](const ::testing::TestParamInfo<ReloadCase> &info) { return info.param.name; });

/* A refused reload leaves what was applied before in place. */
TEST_F(LibraryScript, RefusedReloadKeepsTheAppliedConfiguration)
{
	Rules(Rule(1, 100, 1000));
	ASSERT_EQ(QOVAFwTcRuleHup(), 0);
	const std::string before = root.Read("/etc/tc_cmd.sh");
	Rules(Rule(1, 1, 3000000) + Rule(2, 1, 2000000));
	EXPECT_EQ(QOVAFwTcRuleReload((root / "/etc/tc").c_str()), -2);
	EXPECT_EQ(root.Read("/etc/tc_cmd.sh"), before);
	EXPECT_EQ(QOVAFwTcIsRun(), 1);
}

/* A device that comes up later is applied on its own. */
TEST_F(LibraryScript, DeviceAppliedWhenItAppears)
{
	Rules(Rule(1, 100, 1000));
	{
		ScopedEnv links{"STUB_LINKS", ""};
		EXPECT_EQ(QOVAFwTcRuleHup(), -1);
	}
	EXPECT_EQ(root.Read("/run/qovatc/applied/state"), "eth0 skipped not present\n");
	ScopedEnv links{"STUB_LINKS", "eth0"};
	auto [status, out] = qova::test::RunShell("sh '" + root / "/usr/qova/bin/qovatc_common" +
						  "' apply eth0 2>&1");
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(root.Read("/run/qovatc/applied/state"), "eth0 applied\n");
}

/* Restart applies /etc/tc; the reset's stop leaves nothing running. */
TEST_F(LibraryScript, RestartThenResetStops)
{
	Rules(Rule(1, 100, 1000));
	EXPECT_EQ(QOVAFwTcRestart(nullptr), 0);
	EXPECT_EQ(QOVAFwTcIsRun(), 1);
	EXPECT_NE(root.Read("/etc/tc_cmd.sh").find("classid 11:101 htb rate 100kbps ceil 1000kbps"),
		  std::string::npos);
	QOVAFwTcReset();
	EXPECT_EQ(QOVAFwTcIsRun(), 0);
	EXPECT_FALSE(root.Exists("/run/qovatc/applied"));
}

} // namespace
