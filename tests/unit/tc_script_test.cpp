/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The tc script and its reset script, written from hand-built trees. */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "dump_support.h"
#include "firewall_tc_rule_dump/internal.h"
#include "support/fs.h"
#include "support/limits.h"
#include "support/syslog_capture.h"

namespace {

using namespace qova::test;

constexpr const char kSource[] = "firewall_tc_rule_dump";

// Owns the list hanging off head and frees it when the test's scope ends, also when a failed
// ASSERT leaves the test early. Do not copy a Tree: both copies would free the same list.
struct Tree {
	QOVA_FW_TC_QDISC *head = nullptr;
	~Tree() { QOVAFwTcQdiscFree(head); }
};

/* Roots linked in order, each settled by ClassCeilFill when it has classes. */
void Link(Tree &tree, std::vector<QOVA_FW_TC_QDISC *> roots)
{
	// link holds the address of the pointer to fill next: tree.head at first, then the next field
	// of the root just added. The vector's order is kept with no special case for the first root.
	QOVA_FW_TC_QDISC **link = &tree.head;
	for (QOVA_FW_TC_QDISC *q : roots) {
		// A root without classes has nothing to settle and is linked as it is. ASSERT_EQ returns
		// from the function it stands in, which is why Link has to return void.
		if (q->level2_classes) {
			ASSERT_EQ(qova::ClassCeilFill(atoi(q->handle), q->level2_classes,
						      &q->level1_classes),
				  0);
		}
		*link = q;
		link = &q->next;
	}
}

TEST(TcCmdDump, WorkedExampleMatchesGolden)
{
	TempDir out;
	Tree tree;
	Link(tree, {BuildRoot("eth0", 0, {{100, 1000}, {50, 0}})});
	ASSERT_EQ(qova::TcCmdDump((out / "tc_cmd.sh").c_str(), tree.head, true), 0);
	ExpectGolden(FixtureDir("worked_example/expected/tc_cmd.sh"), out / "tc_cmd.sh");
	ExpectGolden(FixtureDir("worked_example/expected/tc_cmd.sh.reset"),
		     out / "tc_cmd.sh.reset");
	// The exact listing also shows that no .tmp file is left behind once both scripts are in
	// place.
	EXPECT_EQ(ListDir(out.path()), (std::vector<std::string>{"tc_cmd.sh", "tc_cmd.sh.reset"}));
}

TEST(TcCmdDump, GuaranteedRatesTcRefusesPrintAsOneKbps)
{
	/* a rule file's minrate -5 reaches the class as its unsigned 32 bits */
	for (unsigned rate : {0u, static_cast<unsigned>(-5), 0x80000000u}) {
		// The three rates are 0, 4294967291 and 2147483648; the trace puts the current one into a
		// failure message, as the loop repeats the same checks.
		SCOPED_TRACE(rate);
		TempDir out;
		Tree tree;
		Link(tree, {BuildRoot("eth0", 0, {{rate, 500}})});
		ASSERT_EQ(qova::TcCmdDump((out / "tc_cmd.sh").c_str(), tree.head, false), 0);
		EXPECT_NE(ReadFile(out / "tc_cmd.sh")
				  .find("classid 11:101 htb rate 1kbps ceil 500kbps prio 0"),
			  std::string::npos);
	}
}

TEST(TcCmdDump, SeveralInterfacesWithoutIpv6)
{
	TempDir out;
	Tree tree;
	// eth1 has no classes, so neither script gets a block for it. The handles still follow the
	// second argument: 0 gives 11: for eth0 and 2 gives 13: for lbr0.
	QOVA_FW_TC_QDISC *idle = BuildRoot("eth1", 1, {});
	/* a guaranteed rate of 0 is printed as the smallest rate tc takes */
	Link(tree, {BuildRoot("eth0", 0, {{0, 500}}), idle, BuildRoot("lbr0", 2, {{20, 0}})});
	ASSERT_EQ(qova::TcCmdDump((out / "tc_cmd.sh").c_str(), tree.head, false), 0);

	// With one class each, the level 1 class takes that class's ceiling as both rate and ceil: 500
	// on eth0. A maximum of 0, as on lbr0, is printed as 4294967kbps.
	EXPECT_EQ(ReadFile(out / "tc_cmd.sh"),
		  "\n######## Begin of eth0 #######"
		  "\n#reset eth0"
		  "\ntc qdisc del dev eth0 root"
		  "\n\n#add root qdisc"
		  "\ntc qdisc add dev eth0 root handle 11: htb default 500 r2q 1"
		  "\n\n#add level 1 class"
		  "\ntc class add dev eth0 parent 11: classid 11:1 htb rate 500kbps ceil 500kbps quantum 2048"
		  "\n\n#add level 2 class"
		  "\ntc class add dev eth0 parent 11:1 classid 11:101 htb rate 1kbps ceil 500kbps prio 0 quantum 2048"
		  "\n\n#add leaf qdisc"
		  "\ntc qdisc add dev eth0 parent 11:101 handle 1001: sfq"
		  "\n\n#add filter"
		  "\ntc filter add dev eth0 parent 11: protocol ip handle 101 fw classid 11:101"
		  "\n######## End of eth0 #######\n"
		  "\n######## Begin of lbr0 #######"
		  "\n#reset lbr0"
		  "\ntc qdisc del dev lbr0 root"
		  "\n\n#add root qdisc"
		  "\ntc qdisc add dev lbr0 root handle 13: htb default 500 r2q 1"
		  "\n\n#add level 1 class"
		  "\ntc class add dev lbr0 parent 13: classid 13:1 htb rate 4294967kbps ceil 4294967kbps quantum 2048"
		  "\n\n#add level 2 class"
		  "\ntc class add dev lbr0 parent 13:1 classid 13:101 htb rate 20kbps ceil 4294967kbps prio 0 quantum 2048"
		  "\n\n#add leaf qdisc"
		  "\ntc qdisc add dev lbr0 parent 13:101 handle 1001: sfq"
		  "\n\n#add filter"
		  "\ntc filter add dev lbr0 parent 13: protocol ip handle 101 fw classid 13:101"
		  "\n######## End of lbr0 #######\n");
	EXPECT_EQ(ReadFile(out / "tc_cmd.sh.reset"),
		  "\n######## Begin of eth0 #######\n#reset eth0\ntc qdisc del dev eth0 root"
		  "\n######## End of eth0 #######\n"
		  "\n######## Begin of lbr0 #######\n#reset lbr0\ntc qdisc del dev lbr0 root"
		  "\n######## End of lbr0 #######\n");
	// sh -n parses a script without running it, so no qdisc is touched. stderr is folded in, so
	// the exact 0 asks for exit status 0 and no syntax message.
	EXPECT_EQ(Shell("sh -n '" + out / "tc_cmd.sh" + "' 2>&1; echo $?"), "0\n");
	EXPECT_EQ(Shell("sh -n '" + out / "tc_cmd.sh.reset" + "' 2>&1; echo $?"), "0\n");
}

/* Every failure leaves the old scripts and no temporary of ours. */
struct FailCase {
	const char *name;
	const char *blocker;  /* made a directory before the call, or "" */
	rlim_t sizeLimit;     /* 0: none */
	std::string message;  /* with "@" for the output directory */
};

void PrintTo(const FailCase &c, std::ostream *os)
{
	*os << c.name;
}

class TcCmdDumpFailure : public testing::TestWithParam<FailCase> {};

TEST_P(TcCmdDumpFailure, LeavesTargetsAlone)
{
	const FailCase &tc = GetParam();
	TempDir out;
	WriteOldOutputs(out.path());
	if (*tc.blocker)
		MakeDirs(out / tc.blocker);
	// Taken after the blocker is made, so the comparison below also demands that the blocking
	// directory is still there.
	auto before = Snapshot(out.path());
	Tree tree;
	Link(tree, {BuildRoot("eth0", 0, {{100, 1000}, {50, 0}})});
	ClearLog();

	std::string cmd = out / "tc_cmd.sh";
	int r = tc.sizeLimit ? WithFileSizeLimit(tc.sizeLimit, [&] {
		return qova::TcCmdDump(cmd.c_str(), tree.head, true);
	})
			     : qova::TcCmdDump(cmd.c_str(), tree.head, true);

	EXPECT_EQ(r, -1);
	EXPECT_EQ(Snapshot(out.path()), before);
	std::string message = tc.message;
	// Replaces the first @ only, and each message needs one: without it find returns npos and
	// replace throws.
	message.replace(message.find('@'), 1, out.path());
	EXPECT_TRUE(WasLogged(kSource, message)) << testing::PrintToString(LoggedLines());
}

// Opening a directory for writing fails with EISDIR, and a write past the 200-byte limit fails
// with EFBIG; those give the two errno texts.
INSTANTIATE_TEST_SUITE_P(
	Scripts, TcCmdDumpFailure,
	testing::Values(
		FailCase{"ScriptTemporary", "tc_cmd.sh.tmp", 0,
			 "Failed to fopen @/tc_cmd.sh.tmp, errno=Is a directory"},
		FailCase{"ResetTemporary", "tc_cmd.sh.reset.tmp", 0,
			 "Failed to fopen @/tc_cmd.sh.reset.tmp, errno=Is a directory"},
		/* the disk fills up while the script is written */
		FailCase{"WriteFails", "", 200, "Failed to write @/tc_cmd.sh.tmp, errno=File too large"}),
	[](const testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

TEST(TcCmdDump, FailedRenameFailsAndKeepsTheResetScript)
{
	TempDir out;
	/* a non-empty directory cannot be replaced by a file */
	WriteFile(out / "tc_cmd.sh/keep", "x");
	Tree tree;
	Link(tree, {BuildRoot("eth0", 0, {{100, 1000}, {50, 0}})});
	ClearLog();
	std::string cmd = out / "tc_cmd.sh";
	WriteFile(cmd + ".reset", "old\n");
	EXPECT_EQ(qova::TcCmdDump(cmd.c_str(), tree.head, true), -1);
	EXPECT_TRUE(WasLogged(kSource, "Failed to rename " + cmd + ".tmp to " + cmd +
					       ", errno=Is a directory"))
		<< testing::PrintToString(LoggedLines());
	/* the script stays under its temporary name; the reset script is not replaced */
	ExpectGolden(FixtureDir("worked_example/expected/tc_cmd.sh"), cmd + ".tmp");
	EXPECT_EQ(ReadFile(cmd + ".reset"), "old\n");
	EXPECT_FALSE(FileExists(cmd + ".reset.tmp"));
}

} // namespace
