/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The dump driver: arguments, results, temporaries and the replacement rule. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "dump_support.h"
#include "platform/qovacore.h"
#include "support/fs.h"
#include "support/limits.h"
#include "support/syslog_capture.h"

namespace {

using namespace qova::test;

// Runs the whole rules dump against a throwaway system root and checks its return value, its log
// messages and the bytes of the four output files. Each test writes interface and rule files
// through the fixture, calls Dump() with paths into the root's /etc, then reads the results back
// from there. The dump builds its files under temporary names and renames them at the end, so most
// tests either look for leftovers after a success or compare snapshots taken before and after a
// call that must change nothing. The log is shared state: a test that expects a message has to
// look at it before the next ClearLog().
constexpr const char kSource[] = "firewall_tc_rule_dump";

/* A system without router topology or wireless, and one service. */
class DumpTest : public testing::Test {
protected:
	void SetUp() override
	{
		root_.Write("/etc/qovainfo.conf", "support_net_topology=\"no\"\nnet_topology=\"bridge\"\n");
		root_.Write("/etc.defaults/qovainfo.conf", "support_wireless=\"no\"\n");
		// The catalogue is needed even by rules for ALL ports: without it the dump returns -1, as
		// the NoServiceCatalogue case shows.
		root_.Write("/etc/qova/services.conf", "[http]\n\tprotocol=1\n\tports=80\n");
		MakeDirs(root_ / "/etc/tc");
		ClearLog();
	}

	// Each section is one interface. A section without an "up" key counts as up, so "[eth0]\n" is
	// enough to get eth0 shaped once it has an enabled rule.
	void Interfaces(const std::string &conf) { root_.Write("/etc/qova/network.conf", conf); }
	void Rules(const std::string &adapter, const std::string &text)
	{
		root_.Write("/etc/tc/" + adapter + ".conf", text);
	}
	std::string Out() const { return root_ / "/etc"; }
	std::string Dir() const { return root_ / "/etc/tc"; }
	int Dump(const QOVA_FW_TC_DUMP_PATHS &p) { return QOVAFwTcRulesDump(Dir().c_str(), &p); }
	// The output directory is the root's /etc, which also holds the configuration and the tc
	// directory, so names are picked by the "tc_" prefix. Temporaries share that prefix: comparing
	// the result with kAllOutputs therefore also proves that none was left behind.
	std::vector<std::string> Outputs() const
	{
		std::vector<std::string> names;
		for (const std::string &n : ListDir(Out()))
			if (n.rfind("tc_", 0) == 0)
				names.push_back(n);
		return names;
	}

	// gtest builds a new fixture object for each test, so tests share no files. Cases looped over
	// inside one test do share this root and must clean up or overwrite what the previous case
	// left.
	FakeRoot root_;
};

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
size_t Count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

// Kept in the sorted order in which Outputs() is expected to return the names, since the vectors
// are compared element by element.
const std::vector<std::string> kAllOutputs = {"tc_6_rules.dump", "tc_cmd.sh", "tc_cmd.sh.reset",
					      "tc_rules.dump"};

TEST_F(DumpTest, WorkedExampleMatchesGoldens)
{
	InstallFixture(root_, "worked_example");
	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(Out());
	EXPECT_EQ(Dump(p), 4);
	for (const std::string &name : kAllOutputs)
		ExpectGolden(FixtureDir("worked_example/expected/" + name), Out() + "/" + name);
	EXPECT_EQ(Outputs(), kAllOutputs) << "no temporary is left";
	ExpectConsumersAccept(p);
}

TEST_F(DumpTest, BadParametersTouchNothing)
{
	// A valid interface and rule make sure that the parameters alone cause the -1; with nothing to
	// shape, the dump would return 0 instead.
	Interfaces("[eth0]\n");
	Rules("eth0", Rule(1, "ALL", 10, 0));
	QOVA_FW_TC_DUMP_PATHS good = DumpPaths(Out());
	struct Case {
		const char *name;
		bool nullDir;
		bool nullPaths;
		void (*edit)(QOVA_FW_TC_DUMP_PATHS &);
	} cases[] = {
		{"null rules_dir", true, false, nullptr},
		{"null paths", false, true, nullptr},
		{"empty rules_path", false, false, [](QOVA_FW_TC_DUMP_PATHS &p) { p.rules_path[0] = 0; }},
		{"empty cmd_path", false, false, [](QOVA_FW_TC_DUMP_PATHS &p) { p.cmd_path[0] = 0; }},
		{"unterminated cmd_path", false, false,
		 [](QOVA_FW_TC_DUMP_PATHS &p) { memset(p.cmd_path, 'a', sizeof p.cmd_path); }},
		{"unterminated rules6_path", false, false,
		 [](QOVA_FW_TC_DUMP_PATHS &p) { memset(p.rules6_path, 'a', sizeof p.rules6_path); }},
		/* two outputs that are one file would interleave or overwrite each other */
		{"IPv6 table is the IPv4 table", false, false,
		 [](QOVA_FW_TC_DUMP_PATHS &p) { strcpy(p.rules6_path, p.rules_path); }},
		{"script is the IPv4 table", false, false,
		 [](QOVA_FW_TC_DUMP_PATHS &p) { strcpy(p.cmd_path, p.rules_path); }},
		{"IPv4 table is the reset script", false, false,
		 [](QOVA_FW_TC_DUMP_PATHS &p) { strcat(strcpy(p.rules_path, p.cmd_path), ".reset"); }},
		{"IPv6 table is the IPv4 temporary", false, false,
		 [](QOVA_FW_TC_DUMP_PATHS &p) { strcat(strcpy(p.rules6_path, p.rules_path), ".tmp"); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case starts from a fresh copy of valid paths, so exactly one thing is wrong with it
		// and edits do not add up.
		QOVA_FW_TC_DUMP_PATHS p = good;
		if (c.edit)
			c.edit(p);
		ClearLog();
		EXPECT_EQ(QOVAFwTcRulesDump(c.nullDir ? nullptr : Dir().c_str(), c.nullPaths ? nullptr : &p),
			  -1);
		EXPECT_TRUE(WasLogged(kSource, "Bad parameters"));
		EXPECT_TRUE(Outputs().empty());
	}
}

/*
 * Names derived from the paths must fit 4096 bytes: the longest path whose
 * names all fit works, one character more is refused before any file is
 * made. Real directories of that depth are built, so the kernel's own
 * limit is met too.
 */
TEST_F(DumpTest, LongestPathsFitOneMoreIsRefused)
{
	Interfaces("[eth0]\n");
	Rules("eth0", Rule(1, "ALL", 10, 0));
	TempDir base;
	std::string dir = base.path();
	// Each step adds 201 characters, so from a short base the loop ends at 4000 at most. That
	// leaves at least 4085 - 4000 - 1 = 84 characters for the file name that pathOf() fills in.
	while (dir.size() < 3800) {
		dir += "/" + std::string(200, 'd');
		MakeDirs(dir);
	}
	/* a name of exactly len characters in dir */
	auto pathOf = [&](size_t len) { return dir + "/" + std::string(len - dir.size() - 1, 'f'); };

	struct Case {
		const char *field;
		size_t longest;  /* its longest text whose derived names fit */
	} cases[] = {{"rules_path", 4091}, {"rules6_path", 4091}, {"cmd_path", 4085}};
	// The limits count the longest suffix and the final NUL: 4091 + 4 for ".tmp" + 1 = 4096 for
	// the tables, and 4085 + 10 for ".reset.tmp" + 1 = 4096 for the script.
	for (const Case &c : cases) {
		for (size_t len : {c.longest, c.longest + 1}) {
			SCOPED_TRACE(std::string(c.field) + " of " + std::to_string(len));
			QOVA_FW_TC_DUMP_PATHS p = DumpPaths(Out());
			// Points into p itself, so the long path replaces just this one field; the other
			// outputs stay in Out(). The pointer is compared with p.cmd_path further down to tell
			// whether a reset script is expected as well.
			char *field = strcmp(c.field, "rules_path") == 0    ? p.rules_path
				      : strcmp(c.field, "rules6_path") == 0 ? p.rules6_path
									    : p.cmd_path;
			std::string path = pathOf(len);
			// The size has to come from an array member: sizeof field would give the size of a
			// pointer and cut the path short.
			snprintf(field, sizeof p.cmd_path, "%s", path.c_str());
			ClearLog();
			int r = Dump(p);
			if (len == c.longest) {
				EXPECT_EQ(r, 2);
				std::vector<std::string> made = {path.substr(dir.size() + 1)};
				if (field == p.cmd_path)
					made.push_back(made[0] + ".reset");
				EXPECT_EQ(ListDir(dir), made) << "no temporary is left";
				for (const std::string &n : made)
					unlink((dir + "/" + n).c_str());
			} else {
				EXPECT_EQ(r, -1);
				EXPECT_TRUE(WasLogged(kSource, "Bad parameters"));
				EXPECT_TRUE(ListDir(dir).empty());
			}
			// The outputs that went to their usual place are removed too, so that the next length
			// starts from an empty state.
			for (const std::string &n : Outputs())
				unlink((Out() + "/" + n).c_str());
		}
	}
}

TEST_F(DumpTest, NothingToShapeKeepsPreviousFiles)
{
	struct Case {
		const char *name;
		const char *interfaces;
		const char *rules;  /* eth0's rule file, or "" */
	} cases[] = {
		{"no interface up, no PPPoE", "[eth0]\n\tup=no\n", ""},
		{"up, no rule file", "[eth0]\n", ""},
		{"up, only disabled rules", "[eth0]\n", "[RULE_00001]\n\tports=ALL\n\tenabled=0\n"
							 "\tprotocol=3\n\tminrate=1\n\tmaxrate=0\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		WriteOldOutputs(Out());
		Interfaces(c.interfaces);
		// The root is reused by all cases, so a rule file from an earlier one must not turn "no
		// rule file" into something else.
		unlink((Dir() + "/eth0.conf").c_str());
		if (*c.rules)
			Rules("eth0", c.rules);
		auto before = Snapshot(Out());
		EXPECT_EQ(Dump(DumpPaths(Out())), 0);
		EXPECT_EQ(Snapshot(Out()), before);
	}
}

TEST_F(DumpTest, ResultCountsEachMangleFile)
{
	Interfaces("[eth0]\n[eth1]\n");
	Rules("eth0", Rule(1, "ALL", 10, 100) + Rule(2, "ALL", 10, 200));
	Rules("eth1", Rule(1, "ALL", 10, 0));

	QOVA_FW_TC_DUMP_PATHS both = DumpPaths(Out());
	// Three rules, each with lines in both tables, count 3 + 3 = 6; without the IPv6 table the
	// same system gives 3.
	EXPECT_EQ(Dump(both), 6);
	EXPECT_EQ(Outputs(), kAllOutputs);
	ExpectConsumersAccept(both);
	// The blank after "ip" matters: it keeps the ipv6 filters out of the ipv4 count.
	EXPECT_EQ(Count(ReadFile(both.cmd_path), " protocol ip handle "), 3);
	EXPECT_EQ(Count(ReadFile(both.cmd_path), " protocol ipv6 handle "), 3);

	// A recognisable old file shows that a dump not asked for an IPv6 table leaves an existing one
	// alone, rather than emptying or removing it.
	WriteFile(both.rules6_path, "old v6\n");
	QOVA_FW_TC_DUMP_PATHS v4only = DumpPaths(Out(), false);
	EXPECT_EQ(Dump(v4only), 3);
	EXPECT_EQ(ReadFile(both.rules6_path), "old v6\n");
	EXPECT_FALSE(FileExists(std::string(both.rules6_path) + ".tmp"));
	EXPECT_EQ(Count(ReadFile(both.cmd_path), " protocol ip handle "), 3);
	EXPECT_EQ(Count(ReadFile(both.cmd_path), " protocol ipv6 handle "), 0);
	ExpectConsumersAccept(v4only);
}

/* A mangle table that receives no rule keeps its previous file. */
TEST_F(DumpTest, TableWithoutRulesIsNotReplaced)
{
	Interfaces("[eth0]\n");
	Rules("eth0", Rule(1, "ALL", 10, 0, "192.0.2.7"));
	WriteOldOutputs(Out());
	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(Out());
	// An IPv4 source address cannot match in the IPv6 table, so the one rule counts once instead
	// of twice.
	EXPECT_EQ(Dump(p), 1);
	EXPECT_EQ(ReadFile(p.rules6_path), "old v6\n");
	EXPECT_NE(ReadFile(p.rules_path).find("-s 192.0.2.7"), std::string::npos);
	EXPECT_EQ(Outputs(), kAllOutputs);
	// The IPv6 file still holds the text "old v6", which is no table, so only the files this dump
	// wrote are given to their consumers.
	ExpectAccepted(Consumer::kIptables, p.rules_path);
	ExpectShellSyntax(p.cmd_path);
}

// Drains the inotify descriptor and returns the names in the order of the events. The descriptor
// must be non-blocking: the loop ends when read() fails because the queue is empty, and would
// otherwise hang there.
std::vector<std::string> MovedNames(int fd)
{
	std::vector<std::string> names;
	alignas(struct inotify_event) char buf[8192];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
		for (char *p = buf; p < buf + n;) {
			auto *ev = reinterpret_cast<struct inotify_event *>(p);
			if (ev->len)
				names.push_back(ev->name);
			// Records vary in size: the name follows the fixed header and len includes its
			// padding, so both must be added to reach the next record.
			p += sizeof *ev + ev->len;
		}
	}
	return names;
}

TEST_F(DumpTest, RenamesScriptResetIpv6Ipv4)
{
	Interfaces("[eth0]\n");
	Rules("eth0", Rule(1, "ALL", 10, 0));
	int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(fd, 0);
	// The watch must exist before the dump runs. IN_MOVED_TO reports the target name of each
	// rename, so creating and writing the temporaries adds no events.
	ASSERT_GE(inotify_add_watch(fd, Out().c_str(), IN_MOVED_TO), 0);
	EXPECT_EQ(Dump(DumpPaths(Out())), 2);
	EXPECT_EQ(MovedNames(fd), (std::vector<std::string>{"tc_cmd.sh", "tc_cmd.sh.reset",
							    "tc_6_rules.dump", "tc_rules.dump"}));
	close(fd);
}

/*
 * An output that cannot be installed (a failed rename: EIO, a full disk, a
 * directory in the way) fails the dump: no set of outputs that lacks it is
 * handed on as done, and the outputs after it keep their old content.
 */
TEST_F(DumpTest, FailedRenameOfAnyOutputFailsTheDump)
{
	Interfaces("[eth0]\n");
	Rules("eth0", Rule(1, "ALL", 10, 0));
	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(Out());
	const std::string cmd = p.cmd_path, reset = cmd + ".reset";
	/* in the order they are installed */
	const std::string targets[] = {cmd, reset, p.rules6_path, p.rules_path};
	for (size_t blocked = 0; blocked < std::size(targets); blocked++) {
		SCOPED_TRACE(targets[blocked]);
		for (const std::string &t : targets)
			std::filesystem::remove_all(t);
		for (size_t i = 0; i < std::size(targets); i++)
			if (i != blocked)
				WriteFile(targets[i], "old\n");
		WriteFile(targets[blocked] + "/keep", "x");
		ClearLog();
		EXPECT_EQ(Dump(p), -1);
		EXPECT_TRUE(WasLogged(kSource, "Failed to rename " + targets[blocked] + ".tmp to " +
						       targets[blocked] + ", errno=Is a directory"))
			<< testing::PrintToString(LoggedLines());
		for (size_t i = blocked + 1; i < std::size(targets); i++)
			EXPECT_EQ(ReadFile(targets[i]), "old\n") << targets[i] << " was installed after it";
		std::filesystem::remove_all(targets[blocked]);
		unlink((targets[blocked] + ".tmp").c_str());
	}
}

/*
 * Links planted at every temporary's name (by a crash or by someone else)
 * are replaced, never written through: their targets keep their bytes.
 */
TEST_F(DumpTest, LinksAtTemporaryNamesAreNotFollowed)
{
	InstallFixture(root_, "worked_example");
	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(Out());
	TempDir elsewhere;
	const std::string temps[] = {std::string(p.rules_path) + ".tmp",
				     std::string(p.rules6_path) + ".tmp",
				     std::string(p.cmd_path) + ".tmp",
				     std::string(p.cmd_path) + ".reset.tmp"};
	for (size_t i = 0; i < std::size(temps); i++) {
		std::string victim = elsewhere / ("victim" + std::to_string(i));
		WriteFile(victim, "victim\n");
		ASSERT_EQ(symlink(victim.c_str(), temps[i].c_str()), 0);
	}
	EXPECT_EQ(Dump(p), 4);
	for (size_t i = 0; i < std::size(temps); i++)
		EXPECT_EQ(ReadFile(elsewhere / ("victim" + std::to_string(i))), "victim\n");
	for (const std::string &name : kAllOutputs)
		ExpectGolden(FixtureDir("worked_example/expected/" + name), Out() + "/" + name);
	EXPECT_EQ(Outputs(), kAllOutputs) << "no temporary or link is left";
}

/* Every failure: its result, its message, no target changed, no temporary left. */
struct FailCase {
	// Also becomes the last part of the gtest test name, so it must be unique and made of letters
	// and digits.
	const char *name;
	const char *interfaces;  /* nullptr: network.conf cannot be read */
	std::vector<std::pair<std::string, std::string>> rules;
	const char *blocker;     /* directory made in the output directory, or "" */
	bool noServices;
	rlim_t sizeLimit;        /* 0: none */
	int result;
	std::string message;     /* "@" stands for the output directory */
};

// gtest finds this overload by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const FailCase &c, std::ostream *os)
{
	*os << c.name;
}

class DumpFailure : public DumpTest, public testing::WithParamInterface<FailCase> {};

TEST_P(DumpFailure, LeavesEveryTargetAsItWas)
{
	const FailCase &tc = GetParam();
	// A directory in place of network.conf makes reading it fail, which differs from a readable
	// file that lists no interface.
	if (tc.interfaces)
		Interfaces(tc.interfaces);
	else
		MakeDirs(root_ / "/etc/qova/network.conf");
	for (const auto &[adapter, text] : tc.rules)
		Rules(adapter, text);
	if (tc.noServices)
		unlink((root_ / "/etc/qova/services.conf").c_str());
	WriteOldOutputs(Out());
	// The blocker is made before the snapshot, so it belongs to the state that must survive and is
	// not mistaken for a leftover.
	if (*tc.blocker)
		MakeDirs(Out() + "/" + tc.blocker);
	auto before = Snapshot(Out());
	// Plants a known error record. Messages that quote the current error then end in "[0x0B00
	// probe.c:7]", which the expected texts can spell out.
	MOKUCErrSetEx(0x0B00, "probe.c", 7);
	ClearLog();

	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(Out());
	// The limit covers the dump call alone; the old outputs and the configuration are already on
	// disk by then.
	int r = tc.sizeLimit ? WithFileSizeLimit(tc.sizeLimit, [&] { return Dump(p); })
			     : Dump(p);

	EXPECT_EQ(r, tc.result);
	EXPECT_EQ(Snapshot(Out()), before);
	std::string message = tc.message;
	if (size_t at = message.find('@'); at != std::string::npos)
		message.replace(at, 1, Out());
	EXPECT_TRUE(WasLogged(kSource, message)) << testing::PrintToString(LoggedLines());
}

/* Long SELF port lists: the tables grow far faster than the scripts. */
std::string ManyPorts()
{
	std::string ports = "SELF:";
	for (int i = 0; i < 40; i++) {
		if (i)
			ports += ',';
		ports += std::to_string(1000 + i);
	}
	return ports + ":dest";
}

// The rate cases sit on exact numbers. In SecondEntryMaxTotal, eth1 is one over 4294967 while eth0
// is fine, and the message shows 4294968 without eth0's 100, so totals are kept per interface. In
// MaxOverShare the two rules with maximum 0 share what the first leaves: (4294967 - 3000000) / 2 =
// 647483, rounded down, which is less than 3000000, hence -3.
INSTANTIATE_TEST_SUITE_P(
	Failures, DumpFailure,
	testing::Values(
		FailCase{"SecondEntryMaxTotal", "[eth0]\n[eth1]\n",
			 {{"eth0", Rule(1, "ALL", 10, 100)}, {"eth1", Rule(1, "ALL", 10, 4294968)}},
			 "", false, 0, -2,
			 "illegal tc value: manual maxTotal(4294968.000000) larger than TC_VALUE_MAX(4294967)[0x0B00 probe.c:7]"},
		FailCase{"MaxOverShare", "[eth0]\n",
			 {{"eth0", Rule(1, "ALL", 10, 3000000) + Rule(2, "ALL", 10, 0) + Rule(3, "ALL", 10, 0)}},
			 "", false, 0, -3,
			 "illegal tc value: maxValue(3000000) larger than avgUnlimitValue(647483)[0x0B00 probe.c:7]"},
		FailCase{"NoServiceCatalogue", "[eth0]\n", {{"eth0", Rule(1, "ALL", 10, 0)}}, "", true, 0,
			 -1, "Failed to enum services, ret=0"},
		FailCase{"Ipv4Temporary", "[eth0]\n", {{"eth0", Rule(1, "ALL", 10, 0)}},
			 "tc_rules.dump.tmp", false, 0, -1,
			 "Failed to fopen @/tc_rules.dump.tmp, errno=Is a directory"},
		FailCase{"Ipv6Temporary", "[eth0]\n", {{"eth0", Rule(1, "ALL", 10, 0)}},
			 "tc_6_rules.dump.tmp", false, 0, -1,
			 "Failed to fopen @/tc_6_rules.dump.tmp, errno=Is a directory"},
		FailCase{"ScriptTemporary", "[eth0]\n", {{"eth0", Rule(1, "ALL", 10, 0)}},
			 "tc_cmd.sh.tmp", false, 0, -1,
			 "Fail to dump @/tc_cmd.sh[0x0B00 probe.c:7]"},
		FailCase{"ResetTemporary", "[eth0]\n", {{"eth0", Rule(1, "ALL", 10, 0)}},
			 "tc_cmd.sh.reset.tmp", false, 0, -1,
			 "Failed to fopen @/tc_cmd.sh.reset.tmp, errno=Is a directory"},
		/* the tables outgrow the limit, the scripts would not: none is replaced */
		FailCase{"TableWriteFails", "[eth0]\n",
			 {{"eth0", Rule(1, ManyPorts(), 10, 0) + Rule(2, ManyPorts(), 10, 0) +
					   Rule(3, ManyPorts(), 10, 0)}},
			 "", false, 2000, -1, "Failed to write @/tc_rules.dump.tmp, errno=File too large"},
		FailCase{"ScriptWriteFails", "[eth0]\n",
			 {{"eth0", Rule(1, "ALL", 10, 0) + Rule(2, "ALL", 10, 0) + Rule(3, "ALL", 10, 0) +
					   Rule(4, "ALL", 10, 0)}},
			 "", false, 700, -1, "Failed to write @/tc_cmd.sh.tmp, errno=File too large"},
		FailCase{"InterfacesUnreadable", nullptr, {}, "", false, 0, -1,
			 "Failed to enumerate network interface"}),
	[](const testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

/*
 * tc reads handles as hexadecimal: the leaf handle of class n is n + 1001,
 * so 8999 classes end at 9999, and one more would not read back (the
 * minors end at 9100: "500" is skipped, being the default class).
 */
TEST_F(DumpTest, ClassesUpToTheLastHandleTcReads)
{
	Interfaces("[eth0]\n");
	for (int count : {8999, 9000}) {
		SCOPED_TRACE(count);
		std::string rules;
		for (int i = 1; i <= count; i++)
			rules += Rule(i, "ALL", 1, 0);
		Rules("eth0", rules);
		// Written anew for each count, because the successful run with 8999 has replaced them and
		// the refused run must be compared with known old files.
		WriteOldOutputs(Out());
		auto before = Snapshot(Out());
		ClearLog();
		int r = Dump(DumpPaths(Out()));
		if (count == 8999) {
			// Every class comes from one rule with lines in both tables, hence twice the count.
			EXPECT_EQ(r, 2 * 8999);
			std::string script = ReadFile(Out() + "/tc_cmd.sh");
			// Checks the very last class. Counting from 1, class 8999 has leaf handle 8999 + 1000
			// = 9999 and, with one minor skipped, minor 8999 + 101 = 9100. The next handle would
			// be 10000, which read as hexadecimal no longer fits the 16 bits of a handle's major
			// number.
			EXPECT_NE(script.find("\ntc qdisc add dev eth0 parent 11:9100 handle 9999: sfq\n"),
				  std::string::npos);
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(Snapshot(Out()), before);
			EXPECT_TRUE(WasLogged(kSource, "Too many tc classes on eth0: 9000, at most 8999 "
						       "fit the handles tc reads"))
				<< testing::PrintToString(LoggedLines());
		}
	}
}

} // namespace
