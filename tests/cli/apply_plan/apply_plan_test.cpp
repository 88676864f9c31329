/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The control script's decisions: the line shapes it accepts (a table with
 * the dump's own lines and hostile ones), the plan of a reload, the loaders'
 * input and the configuration composed after a device kept its old tree.
 */
#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "apply_plan.h"

namespace cli {
namespace {

struct TcCase {
	const char *line;
	bool ok;
};

const TcCase kTcCases[] = {
	/* what the dump writes */
	{"tc qdisc del dev eth0 root", true},
	{"tc qdisc add dev eth0 root handle 11: htb default 500 r2q 1", true},
	{"tc qdisc add dev eth0 root handle 11: stab overhead 34 linklayer atm htb default 500 r2q 1", true},
	{"tc qdisc add dev eth0 root handle 11: stab overhead 0 htb default 500 r2q 1", true},
	{"tc qdisc add dev eth0 root handle 11: stab linklayer ethernet htb default 500 r2q 1", true},
	{"tc class add dev eth0 parent 11: classid 11:1 htb rate 4294967kbps ceil 4294967kbps quantum 2048", true},
	{"tc class add dev eth0 parent 11:1 classid 11:101 htb rate 100kbps ceil 1000kbps prio 0 quantum 2048", true},
	{"tc class add dev eth0 parent 11:1 classid 11:500 htb rate 800kbps ceil 950kbps prio 7 quantum 2048", true},
	{"tc qdisc add dev eth0 parent 11:101 handle 1001: sfq", true},
	{"tc qdisc add dev ppp0 parent 13:101 handle 1001: fq_codel", true},
	{"tc qdisc add dev eth0 parent 11:101 handle 1001: cake besteffort", true},
	{"tc qdisc add dev eth0 parent 11:500 handle 500: fq_codel", true},
	{"tc filter add dev eth0 parent 11: protocol ip handle 101 fw classid 11:101", true},
	{"tc filter add dev br-lan.1 parent 11: protocol ipv6 handle 101 fw classid 11:101", true},
	/* plain words, but nothing the dump writes */
	{"tc exec bpf import sock run /bin/sh", false},
	{"tc exec bpf import sock run dev eth1", false},
	{"tc filter add dev eth0 parent 11: protocol ip handle 101 fw classid 11:101 action drop", false},
	{"tc filter add dev eth0 parent 11: protocol ip u32 match u32 0 0 action drop", false},
	{"tc qdisc add dev eth0 root handle 11: netem loss 100%", false},
	{"tc qdisc add dev eth0 parent 11:101 handle 1001: pfifo limit 1", false},
	{"tc qdisc add dev eth0 parent 11:101 handle 1001: cake", false},
	{"tc qdisc del dev eth0 parent 11:101", false},
	{"tc class add dev eth0 parent 11:1 classid 11:101 htb rate 100kbps ceil 1000kbps prio 0 quantum 2048 burst 1", false},
	{"tc class add dev eth0 parent 11:1 classid 12:101 htb rate 100kbps ceil 1000kbps prio 0 quantum 2048", false},
	{"tc class add dev eth0 parent 11:1 classid 11:101 htb rate 0100kbps ceil 1000kbps prio 0 quantum 2048", false},
	{"tc qdisc add dev eth0 root handle 11: stab htb default 500 r2q 1", false},
	{"tc qdisc add dev eth0 root handle 11: stab overhead 300 htb default 500 r2q 1", false},
	{"tc qdisc add dev eth0 root handle 11: htb default 1 r2q 1", false},
	{"tc qdisc  add dev eth0 root handle 11: htb default 500 r2q 1", false},
	{"tc qdisc add dev eth0 root handle 11: htb default 500 r2q 1 ", false},
	{"tc -b /etc/shadow", false},
	{"tc qdisc add dev eth0;reboot root handle 11: htb default 500 r2q 1", false},
	{"tc qdisc del dev ../../x root", false}, /* the device names a file of the split */
	{"tc qdisc del dev abcdefghijklmnop root", false},
	{"qdisc del dev eth0 root", false},
	{"#add root qdisc", true},
	{"", true},
};

TEST(ApplyGrammar, TcLines)
{
	for (const TcCase &c : kTcCases) {
		TcLine t;
		bool comment;
		EXPECT_EQ(ParseTcScriptLine(c.line, &t, &comment), c.ok) << c.line;
	}
}

TEST(ApplyGrammar, TcValues)
{
	TcLine t;
	bool comment;
	ASSERT_TRUE(ParseTcScriptLine(
		"tc class add dev eth1 parent 12:1 classid 12:103 htb rate 5kbps ceil 70kbps prio 2 quantum 2048", &t,
		&comment));
	EXPECT_EQ(t.kind, TcKind::kClass);
	EXPECT_EQ(t.dev, "eth1");
	EXPECT_EQ(t.handle, 12u);
	EXPECT_EQ(t.minor, 103u);
	EXPECT_EQ(t.rate, 5u);
	EXPECT_EQ(t.ceil, 70u);
	EXPECT_EQ(t.prio, 2u);
	ASSERT_TRUE(ParseTcScriptLine("tc qdisc add dev eth0 root handle 11: stab overhead 34 linklayer atm htb "
				      "default 500 r2q 1",
				      &t, &comment));
	EXPECT_EQ(t.stab, " stab overhead 34 linklayer atm");
}

struct MarkCase {
	const char *line;
	int family;
	bool ok;
};

const MarkCase kMarkCases[] = {
	{"-A POSTROUTING -o eth0 -p tcp -m multiport --dports 80,443  -j MARK --set-xmark 101", 4, true},
	{"-A POSTROUTING -o eth0 -p tcp  -m multiport --dports 80,443 -j RETURN", 4, true},
	{"-A POSTROUTING -o eth1    -j MARK --set-xmark 101", 4, true},
	{"-A POSTROUTING -o ppp0 -p udp --dport 1194  -j MARK --set-xmark 101", 4, true},
	{"-A POSTROUTING -o eth0 -p tcp --sport 22 -d 192.168.10.0/24 -j MARK --set-xmark 102", 4, true},
	{"-A POSTROUTING -o eth0 -p tcp -d 192.168.10.0/255.255.255.0 --sport 22 -j RETURN", 4, true},
	{"-A POSTROUTING -o eth0  -m iprange --dst-range 10.0.0.1-10.0.0.9 -j MARK --set-xmark 103", 4, true},
	{"-A POSTROUTING -o eth1 -p tcp --dport 22 -s 2001:db8:10::/64 -j MARK --set-xmark 101", 6, true},
	{"-A POSTROUTING -o eth0 -p tcp -m multiport --dports 1000:2000,3000 -j MARK --set-xmark 101", 4, true},
	/* hostile */
	{"-A POSTROUTING -o eth0 -j DROP", 4, false},
	{"-A POSTROUTING -o eth0 -j MARK --set-xmark 101 -j DROP", 4, false},
	{"-A POSTROUTING -o eth0 -j MARK --set-xmark 0x65/0xff", 4, false},
	{"-A POSTROUTING -o eth0 -m comment --comment x -j RETURN", 4, false},
	{"-A POSTROUTING -o eth0 -j LOG", 4, false},
	{"-A INPUT -o eth0 -j RETURN", 4, false},
	{"-I POSTROUTING -o eth0 -j RETURN", 4, false},
	{"-A POSTROUTING -j RETURN", 4, false},
	{"-A POSTROUTING -o eth0 --dport 80 -j RETURN", 4, false},
	{"-A POSTROUTING -o eth0 -p icmp -j RETURN", 4, false},
	{"-A POSTROUTING -o eth0 -p tcp --dport 70000 -j RETURN", 4, false},
	{"-A POSTROUTING -o eth0 -d 2001:db8::1 -j RETURN", 4, false},
	{"-A POSTROUTING -o eth0 -d 10.0.0.1 -d 10.0.0.2 -j RETURN", 4, false},
	{"-A POSTROUTING -o eth0 -d 10.0.0.1/33 -j RETURN", 4, false},
	{"-A POSTROUTING -o eth0 -j RETURN\t", 4, false},
};

TEST(ApplyGrammar, MarkLines)
{
	for (const MarkCase &c : kMarkCases) {
		std::string dev;
		EXPECT_EQ(ParseMarkLine(c.line, c.family, &dev), c.ok) << c.line;
	}
}

class Work : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/apply_plan_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }
	std::string Put(const std::string &name, const std::string &text)
	{
		EXPECT_TRUE(apply::WriteText(dir + "/" + name, text));
		return dir + "/" + name;
	}
	std::string Get(const std::string &name)
	{
		auto l = apply::ReadLines(dir + "/" + name);
		if (!l)
			return "<none>";
		std::string s;
		for (const std::string &x : *l)
			s += x + "\n";
		return s;
	}
	std::string dir;
};

const char kScript[] = "\n######## Begin of eth0 #######\n#reset eth0\ntc qdisc del dev eth0 root\n\n"
		       "#add root qdisc\ntc qdisc add dev eth0 root handle 11: htb default 500 r2q 1\n"
		       "tc class add dev eth0 parent 11: classid 11:1 htb rate 64kbps ceil 64kbps quantum 2048\n"
		       "######## End of eth0 #######\n"
		       "\n######## Begin of eth1 #######\n#reset eth1\ntc qdisc del dev eth1 root\n"
		       "tc qdisc add dev eth1 root handle 12: htb default 500 r2q 1\n"
		       "######## End of eth1 #######\n";

const char kMangle[] = "*mangle\n:PREROUTING ACCEPT\n:POSTROUTING ACCEPT\n#eth0 \n"
		       "-A POSTROUTING -o eth0    -j MARK --set-xmark 101\n-A POSTROUTING -o eth0    -j RETURN\n"
		       "#eth1 \n-A POSTROUTING -o eth1    -j MARK --set-xmark 101\n"
		       "-A POSTROUTING -o eth1    -j RETURN\nCOMMIT\n";

TEST_F(Work, PlanDeletesBothRootsAndBatchesTheDevicesThatAreUp)
{
	apply::ReloadInput in{dir, " eth0:up eth1:down ", " ", Put("new.sh", kScript), Put("old.sh", ""),
			      dir + "/none.reset", dir + "/etc.reset", Put("m4", kMangle), dir + "/m6",
			      dir + "/state", ""};
	ASSERT_EQ(mkdir((dir + "/n").c_str(), 0755), 0);
	std::ostringstream out;
	ASSERT_EQ(apply::PlanReload(in, out), 0);
	EXPECT_EQ(out.str(), "dev eth0 up 1 2\ndev eth1 down 3 2\n");
	EXPECT_EQ(Get("del"), "qdisc del dev eth0 root\nqdisc del dev eth1 root\n");
	EXPECT_EQ(Get("batch"), "qdisc add dev eth0 root handle 11: htb default 500 r2q 1\n"
				"class add dev eth0 parent 11: classid 11:1 htb rate 64kbps ceil 64kbps quantum 2048\n");
	EXPECT_EQ(Get("chunks"), "1 2\n");
}

TEST_F(Work, PlanRefusesAHostileLineAnywhere)
{
	for (const char *hostile : {"tc exec bpf import sock run x", "tc filter add dev eth0 parent 11: protocol ip "
								  "handle 101 fw classid 11:101 action drop"}) {
		apply::ReloadInput in{dir, "*", " ", Put("new.sh", std::string(kScript) + hostile + "\n"),
				      Put("old.sh", ""), dir + "/x", dir + "/y", Put("m4", kMangle), dir + "/m6",
				      dir + "/state", ""};
		std::ostringstream out;
		EXPECT_EQ(apply::PlanReload(in, out), 1);
		EXPECT_EQ(out.str(), "bad tc " + dir + "/new.sh\n");
	}
	apply::ReloadInput in{dir, "*", " ", Put("new.sh", kScript), Put("old.sh", ""), dir + "/x", dir + "/y",
			      Put("m4", std::string(kMangle).insert(sizeof(kMangle) - 8, "-A POSTROUTING -o eth0 -j DROP\n")),
			      dir + "/m6", dir + "/state", ""};
	std::ostringstream out;
	EXPECT_EQ(apply::PlanReload(in, out), 1);
	EXPECT_EQ(out.str(), "bad mangle " + dir + "/m4\n");
}

TEST_F(Work, ChunksHoldWholeDevices)
{
	std::vector<std::string> plan = {"dev a up 1 5000", "dev b missing 5001 5000", "dev c up 5001 9000",
					 "dev d up 9001 20000"};
	EXPECT_EQ(apply::ChunkEnd(plan, 1), 5000);
	EXPECT_EQ(apply::ChunkEnd(plan, 5001), 9000);
	EXPECT_EQ(apply::ChunkEnd(plan, 9001), 20000); /* a larger device alone */
}

/* One tc batch read the trees: each device's part is known by its qdiscs, as "qdisc show" names them. */
TEST(KernelShow, EachDeviceGetsOnlyItsOwnLines)
{
	const std::vector<std::string> batch = {"qdisc show",
						"qdisc show dev eth0", "class show dev eth0", "filter show dev eth0",
						"qdisc show dev eth1", "class show dev eth1", "filter show dev eth1",
						"qdisc show dev eth2", "class show dev eth2", "filter show dev eth2"};
	const std::vector<std::string> all = {
		"qdisc htb 11: dev eth0 root refcnt 2 r2q 1 default 0x1f4",
		"qdisc sfq 1001: dev eth0 parent 11:101 limit 127p",
		"qdisc htb 12: dev eth1 root refcnt 2 r2q 1 default 0x1f4",
		"qdisc htb 13: dev eth2 root refcnt 2 r2q 1 default 0x1f4 ",
	};
	const std::vector<std::string> eth0 = {"qdisc htb 11: root refcnt 2 r2q 1 default 0x1f4",
					       "qdisc sfq 1001: parent 11:101 limit 127p",
					       "class htb 11:1 root rate 364Kbit ceil 364Kbit",
					       "filter parent 11: protocol ip pref 49152 fw chain 0"};
	const std::vector<std::string> eth1 = {"qdisc htb 12: root refcnt 2 r2q 1 default 0x1f4",
					       "class htb 12:1 root rate 64Kbit ceil 64Kbit"};
	const std::vector<std::string> eth2 = {"qdisc htb 13: root refcnt 2 r2q 1 default 0x1f4",
					       "class htb 13:1 root rate 8Kbit ceil 8Kbit"};
	struct Case {
		const char *what;
		std::vector<std::vector<std::string>> parts;
		std::map<std::string, std::vector<std::string>> want;
	};
	const std::vector<std::string> none;
	const std::vector<Case> cases = {
		{"all printed", {eth0, eth1, eth2},
		 {{"eth0", {eth0[2], eth0[3]}}, {"eth1", {eth1[1]}}, {"eth2", {eth2[1]}}}},
		/* eth1 went away between the two listings: eth2's lines are not taken for its */
		{"one printed nothing", {eth0, eth2}, {{"eth0", {eth0[2], eth0[3]}}, {"eth1", none}, {"eth2", {eth2[1]}}}},
		/* a device whose qdiscs changed between the listings: not read, so built anew */
		{"qdiscs differ", {eth0, {"qdisc htb 99: root refcnt 2", eth1[1]}, eth2},
		 {{"eth0", {eth0[2], eth0[3]}}, {"eth1", none}, {"eth2", {eth2[1]}}}},
		{"nothing printed", {}, {{"eth0", none}, {"eth1", none}, {"eth2", none}}},
	};
	for (const Case &c : cases) {
		std::vector<std::string> printed = c.parts.empty() ? std::vector<std::string>{} : all;
		for (const auto &p : c.parts)
			printed.insert(printed.end(), p.begin(), p.end());
		apply::KernelShow k = apply::ReadKernelShow(batch, printed);
		EXPECT_EQ(k.trees, c.want) << c.what;
		EXPECT_EQ(k.qdiscs.size(), c.parts.empty() ? 0U : all.size()) << c.what;
	}
}

TEST_F(Work, MarksGoIntoOneChainPerDeviceLeavingOutSkippedOnes)
{
	ASSERT_TRUE(apply::WriteText(dir + "/tc_rules.dump", kMangle));
	Put("state", "eth0 applied\neth1 skipped down\n");
	Put("ours4.save", "*mangle\n:QOVATC - [0:0]\n:QOVATC_eth9 - [0:0]\n-A POSTROUTING -j QOVATC\n"
			  "-A QOVATC -o eth9 -g QOVATC_eth9\nCOMMIT\n");
	std::ostringstream out, err;
	ASSERT_EQ(apply::MarksPrepare(dir, dir, {4, 6}, out, err), 0) << err.str();
	EXPECT_EQ(out.str(), "4 load\n6 none\n");
	std::string in = Get("mangle4.in");
	const std::string sum = "-A QOVATC-S_eth0 -j MARK --set-xmark ";
	ASSERT_NE(in.find(sum), std::string::npos) << in;
	in.erase(in.find(sum) + sum.size(), in.find('\n', in.find(sum)) - in.find(sum) - sum.size());
	EXPECT_EQ(in, "*mangle\n:QOVATC - [0:0]\n-F QOVATC\n:QOVATC-M_101 - [0:0]\n-F QOVATC-M_101\n"
		      "-A QOVATC-M_101 -j MARK --set-xmark 101\n:QOVATC_eth0 - [0:0]\n-F QOVATC_eth0\n"
		      ":QOVATC-S_eth0 - [0:0]\n-F QOVATC-S_eth0\n-A QOVATC_eth0 -g QOVATC-M_101\n" + sum +
			      "\n-A QOVATC -o eth0 -g QOVATC_eth0\n-F QOVATC_eth9\n-X QOVATC_eth9\nCOMMIT\n");
	Put("tc_rules.dump", std::string(kMangle) + "-A POSTROUTING -o eth0 -j DROP\n");
	std::ostringstream out2, err2;
	EXPECT_EQ(apply::MarksPrepare(dir, dir, {4}, out2, err2), 2);
	EXPECT_NE(err2.str().find("is not a mangle table file"), std::string::npos);
}

/* The plan and the marks in one run: the planned state, the loaders' input, and a bad file judged once. */
TEST_F(Work, PlannedMarksFollowThePlan)
{
	const std::string plan = "dev eth0 up 1 2\ndev eth1 down 3 2\ndev ppp0 missing 3 2\ndev eth2 inplace 3 2\n";
	Put("tc_rules.dump", kMangle);
	Put("ours4.save", "");
	std::string bad;
	std::ostringstream err;
	ASSERT_EQ(apply::PlannedMarks(plan, dir, dir, {4, 6}, err, &bad), 0) << err.str();
	EXPECT_EQ(bad, "");
	EXPECT_EQ(Get("state"), "eth0 applied\neth1 skipped down\nppp0 skipped not present\neth2 applied\n");
	EXPECT_EQ(Get("lm_plan"), "4 load\n6 none\n");
	/* eth1 is down: its lines are left out */
	EXPECT_NE(Get("mangle4.in").find("-A QOVATC -o eth0 -g QOVATC_eth0\n"), std::string::npos);
	EXPECT_EQ(Get("mangle4.in").find("eth1"), std::string::npos);

	/* without families only the state */
	unlink((dir + "/lm_plan").c_str());
	ASSERT_EQ(apply::PlannedMarks(plan, dir, dir, {}, err, &bad), 0);
	EXPECT_NE(access((dir + "/lm_plan").c_str(), F_OK), 0);

	/* a line the dump does not write, in a file the plan left to it: named as the plan names one */
	Put("tc_6_rules.dump", "*mangle\n-A POSTROUTING -o eth0 -j DROP\nCOMMIT\n");
	std::ostringstream err2;
	EXPECT_EQ(apply::PlannedMarks(plan, dir, dir, {4, 6}, err2, &bad), 1);
	EXPECT_EQ(bad, dir + "/tc_6_rules.dump");
	EXPECT_EQ(err2.str(), "") << "the plan's caller says it";
}

TEST_F(Work, ComposeTakesAKeptDeviceFromTheOldConfiguration)
{
	ASSERT_EQ(mkdir((dir + "/new").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir + "/old").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
	std::string oldScript = kScript;
	oldScript.replace(oldScript.find("64kbps ceil 64kbps"), 18, "32kbps ceil 32kbps");
	Put("new/tc_cmd.sh", kScript);
	Put("old/tc_cmd.sh", oldScript);
	Put("new/tc_rules.dump", kMangle);
	std::string oldMangle = kMangle;
	oldMangle.replace(oldMangle.find("eth0    -j MARK"), 4, "eth0 -p tcp --dport 80");
	oldMangle.replace(oldMangle.find("eth0    -j RETURN"), 4, "eth0 -p tcp --dport 80");
	Put("old/tc_rules.dump", oldMangle);
	Put("state", "eth0 kept tc refused its lines\neth1 failed tc refused its lines\n");
	ASSERT_EQ(apply::Compose(dir + "/new", dir + "/old", dir + "/out", dir + "/state"), 0);
	EXPECT_NE(Get("out/tc_cmd.sh").find("32kbps"), std::string::npos);
	EXPECT_EQ(Get("out/tc_cmd.sh").find("eth1"), std::string::npos);
	EXPECT_EQ(Get("out/tc_cmd.sh.reset"), "\n######## Begin of eth0 #######\n#reset eth0\ntc qdisc del dev eth0 "
					      "root\n######## End of eth0 #######\n");
	EXPECT_EQ(Get("out/tc_rules.dump"), "*mangle\n:PREROUTING ACCEPT\n:POSTROUTING ACCEPT\n#eth0 \n"
					    "-A POSTROUTING -o eth0 -p tcp --dport 80    -j MARK --set-xmark 101\n"
					    "-A POSTROUTING -o eth0 -p tcp --dport 80    -j RETURN\nCOMMIT\n");
}

} // namespace
} // namespace cli
