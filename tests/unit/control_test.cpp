/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Control script commands against a stand-in script under a fake root: the
 * exact argument vectors and the reading of every kind of exit status.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "internal/control.h"
#include "platform/qovacore.h"
#include "qovatc.h"
#include "support/control_script.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

namespace {

using qova::test::WasLogged;

constexpr char kRestart[] = "firewall_tc_restart";
constexpr char kReload[] = "firewall_tc_rules_reload";

class Control : public qova::test::ControlScriptTest {};

enum class Script { kExits, kNotExecutable, kMissing };

struct StatusCase {
	const char *name;
	Script script;
	int status;
	int restart;  /* result of restart */
	int reload;   /* result of reload and of hup */
};

class ControlStatus : public Control,
		      public ::testing::WithParamInterface<StatusCase> {};

/* The control script exits 0 only when it did what it was asked. */
const StatusCase kStatusCases[] = {
	{"exit0", Script::kExits, 0, 0, 0},
	{"exit1", Script::kExits, 1, -1, -1},
	{"exit3", Script::kExits, 3, -1, -1},   /* applying failed, previous back */
	{"exit4", Script::kExits, 4, -1, -1},   /* applying failed, state unknown */
	{"exit5", Script::kExits, 5, -1, -1},   /* partly applied */
	{"exit252", Script::kExits, 252, -1, -1},
	{"exit253", Script::kExits, 253, -1, -3},
	{"exit254", Script::kExits, 254, -1, -2},
	{"exit255", Script::kExits, 255, -1, -1},
	{"notExecutable", Script::kNotExecutable, 0, -1, -1},
	{"missing", Script::kMissing, 0, -1, -1},
};

TEST_P(ControlStatus, RestartReloadAndHupReadTheExitStatus)
{
	const StatusCase &c = GetParam();
	if (c.script != Script::kMissing)
		InstallScript(c.status, c.script == Script::kExits);
	/* what a run records: argc and the words after the program */
	auto ran = [&](const std::string &words) {
		return c.script == Script::kExits ? words : std::string();
	};
	auto failure = [](const char *verb, const char *arg, int ret) {
		return std::string("Failed to do command '/usr/qova/bin/qovatc_common ") +
		       verb + " " + arg + "'. ret=" + std::to_string(ret);
	};

	EXPECT_EQ(QOVAFwTcRestart("eth0"), c.restart);
	EXPECT_EQ(TakeArgs(), ran("2\nrestart\neth0\n"));
	EXPECT_EQ(WasLogged(kRestart, failure("restart", "eth0", -1)), c.restart != 0);

	EXPECT_EQ(QOVAFwTcRestart(nullptr), c.restart);
	EXPECT_EQ(TakeArgs(), ran("1\nrestart\n"));
	EXPECT_EQ(WasLogged(kRestart, failure("restart", "NULL", -1)), c.restart != 0);

	EXPECT_EQ(QOVAFwTcRuleReload("/var/rules dir"), c.reload);
	EXPECT_EQ(TakeArgs(), ran("2\nforce-reload\n/var/rules dir\n"));
	EXPECT_EQ(WasLogged(kReload, failure("force-reload", "/var/rules dir", c.reload)),
		  c.reload != 0);

	/* the rule directory as the system names it, not resolved under the root */
	qova::test::ClearLog();
	EXPECT_EQ(QOVAFwTcRuleHup(), c.reload);
	EXPECT_EQ(TakeArgs(), ran("2\nforce-reload\n/etc/tc\n"));
	EXPECT_EQ(WasLogged(kReload, failure("force-reload", "/etc/tc", c.reload)),
		  c.reload != 0);
	EXPECT_EQ(qova::test::Logged().size(), c.reload != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ControlStatus, ::testing::ValuesIn(kStatusCases),
			 [](const auto &info) { return std::string(info.param.name); });

/* The one call behind reload, hup, restart and the tool: status, outcome and the state file read once. */
TEST_F(Control, ScriptRunGivesStatusOutcomeAndDeviceStates)
{
	InstallScript(5);
	root_.Write("/run/qovatc/applied/state",
		    "eth0 applied\nppp0  skipped\tnot present \n\nbroken\neth1 kept tc refused its lines\n");
	qova::ControlRun run = qova::ControlScriptRun("force-reload", "/etc/tc", nullptr, true);
	EXPECT_EQ(run.status, 5);
	EXPECT_EQ(run.outcome, qova::ControlOutcome::kPartly);
	EXPECT_EQ(run.ReloadResult(), -1);
	EXPECT_EQ(run.RestartResult(), -1);
	ASSERT_EQ(run.devices.size(), 3u);
	EXPECT_EQ(run.devices[0].dev, "eth0");
	EXPECT_EQ(run.devices[0].state, "applied");
	EXPECT_EQ(run.devices[0].why, "");
	EXPECT_EQ(run.devices[1].dev, "ppp0");
	EXPECT_EQ(run.devices[1].state, "skipped");
	EXPECT_EQ(run.devices[1].why, "not present");
	EXPECT_EQ(run.devices[2].why, "tc refused its lines");
	EXPECT_EQ(TakeArgs(), "2\nforce-reload\n/etc/tc\n");
	/* without asking, the state file is not read */
	EXPECT_TRUE(qova::ControlScriptRun("stop", nullptr).devices.empty());
	EXPECT_EQ(TakeArgs(), "1\nstop\n");

	const struct {
		int status;
		qova::ControlOutcome outcome;
	} table[] = {{0, qova::ControlOutcome::kDone},       {1, qova::ControlOutcome::kFailed},
		     {2, qova::ControlOutcome::kFailed},     {3, qova::ControlOutcome::kRolledBack},
		     {4, qova::ControlOutcome::kUnknown},    {5, qova::ControlOutcome::kPartly},
		     {6, qova::ControlOutcome::kFailed},     {253, qova::ControlOutcome::kOverShare},
		     {254, qova::ControlOutcome::kOverLimit}, {255, qova::ControlOutcome::kFailed},
		     {-1, qova::ControlOutcome::kNotRun},    {-2, qova::ControlOutcome::kNotRun}};
	for (const auto &c : table)
		EXPECT_EQ(qova::ControlOutcomeOf(c.status), c.outcome) << c.status;
}

TEST_F(Control, ExitStatusesRecordNoErrorCode)
{
	InstallScript(254);
	MOKUCErrSetEx(0x0B00, "earlier", 12);
	EXPECT_EQ(QOVAFwTcRestart("x"), -1);
	EXPECT_EQ(QOVAFwTcRuleReload("x"), -2);
	EXPECT_EQ(QOVAFwTcRuleHup(), -2);
	EXPECT_EQ(qova::test::Logged().size(), 3u);
	/* the code of the previous failure stays for the caller to see */
	EXPECT_EQ(MOKUCErrGet(), 0x0B00);
	EXPECT_STREQ(MOKUCErrorGetFile(), "earlier");
}

TEST_F(Control, ReloadWithoutArgumentRunsNothing)
{
	InstallScript(0);
	EXPECT_EQ(QOVAFwTcRuleReload(nullptr), -1);
	EXPECT_EQ(TakeArgs(), "");
	EXPECT_TRUE(qova::test::Logged().empty());
	EXPECT_EQ(MOKUCErrGet(), 0x0D00);
	EXPECT_STREQ(MOKUCErrorGetFile(), kReload);
}

TEST_F(Control, IsRunLooksForEachMarker)
{
	const char *markers[] = {"/etc/tc_rules.dump", "/etc/tc_6_rules.dump",
				 "/etc/tc_cmd.sh", "/etc/tc_cmd.sh.reset"};
	EXPECT_EQ(QOVAFwTcIsRun(), 0);
	for (const char *marker : markers) {
		root_.Write(marker, "");
		EXPECT_EQ(QOVAFwTcIsRun(), 1) << marker;
		ASSERT_EQ(unlink((root_ / marker).c_str()), 0);
		EXPECT_EQ(QOVAFwTcIsRun(), 0) << marker;
	}
	/* look-alikes do not count */
	root_.Write("/etc/tc_cmd.sh.tmp", "");
	root_.Write("/etc/tc/tc_rules.dump", "");
	EXPECT_EQ(QOVAFwTcIsRun(), 0);
	EXPECT_TRUE(qova::test::Logged().empty());
}

} // namespace
