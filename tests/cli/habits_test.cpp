/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The tool's habits: global options anywhere, --json for every command that
 * prints, diff's exit code for scripts, --version, help for every command,
 * and reset asking first on a terminal.
 */
#include <gtest/gtest.h>

#include "cli_support.h"
#include "support/shell.h"

namespace qova::test {
namespace {

bool Has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Every test starts with two enabled rules on eth0, one for all sources and one for a single IPv4
// address, so the next rule added gets id 3. The control script logs its arguments to the file
// calls under the root, which lets a test see what the tool handed on, and its stop removes the
// files dump wrote to /etc.
class CliHabits : public ::testing::Test {
protected:
	void SetUp() override
	{
		sys_.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 3, 10, 1000, "all", 0) +
							Section(2, "ALL::src", 1, 3, 0, 0, "192.0.2.9", 0));
		/* a control script that does what it is asked without a kernel */
		sys_.Write("/usr/qova/bin/qovatc_common",
			   "#!/bin/sh\necho \"$*\" >> \"$QOVATC_ROOT/calls\"\n"
			   "case $1 in stop) rm -f \"$QOVATC_ROOT\"/etc/tc_*.dump \"$QOVATC_ROOT\"/etc/tc_cmd.sh*;; esac\n",
			   0755);
	}
	CliSystem sys_;
};

// The output for --json in front of the command is the reference, and each other placement must
// give the same bytes.
TEST_F(CliHabits, GlobalOptionsAnywhereOnTheLine)
{
	CliResult before = sys_.Run({"--json", "list"});
	ASSERT_EQ(before.status, 0) << before.err;
	// Pinning the start of the reference keeps the comparisons below from passing on output that
	// is equal but wrong.
	ASSERT_EQ(before.out.rfind("[\n  {\"adapter\": \"eth0\", \"id\": 1", 0), 0u) << before.out;
	const std::vector<std::string> placements[] = {
		{"list", "--json"},
		{"list", "eth0", "--json"},
		{"list", "--json", "eth0"},
	};
	for (const auto &args : placements) {
		CliResult r = sys_.Run(args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, before.out) << args.back();
	}
	/* --root after the command, and -v between its words */
	CliSystem other;
	other.Write("/etc/tc/eth7.conf", Section(4, "ALL::src", 1, 3, 0, 5, "all", 0));
	// The two roots hold different adapters, eth0 in the fixture's tree and eth7 in the other, so
	// the listing shows which root was used.
	CliResult r = RunCli(sys_.root(), {"list", "--root", other.root(), "-v"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "eth7")) << "the last --root wins\n" << r.out;
	EXPECT_FALSE(Has(r.out, "eth0")) << r.out;
	/* after "--" nothing is an option of the tool */
	r = sys_.Run({"restart", "--", "--json"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("restart: applied", 0), 0u) << r.out;
	// The word after "--" went to the control script as a plain argument, and the output above
	// stayed text instead of turning into JSON.
	EXPECT_EQ(sys_.Read("/calls"), "restart --json\n");
}

TEST_F(CliHabits, EveryCommandThatPrintsHasOneJsonObject)
{
	/* as the control script leaves an applied configuration */
	sys_.Write("/run/qovatc/applied/.keep", "");
	ASSERT_EQ(sys_.Run({"dump", "--no-ipv6", "--output-dir", sys_ / "/run/qovatc/applied"}).status, 0);
	ASSERT_EQ(sys_.Run({"dump", "--output-dir", sys_ / "/etc"}).status, 0);
	struct Case {
		std::vector<std::string> args;
		const char *command;
		int exit;
		const char *field; /* a field the command's help promises */
	} cases[] = {
		{{"add", "eth0", "--ports", "22", "--max", "5"}, "add", 0, "\"adapter\": \"eth0\", \"id\": 3"},
		{{"set", "eth0", "3", "--max", "6"}, "set", 0, "\"adapter\": \"eth0\", \"id\": 3"},
		{{"disable", "eth0", "3"}, "disable", 0, "\"id\": 3"},
		{{"enable", "eth0", "3"}, "enable", 0, "\"id\": 3"},
		{{"remove", "eth0", "3"}, "remove", 0, "\"id\": 3"},
		{{"check"}, "check", 0, "\"mark_rules\": 3, \"warnings\": 0"},
		{{"dump", "--no-ipv6"}, "dump", 0, "\"mark_rules\": 2, \"files\": [{\"path\": "},
		{{"diff", "--no-ipv6"}, "diff", 0, "\"changes\": false"},
		{{"reload"}, "reload", 0, "\"running\": true"},
		{{"restart"}, "restart", 0, "\"running\": true"},
		{{"move", "eth0", "eth1"}, "move", 0, "\"from\": \"eth0\", \"to\": \"eth1\""},
		{{"stop"}, "stop", 0, "\"running\": false"},
		{{"reset", "--yes"}, "reset", 0, "\"still_enabled\": 0, \"running\": false"},
		{{"move", "eth0", "eth1"}, "move", 1, "\"ok\": false, \"exit\": 1"},
	};
	for (const Case &c : cases) {
		std::vector<std::string> args = c.args;
		args.push_back("--json");
		CliResult r = sys_.Run(args);
		EXPECT_EQ(r.status, c.exit) << c.command << r.err;
		EXPECT_EQ(r.out.rfind(std::string("{\"command\": \"") + c.command + "\"", 0), 0u) << r.out;
		EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.command << "\n" << r.out;
		EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n") << r.out;
		EXPECT_TRUE(Has(r.out, c.field)) << c.field << "\n" << r.out;
		EXPECT_TRUE(Has(r.out, "\"exit\": " + std::to_string(c.exit) + ", \"messages\": [")) << r.out;
	}
	CliResult r = sys_.Run({"--json", "--version"});
	EXPECT_EQ(r.out, "{\"version\": \"" QOVATC_TEST_VERSION "\", \"license\": \"LGPL-2.1-or-later\"}\n");
}

TEST_F(CliHabits, DiffExitCodeSaysWhetherAReloadIsPending)
{
	struct Step {
		const char *what;
		std::vector<std::string> before;
		int exit;
	} steps[] = {
		{"nothing installed yet", {}, 1},
		{"applied what the rules give", {"dump", "--output-dir", sys_ / "/run/qovatc/applied"}, 0},
		{"a rule changed", {"set", "eth0", "1", "--max", "2000"}, 1},
		{"only dumped: not applied", {"dump"}, 1},
		{"applied again", {"dump", "--output-dir", sys_ / "/run/qovatc/applied"}, 0},
	};
	sys_.Write("/run/qovatc/applied/.keep", "");
	for (const Step &s : steps) {
		if (!s.before.empty()) {
			ASSERT_EQ(sys_.Run(s.before).status, 0) << s.what;
		}
		CliResult r = sys_.Run({"diff", "--exit-code"});
		EXPECT_EQ(r.status, s.exit) << s.what << r.err;
		EXPECT_EQ(sys_.Run({"diff"}).status, 0) << "without --exit-code diff succeeds: " << s.what;
	}
	/* trouble is 2, as with diff(1): here no diff program to compare with */
	TempDir empty;
	CliResult r = sys_.Run({"diff", "--exit-code"}, {{"PATH", empty.path()}});
	EXPECT_EQ(r.status, 2) << r.err;
	EXPECT_TRUE(Has(r.err, "the diff program is not on PATH")) << r.err;
	EXPECT_EQ(sys_.Run({"diff"}, {{"PATH", empty.path()}}).status, 1) << "without --exit-code a failure is 1";
}

// The question appears only on a terminal, so the command runs under script, which gives it one.
// Its -e option passes on the exit status of the command, and the status check below relies on
// that.
TEST_F(CliHabits, ResetAsksOnATerminal)
{
	if (RunShell("command -v script >/dev/null").status != 0)
		GTEST_SKIP() << "script (util-linux) is not installed: no terminal to test with";
	ASSERT_EQ(sys_.Run({"dump"}).status, 0);
	std::string cmd = "'" QOVATC_CLI "' --root '" + sys_.root() + "' reset";
	struct Case {
		const char *answer;
		int exit;
		bool enabled_after;
	} cases[] = {{"n", 1, true}, {"", 1, true}, {"y", 0, false}};
	// The answer y comes last because it turns the rules off. An empty line counts as no, like n,
	// and leaves them enabled.
	for (const Case &c : cases) {
		ShellResult r = RunShell("printf '%s\\n' '" + std::string(c.answer) + "' | script -qec \"" + cmd +
					 "\" /dev/null 2>&1");
		EXPECT_TRUE(Has(r.out, "Disable all")) << r.out;
		EXPECT_EQ(r.status, c.exit) << c.answer << r.out;
		EXPECT_EQ(Has(sys_.Read("/etc/tc/eth0.conf"), "enabled=1"), c.enabled_after) << c.answer;
		if (c.enabled_after) {
			EXPECT_TRUE(Has(r.out, "reset cancelled; nothing changed")) << r.out;
		}
	}
	/* not a terminal: scripts are not asked */
	sys_.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 3, 10, 1000, "all", 0));
	// The rule file was written anew just above because the answer y had disabled the rules, and
	// without an enabled rule this reset would have nothing to show.
	CliResult r = sys_.Run({"reset"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(Has(r.err, "Disable all")) << r.err;
	EXPECT_TRUE(Has(sys_.Read("/etc/tc/eth0.conf"), "enabled=0"));
}

TEST(CliHelp, EveryCommandIncludingHelpAndVersion)
{
	CliSystem sys;
	CliResult top = sys.Run({"help"});
	EXPECT_EQ(top.status, 0);
	for (const char *cmd : {"list", "add", "set", "remove", "enable", "disable", "dump", "check", "diff",
				"reload", "restart", "stop", "reset", "move", "status", "help", "version"}) {
		EXPECT_TRUE(Has(top.out, std::string("\n  ") + cmd + " ")) << cmd;
		CliResult r = sys.Run({"help", cmd});
		EXPECT_EQ(r.status, 0) << cmd << r.err;
		EXPECT_EQ(r.out.rfind(std::string("usage: qovatc ") + cmd, 0), 0u) << r.out;
	}
	EXPECT_EQ(sys.Run({"help", "help", "extra"}).status, 2);
	CliResult v = sys.Run({"--version"});
	EXPECT_EQ(v.status, 0);
	EXPECT_EQ(v.out, "qovatc " QOVATC_TEST_VERSION
			 "\nLicense LGPL-2.1-or-later: GNU Lesser General Public License version 2.1 or later\n");
	EXPECT_EQ(sys.Run({"version"}).out, v.out);
	EXPECT_EQ(sys.Run({"list", "--version"}).out, v.out) << "a global option, too";
	CliResult s = sys.Run({"help", "status"});
	for (const char *part : {"--watch [SECONDS]", "--interval SECONDS", "ceil_share_pct", "marked_ipv6_packets",
				 "unclassified_packets", "Example", "traffic no rule caught (unshaped)"})
		EXPECT_TRUE(Has(s.out, part)) << part << "\n" << s.out;
}

} // namespace
} // namespace qova::test
