/* Control commands, status with stub tools, usage errors and help. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_support.h"

namespace qova::test {
namespace {

bool Has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

/* A control script that records each call ("$*") and exits with $STUB_EXIT. */
void StubControlScript(const CliSystem &sys)
{
	sys.Write("/usr/qova/bin/qovatc_common",
		  "#!/bin/sh\necho \"$*\" >> \"$QOVATC_ROOT/calls\"\nexit \"${STUB_EXIT:-0}\"\n", 0755);
}

std::string Calls(const CliSystem &sys)
{
	return sys.Exists("/calls") ? sys.Read("/calls") : "";
}

struct ReloadCase {
	int script_exit;
	const char *state; /* what the script left beside the applied copy */
	int exit;
	const char *message;
};

/* Every outcome of the control script has an exit status of its own. */
TEST(CliControl, ReloadTellsWhichCaseHappened)
{
	const ReloadCase cases[] = {
		{0, "eth0 applied\neth1 applied\n", 0, "force-reload: applied eth0, eth1\n"},
		{0, "", 0, "force-reload: applied nothing (no rule compiled): traffic control is cleared\n"},
		{5, "eth0 applied\nppp0 skipped not present\neth1 kept tc refused its lines\n", 5,
		 "force-reload: partly applied\n  applied: eth0\n  skipped: ppp0 (not present)\n"
		 "  kept: eth1 (tc refused its lines)\n"},
		{3, "", 6, "force-reload failed: the previous configuration is back in place"},
		{4, "", 7, "force-reload failed, and so did restoring the previous configuration"},
		{1, "", 1, "force-reload failed (control script exit status 1); nothing changed"},
		{2, "", 1, "force-reload failed (control script exit status 2); nothing changed"},
		{254, "", 3, "force-reload refused: the maximum rates of an interface add up to more than 4294967 kB/s"},
		{253, "", 4, "force-reload refused: a maximum rate is larger than the share left"},
	};
	for (const ReloadCase &c : cases) {
		CliSystem sys;
		StubControlScript(sys);
		sys.Write("/etc/tc_applied/state", c.state);
		CliResult r = sys.Run({"reload"}, {{"STUB_EXIT", std::to_string(c.script_exit)}});
		EXPECT_EQ(r.status, c.exit) << c.script_exit << r.err;
		EXPECT_TRUE(Has(r.out + r.err, c.message)) << r.out << r.err;
		EXPECT_EQ(Calls(sys), "force-reload /etc/tc\n");
	}
	CliSystem none;
	CliResult r = none.Run({"reload"});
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
	for (const char *line : {"  0  applied on every device\n", "  1  failed before anything changed",
				 "  3  refused: the maximum rates", "  4  refused: a maximum rate",
				 "  5  partly applied", "  6  applying failed; the previous configuration is back",
				 "  7  applying failed, and so did restoring it", "facility daemon, tag qovatc",
				 "qovatc_common apply DEVICE"})
		EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
}

TEST(CliControl, RestartPassesItsArgument)
{
	CliSystem sys;
	StubControlScript(sys);
	EXPECT_EQ(sys.Run({"restart"}).status, 0);
	EXPECT_EQ(sys.Run({"restart", "eth0"}).status, 0);
	EXPECT_EQ(Calls(sys), "restart\nrestart eth0\n");
	EXPECT_EQ(sys.Run({"restart", "a", "b"}).status, 2);
	/* and exits as reload does */
	EXPECT_EQ(sys.Run({"restart"}, {{"STUB_EXIT", "5"}}).status, 5);
	EXPECT_EQ(sys.Run({"restart"}, {{"STUB_EXIT", "3"}}).status, 6);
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
	sys.Write("/etc/tc/eth0.conf", Section(1, "ALL::src", 1, 3, 0, 10, "all", 0) +
					       Section(2, "SELF:80:src", 0, 1, 0, 10, "all", 0));
	CliResult r = sys.Run({"reset"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(sys.Read("/etc/tc/eth0.conf"), Section(1, "ALL::src", 0, 3, 0, 10, "all", 0) +
							 Section(2, "SELF:80:src", 0, 1, 0, 10, "all", 0));
	EXPECT_EQ(Calls(sys), "stop\n");

	/* a stop that leaves the output files behind is reported */
	sys.Write("/etc/tc_cmd.sh", "\n");
	r = sys.Run({"reset"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "traffic control still appears to run")) << r.err;
}

TEST(CliControl, MoveRenamesTheRuleFileAndReloads)
{
	CliSystem sys;
	StubControlScript(sys);
	std::string rules = "# kept as written\n" + Section(3, "SELF:80:src", 1, 1, 0, 10, "all", 0);
	sys.Write("/etc/tc/eth0.conf", rules);
	CliResult r = sys.Run({"move", "eth0", "eth5"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(sys.Read("/etc/tc/eth5.conf"), rules);
	EXPECT_FALSE(sys.Exists("/etc/tc/eth0.conf"));
	EXPECT_EQ(Calls(sys), "force-reload /etc/tc\n");

	r = sys.Run({"move", "eth0", "eth6"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "eth0 has no rule file")) << r.err;

	std::string other = Section(1, "ALL::src", 1, 3, 0, 10, "all", 0);
	sys.Write("/etc/tc/eth1.conf", other);
	r = sys.Run({"move", "eth5", "eth1"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "eth1 already has rules")) << r.err;
	EXPECT_EQ(sys.Read("/etc/tc/eth1.conf"), other);
	EXPECT_EQ(sys.Read("/etc/tc/eth5.conf"), rules);

	ASSERT_EQ(sys.Run({"move", "--force", "eth5", "eth1"}).status, 0);
	EXPECT_EQ(sys.Read("/etc/tc/eth1.conf"), rules);
	EXPECT_FALSE(sys.Exists("/etc/tc/eth5.conf"));

	EXPECT_EQ(sys.Run({"move", "eth1", "eth1"}).status, 2);
	EXPECT_EQ(sys.Run({"move", "eth1", "../x"}).status, 2);
}

const char kTcJson[] =
	"[{\"class\":\"htb\",\"handle\":\"11:1\",\"root\":true,\"rate\":536870875,\"ceil\":536870875,"
	"\"bytes\":9000,\"packets\":90,\"drops\":0,\"overlimits\":0,\"requeues\":0},"
	"{\"class\":\"htb\",\"handle\":\"11:101\",\"parent\":\"11:1\",\"prio\":0,\"rate\":125000,"
	"\"ceil\":125000,\"bytes\":123456,\"packets\":321,\"drops\":7,\"overlimits\":2,\"requeues\":0,"
	"\"rate\":2500,\"pps\":3},"
	"{\"class\":\"htb\",\"handle\":\"11:102\",\"parent\":\"11:1\",\"prio\":1,\"rate\":1000,"
	"\"ceil\":536870875,\"bytes\":0,\"packets\":0,\"drops\":0,\"overlimits\":0,\"requeues\":0}]\n";

/* what iproute2 releases without JSON for classes print instead */
const char kTcText[] =
	"class htb 11:101 parent 11:1 prio 0 rate 1Mbit ceil 1Mbit burst 1600b cburst 1600b \n"
	" Sent 5555 bytes 44 pkt (dropped 3, overlimits 0 requeues 0) \n"
	" rate 800bit 1pps backlog 0b 0p requeues 0\n"
	" lended: 0 borrowed: 0 giants: 0\n"
	"\n"
	"class htb 11:102 parent 11:1 prio 1 rate 8Kbit ceil 34359Mbit burst 1600b cburst 1600b \n"
	" Sent 0 bytes 0 pkt (dropped 0, overlimits 0 requeues 0) \n"
	" backlog 0b 0p requeues 0\n";

const char kIptables[] =
	"Chain POSTROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
	"    pkts      bytes target     prot opt in     out     source               destination         \n"
	"      10     1500 MARK       6    --  *      eth0    0.0.0.0/0            0.0.0.0/0            tcp spt:80 MARK set 0x65\n"
	"      10     1500 RETURN     6    --  *      eth0    0.0.0.0/0            0.0.0.0/0            tcp spt:80\n"
	"       4      400 MARK       17   --  *      eth0    0.0.0.0/0            0.0.0.0/0            udp spt:80 MARK set 0x65\n"
	"       0        0 MARK       0    --  *      eth0    0.0.0.0/0            192.0.2.9            MARK set 0x66\n"
	"       0        0 RETURN     0    --  *      eth0    0.0.0.0/0            192.0.2.9\n"
	"     999     9999 MARK       0    --  *      eth1    0.0.0.0/0            0.0.0.0/0            MARK set 0x66\n";

class CliStatus : public ::testing::Test {
protected:
	void SetUp() override
	{
		sys_.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 3, 0, 1000, "all", 0) +
							Section(2, "SELF:22:src", 0, 1, 0, 10, "all", 0) +
							Section(3, "ALL::src", 1, 3, 0, 0, "192.0.2.9", 0));
		/* as the control script leaves it: the applied copy and the outputs */
		ASSERT_EQ(mkdir((sys_ / "/etc/tc_applied").c_str(), 0755), 0);
		ASSERT_EQ(sys_.Run({"dump", "--output-dir", sys_ / "/etc/tc_applied"}).status, 0);
		ASSERT_EQ(sys_.Run({"dump", "--output-dir", sys_ / "/etc"}).status, 0);
	}

	/* stub tools in bin/ that print canned output */
	void Stubs(const std::string &tc_out, int tc_exit = 0)
	{
		WriteFile(bin_ / "canned-tc", tc_out);
		WriteFile(bin_ / "canned-iptables", kIptables);
		WriteFile(bin_ / "tc",
			  "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/tc.calls\"\n"
			  "cat \"$(dirname \"$0\")/canned-tc\"\nexit " + std::to_string(tc_exit) + "\n", 0755);
		WriteFile(bin_ / "iptables",
			  "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/iptables.calls\"\n"
			  "cat \"$(dirname \"$0\")/canned-iptables\"\n", 0755);
	}

	CliResult Status(bool json = false)
	{
		std::vector<std::string> args;
		if (json)
			args.push_back("--json");
		args.push_back("status");
		return sys_.Run(args, {{"PATH", bin_.path() + ":/usr/bin:/bin"}});
	}

	CliSystem sys_;
	TempDir bin_;
};

TEST_F(CliStatus, JsonClassStatisticsAndMarkCountsPerRule)
{
	Stubs(kTcJson);
	CliResult r = Status();
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(ReadFile(bin_ / "tc.calls"), "-s -j class show dev eth0\n");
	EXPECT_EQ(ReadFile(bin_ / "iptables.calls"), "-t mangle -L QOVATC -v -x -n\n");
	const char *lines[] = {
		"traffic control is running\n"
		"ADAPTER    DEVICE   RULE       CLASS      MARK    SENT(bytes)    PACKETS   DROPS       RATE    MATCHED\n",
		"eth0       eth0     1          11:101      101         123456        321       7   20.0Kbit         14\n",
		"eth0       eth0     3          11:102      102              0          0       0          -          0  <- no match\n"};
	for (const char *l : lines)
		EXPECT_TRUE(Has(r.out, l)) << "missing: " << l << "\n" << r.out;

	r = Status(true);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out,
		  "{\"running\": true, \"rules\": [\n"
		  "  {\"adapter\": \"eth0\", \"device\": \"eth0\", \"rule\": \"1\", \"class\": \"11:101\", \"mark\": 101, "
		  "\"bytes\": 123456, \"packets\": 321, \"drops\": 7, \"rate\": \"20.0Kbit\", \"matched_packets\": 14, "
		  "\"matched_bytes\": 1900},\n"
		  "  {\"adapter\": \"eth0\", \"device\": \"eth0\", \"rule\": \"3\", \"class\": \"11:102\", \"mark\": 102, "
		  "\"bytes\": 0, \"packets\": 0, \"drops\": 0, \"rate\": null, \"matched_packets\": 0, \"matched_bytes\": 0}\n"
		  "], \"notes\": []}\n");
}

TEST_F(CliStatus, ReadsTheTextFormOfOlderTc)
{
	Stubs(kTcText);
	CliResult r = Status(true);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "\"class\": \"11:101\", \"mark\": 101, \"bytes\": 5555, \"packets\": 44, \"drops\": 3, \"rate\": \"800bit\""))
		<< r.out;
	EXPECT_TRUE(Has(r.out, "\"class\": \"11:102\", \"mark\": 102, \"bytes\": 0, \"packets\": 0, \"drops\": 0, \"rate\": null"))
		<< r.out;
}

TEST_F(CliStatus, KernelWithoutTheClassesOrBrokenOutputIsAClearMessage)
{
	Stubs("[]\n");
	CliResult r = Status();
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "qovatc: class 11:101 of eth0 is not in the kernel\n")) << r.err;

	Stubs("Cannot find device \"eth0\"\n", 1);
	r = Status();
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "tc cannot show the classes of eth0")) << r.err;

	Stubs("[{\"handle\": \"11:101\", \"bytes\": [[[[");
	r = Status();
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "tc gave output for eth0 that cannot be read")) << r.err;
}

/* Devices the control script skipped or refused are named, exit 5. */
TEST_F(CliStatus, PartlyAppliedNamesTheDevices)
{
	Stubs(kTcJson);
	sys_.Write("/etc/tc_applied/state", "eth0 applied\nppp0 skipped not present\n");
	CliResult r = Status();
	EXPECT_EQ(r.status, 5) << r.err;
	EXPECT_TRUE(Has(r.err, "qovatc: partly applied: ppp0 skipped (not present)\n")) << r.err;
	EXPECT_TRUE(Has(r.out, "eth0       eth0     1          11:101")) << r.out;

	/* a device the kernel was not given is not asked for its classes */
	sys_.Write("/etc/tc_applied/state", "eth0 skipped down\n");
	WriteFile(bin_ / "tc.calls", "");
	r = Status();
	EXPECT_EQ(r.status, 5) << r.err;
	EXPECT_EQ(ReadFile(bin_ / "tc.calls"), "");
	EXPECT_FALSE(Has(r.err, "not in the kernel")) << r.err;
	EXPECT_TRUE(Has(r.err, "qovatc: partly applied: eth0 skipped (down)\n")) << r.err;
}

TEST_F(CliStatus, MissingToolsAreNamed)
{
	TempDir empty;
	CliResult r = sys_.Run({"status"}, {{"PATH", empty.path()}});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.out, "traffic control is running\n")) << r.out;
	EXPECT_TRUE(Has(r.err, "qovatc: tc is not on PATH: no class statistics\n")) << r.err;
	EXPECT_TRUE(Has(r.err, "qovatc: iptables is not on PATH: no match counts\n")) << r.err;
	EXPECT_TRUE(Has(r.out, "11:101")) << "the rules are still listed\n" << r.out;
}

TEST(CliStatusOff, NotRunning)
{
	CliSystem sys;
	CliResult r = sys.Run({"status"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "traffic control is not running\n");
	r = sys.Run({"--json", "status"});
	EXPECT_EQ(r.out, "{\"running\": false}\n");
}

TEST(CliUsage, ErrorsExit2WithOneLine)
{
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
		{"status", "--json"},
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
		EXPECT_EQ(r.err.rfind("qovatc: ", 0), 0u) << what << r.err;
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
		EXPECT_TRUE(Has(r.out, std::string("  ") + cmd + " ")) << cmd;
		CliResult a = sys.Run({"help", cmd});
		CliResult b = sys.Run({cmd, "--help"});
		EXPECT_EQ(a.status, 0) << cmd;
		EXPECT_EQ(b.status, 0) << cmd;
		EXPECT_EQ(a.out, b.out) << cmd;
		EXPECT_EQ(a.out.rfind(std::string("usage: qovatc ") + cmd, 0), 0u) << a.out;
	}
	r = sys.Run({"help", "add"});
	for (const char *part : {"kbit", "mbps", "1000s of bytes/s", "svc:cifs,nfs", ":dest", "rounded to the nearest kB/s"})
		EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
}

} // namespace
} // namespace qova::test
