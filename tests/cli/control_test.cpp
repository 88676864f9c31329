/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Control commands, usage errors and help. */
#include <gtest/gtest.h>

#include "cli_support.h"

namespace qova::test {
namespace {

// Tests the commands that drive the control script, then usage errors and help texts. A stub takes
// the place of the script: it appends its arguments to a log and exits with the status in
// STUB_EXIT, so a test picks the outcome and then reads from the log what the tool asked for. The
// tests check how script statuses turn into exit statuses of the tool and what happens to the rule
// files. The log grows over the runs on one system, so the expected text depends on the order of
// calls.
bool Has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

/* A control script that records each call ("$*") and exits with $STUB_EXIT. */
void StubControlScript(const CliSystem &sys)
{
	// The mode must include execute permission, since the tool refuses a script it cannot run.
	// Without STUB_EXIT the stub succeeds with 0.
	sys.Write("/usr/qova/bin/qovatc_common",
		  "#!/bin/sh\necho \"$*\" >> \"$QOVATC_ROOT/calls\"\nexit \"${STUB_EXIT:-0}\"\n", 0755);
}

std::string Calls(const CliSystem &sys)
{
	// No log means that the script was not called, which the tests compare as empty text.
	return sys.Exists("/calls") ? sys.Read("/calls") : "";
}

struct ReloadCase {
	int script_exit;
	const char *state; /* what the script left beside the applied copy */
	int exit;
	// A part of the output, searched for in standard output and standard error joined together.
	const char *message;
	const char *outcome; /* in the JSON report */
};

/* Every outcome of the control script has an exit status of its own. */
TEST(CliControl, ReloadTellsWhichCaseHappened)
{
	const ReloadCase cases[] = {
		{0, "eth0 applied\neth1 applied\n", 0, "force-reload: applied eth0, eth1\n", "applied"},
		{0, "", 0, "force-reload: applied nothing (no rule compiled): traffic control is cleared\n",
		 "applied"},
		{5, "eth0 applied\nppp0 skipped not present\neth1 kept tc refused its lines\n", 6,
		 "force-reload: partly applied\n  applied: eth0\n  skipped: ppp0 (not present)\n"
		 "  kept: eth1 (tc refused its lines)\n",
		 "partly applied"},
		{3, "", 7, "force-reload failed: the previous configuration is back in place",
		 "previous configuration restored"},
		{4, "", 8, "force-reload failed, and so did restoring the previous configuration", "unknown state"},
		{1, "", 1, "force-reload failed (control script exit status 1); nothing changed", "failed"},
		{2, "", 1, "force-reload failed (control script exit status 2); nothing changed", "failed"},
		{254, "", 3, "force-reload refused: the maximum rates of an interface add up to more than 4294967 kB/s",
		 "refused"},
		{253, "", 4, "force-reload refused: a maximum rate is larger than the share left", "refused"},
	};
	for (const ReloadCase &c : cases) {
		CliSystem sys;
		StubControlScript(sys);
		sys.Write("/run/qovatc/applied/state", c.state);
		CliResult r = sys.Run({"reload"}, {{"STUB_EXIT", std::to_string(c.script_exit)}});
		EXPECT_EQ(r.status, c.exit) << c.script_exit << r.err;
		EXPECT_TRUE(Has(r.out + r.err, c.message)) << r.out << r.err;
		EXPECT_EQ(Calls(sys), "force-reload /etc/tc\n");
		r = sys.Run({"--json", "reload"}, {{"STUB_EXIT", std::to_string(c.script_exit)}});
		EXPECT_EQ(r.status, c.exit) << c.script_exit << r.err;
		EXPECT_TRUE(Has(r.out, std::string("\"outcome\": \"") + c.outcome + "\"")) << r.out;
	}
	CliSystem sys;
	StubControlScript(sys);
	sys.Write("/run/qovatc/applied/state", "eth0 applied\nppp0 skipped not present\n");
	CliResult r = sys.Run({"--json", "reload"}, {{"STUB_EXIT", "5"}});
	EXPECT_TRUE(Has(r.out, "\"devices\": {\"eth0\": \"applied\", \"ppp0\": \"skipped\"}")) << r.out;

	CliSystem none;
	r = none.Run({"reload"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "force-reload failed: the control script " + none / "/usr/qova/bin/qovatc_common" +
				       " could not be run"))
		<< r.err;
}

/* Each exit status of reload is documented where the user looks. */
TEST(CliControl, ReloadHelpNamesEveryExitStatus)
{
	CliSystem sys;
	CliResult r = sys.Run({"help", "reload"});
	ASSERT_EQ(r.status, 0);
	// The digit is part of the fragments for the statuses, so the help has to list the number and
	// not just describe the case.
	for (const char *line : {"  0  applied on every device\n", "  1  failed before anything changed",
				 "  3  refused: the maximum rates", "  4  refused: a maximum rate",
				 "  6  partly applied", "  7  applying failed; the previous configuration is back",
				 "  8  applying failed, and so did restoring it", "facility daemon, tag qovatc",
				 "qovatc_common apply DEVICE"})
		EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
}

TEST(CliControl, RestartPassesItsArgument)
{
	CliSystem sys;
	StubControlScript(sys);
	EXPECT_EQ(sys.Run({"restart"}).status, 0);
	EXPECT_EQ(sys.Run({"restart", "eth0"}).status, 0);
	// The first line ends right after the word, so no empty argument was passed on; the stub would
	// have logged a trailing space.
	EXPECT_EQ(Calls(sys), "restart\nrestart eth0\n");
	// A second argument is a usage error, which is status 2.
	EXPECT_EQ(sys.Run({"restart", "a", "b"}).status, 2);
	/* and exits as reload does */
	EXPECT_EQ(sys.Run({"restart"}, {{"STUB_EXIT", "5"}}).status, 6);
	EXPECT_EQ(sys.Run({"restart"}, {{"STUB_EXIT", "3"}}).status, 7);
}

TEST(CliControl, StopRunsTheScriptAndLeavesTheRulesEnabled)
{
	CliSystem sys;
	StubControlScript(sys);
	std::string rules = Section(1, "ALL::src", 1, 3, 0, 10, "all", 0);
	sys.Write("/etc/tc/eth0.conf", rules);
	CliResult r = sys.Run({"stop"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(Calls(sys), "stop\n");
	// The file must be unchanged to the byte; disabling rules is left to reset.
	EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), rules);

	r = sys.Run({"stop"}, {{"STUB_EXIT", "1"}});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "stop failed: the control script exited with status 1")) << r.err;

	CliSystem bare;
	r = bare.Run({"stop"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "is missing or not executable")) << r.err;
}

TEST(CliControl, ResetDisablesEveryRuleAndStops)
{
	CliSystem sys;
	StubControlScript(sys);
	// Rule 2 is disabled from the start and must stay so, while in rule 1 just the enabled field
	// may change.
	sys.Write("/etc/tc/eth0.conf", Section(1, "ALL::src", 1, 3, 0, 10, "all", 0) +
					       Section(2, "SELF:80:src", 0, 1, 0, 10, "all", 0));
	CliResult r = sys.Run({"reset"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), Section(1, "ALL::src", 0, 3, 0, 10, "all", 0) +
							 Section(2, "SELF:80:src", 0, 1, 0, 10, "all", 0));
	EXPECT_EQ(Calls(sys), "stop\n");

	/* a stop that leaves the output files behind is reported */
	sys.Write("/etc/tc_cmd.sh", "\n");
	// The stub reports success but deletes nothing, so the tool has to look at the files as well
	// as the script's status to notice.
	r = sys.Run({"reset"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "traffic control still appears to run")) << r.err;
}

/* A file whose rewrite would lose more than the enabled flags: refused as add refuses it. */
TEST(CliControl, ResetRefusesWhatItCannotRepresent)
{
	const struct {
		const char *what;
		std::string bad;
		const char *finding;
	} cases[] = {
		{"a service list the catalogue cuts", Section(2, "SYS:nosuchsvc,http:src", 1, 1, 0, 10, "all", 0),
		 "is read as SYS:http:src"},
		{"an unknown section", "[notes]\n\tx=1\n", "unknown section [notes]"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		CliSystem sys;
		StubControlScript(sys);
		const std::string eth0 = Section(1, "ALL::src", 1, 3, 0, 10, "all", 0) + c.bad;
		const std::string eth1 = Section(1, "ALL::src", 1, 3, 0, 10, "all", 0);
		sys.Write("/etc/tc/eth0.conf", eth0);
		sys.Write("/etc/tc/eth1.conf", eth1);
		CliResult r = sys.Run({"reset", "--yes"});
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_TRUE(Has(r.err, "eth0.conf has content that a rewrite would drop or change")) << r.err;
		EXPECT_TRUE(Has(r.err, c.finding)) << r.err;
		EXPECT_TRUE(Has(r.err, "nothing changed")) << r.err;
		EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), eth0);
		EXPECT_EQ(sys.Read("/etc/tc/eth1.conf"), eth1);
		EXPECT_EQ(Calls(sys), "");
	}
}

TEST(CliControl, MoveRenamesTheRuleFileAndReloads)
{
	CliSystem sys;
	StubControlScript(sys);
	// The comment line and the rule number 3 could get lost if the rules were parsed and written
	// again, so equal text shows that the file was taken over as it is.
	std::string rules = "# kept as written\n" + Section(3, "SELF:80:src", 1, 1, 0, 10, "all", 0);
	sys.Write("/etc/tc/eth0.conf", rules);
	CliResult r = sys.Run({"move", "eth0", "eth5"});
	EXPECT_EQ(r.status, 2);
	EXPECT_TRUE(Has(r.err, "new adapter: 'eth5' is not an interface of this system")) << r.err;
	EXPECT_EQ(Calls(sys), "");
	// --force lifts two checks: here the one for an unknown interface, and further down the one
	// for a target that already has rules.
	r = sys.Run({"move", "--force", "eth0", "eth5"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(sys.Read("/etc/tc/eth5.conf"), rules);
	EXPECT_FALSE(sys.Exists("/etc/tc/eth0.conf"));
	EXPECT_EQ(Calls(sys), "force-reload /etc/tc\n");

	// The first move took the file away, and --force cannot make up for a missing source.
	r = sys.Run({"move", "--force", "eth0", "eth6"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "eth0 has no rule file")) << r.err;

	std::string other = Section(1, "ALL::src", 1, 3, 0, 10, "all", 0);
	sys.Write("/etc/tc/eth1.conf", other);
	// The target passes the interface check this time, so its existing rules are what stops the
	// move. Both files must keep their text.
	r = sys.Run({"move", "eth5", "eth1"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "eth1 already has rules")) << r.err;
	EXPECT_EQ(sys.Read("/etc/tc/eth1.conf"), other);
	EXPECT_EQ(sys.Read("/etc/tc/eth5.conf"), rules);

	ASSERT_EQ(sys.Run({"move", "--force", "eth5", "eth1"}).status, 0);
	EXPECT_EQ(sys.Read("/etc/tc/eth1.conf"), rules);
	EXPECT_FALSE(sys.Exists("/etc/tc/eth5.conf"));

	// The same name twice and a name containing a path are usage errors, so they exit with 2 and
	// not with 1.
	EXPECT_EQ(sys.Run({"move", "eth1", "eth1"}).status, 2);
	EXPECT_EQ(sys.Run({"move", "eth1", "../x"}).status, 2);
}

/* The reload after a move tells its outcome apart as reload does. */
TEST(CliControl, MoveReportsTheReloadAsReloadDoes)
{
	const struct {
		int script_exit;
		int exit;
		const char *message;
	} cases[] = {
		{0, 0, "force-reload: applied eth5"},
		{5, 6, "force-reload: partly applied\n  applied: eth5\n  skipped: ppp0 (not present)\n"},
		{3, 7, "force-reload failed: the previous configuration is back in place"},
		{4, 8, "and so did restoring the previous configuration"},
		{1, 1, "force-reload failed (control script exit status 1); nothing changed"},
		{254, 3, "force-reload refused: the maximum rates of an interface"},
		{253, 4, "force-reload refused: a maximum rate is larger than the share left"},
	};
	for (const auto &c : cases) {
		CliSystem sys;
		StubControlScript(sys);
		sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0));
		sys.Write("/run/qovatc/applied/state", "eth5 applied\nppp0 skipped not present\n");
		CliResult r = sys.Run({"move", "--force", "eth0", "eth5"},
				      {{"STUB_EXIT", std::to_string(c.script_exit)}});
		EXPECT_EQ(r.status, c.exit) << c.script_exit << r.err;
		EXPECT_TRUE(Has(r.out, "moved the rules of eth0 to eth5")) << r.out;
		EXPECT_TRUE(Has(r.out + r.err, c.message)) << c.script_exit << r.out << r.err;
		EXPECT_FALSE(Has(r.err, "could not be run")) << r.err;
		EXPECT_EQ(Calls(sys), "force-reload /etc/tc\n");
		EXPECT_TRUE(sys.Exists("/etc/tc/eth5.conf"));
	}
	CliSystem none;
	none.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	CliResult r = none.Run({"move", "--force", "eth0", "eth5"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "the control script " + none / "/usr/qova/bin/qovatc_common" +
				       " could not be run"))
		<< r.err;
}

TEST(CliUsage, ErrorsExit2WithOneLine)
{
	// The entries cover unknown names, options without a value, missing or surplus arguments and
	// values out of range.
	const std::vector<std::string> cases[] = {
		{"bogus"},
		{"--bogus", "list"},
		{"--root"},
		{"list", "--nope"},
		{"add"},
		{"add", "eth0", "--ports"},
		{"add", "eth0", "eth1", "--ports", "all", "--max", "1"},
		{"set", "eth0"},
		{"remove", "eth0"},
		{"remove", "eth0", "x"},
		{"enable", "eth0", "1", "2"},
		{"move", "a"},
		{"dump", "extra"},
		{"check", "extra"},
		{"status", "--watch", "0"},
		{"help", "bogus"},
	};
	CliSystem sys;
	for (const auto &args : cases) {
		std::vector<std::string> full = args;
		if (args.size() == 1 && args[0] == "--root") {
			/* --root without a value: RunCli always passes one, so run it bare */
			full = {"list", "--root"};
		}
		CliResult r = sys.Run(full);
		std::string what;
		for (const std::string &a : full)
			what += a + " ";
		EXPECT_EQ(r.status, 2) << what << r.err;
		// rfind with position 0 can match only at the start, so this tests for a prefix.
		EXPECT_EQ(r.err.rfind("qovatc: ", 0), 0u) << what << r.err;
		// One newline means that no usage text follows the message, unlike the call without
		// arguments below.
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << r.err;
		EXPECT_TRUE(r.out.empty()) << what << r.out;
	}
	CliResult r = sys.Run({});
	EXPECT_EQ(r.status, 2);
	EXPECT_TRUE(Has(r.err, "usage: qovatc")) << r.err;
}

TEST(CliUsage, HelpForTheToolAndEachCommand)
{
	CliSystem sys;
	CliResult r = sys.Run({"--help"});
	EXPECT_EQ(r.status, 0);
	for (const char *cmd : {"list", "add", "set", "remove", "enable", "disable", "dump", "check", "diff",
				"reload", "restart", "stop", "reset", "move", "status"}) {
		// The spaces around the name keep it from matching inside another word, such as set in
		// reset.
		EXPECT_TRUE(Has(r.out, std::string("  ") + cmd + " ")) << cmd;
		CliResult a = sys.Run({"help", cmd});
		CliResult b = sys.Run({cmd, "--help"});
		EXPECT_EQ(a.status, 0) << cmd;
		EXPECT_EQ(b.status, 0) << cmd;
		// Both ways of asking for help must give the same text.
		EXPECT_EQ(a.out, b.out) << cmd;
		EXPECT_EQ(a.out.rfind(std::string("usage: qovatc ") + cmd, 0), 0u) << a.out;
	}
	r = sys.Run({"help", "add"});
	for (const char *part : {"kbit", "mbps", "1000s of bytes/s", "svc:cifs,nfs", ":dest", "rounded to the nearest kB/s"})
		EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
}

} // namespace
} // namespace qova::test
