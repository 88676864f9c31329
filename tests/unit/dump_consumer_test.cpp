/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Whole systems through the dump: golden outputs, and the real consumers
 * (iptables-restore and ip6tables-restore in --test mode inside a private
 * network namespace, sh -n for the scripts) accepting what it writes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dump_support.h"
#include "support/consumers.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

namespace {

using namespace qova::test;

const std::vector<std::string> kOutputs = {"tc_6_rules.dump", "tc_cmd.sh", "tc_cmd.sh.reset",
					   "tc_rules.dump"};

std::vector<std::string> Outputs(const std::string &dir)
{
	std::vector<std::string> names;
	for (const std::string &n : ListDir(dir))
		if (n.rfind("tc_", 0) == 0)
			names.push_back(n);
	return names;
}

/*
 * Router topology with every kind of entry: a WAN interface with its own
 * and the "upload" rules, the LAN bridge whose "all" rules are limited to
 * its subnet, the bridge gbr that is never a NAT interface, a down
 * interface, wlan0 added for wireless, and the PPPoE connection on ppp0.
 */
TEST(DumpSystem, RouterMatchesGoldens)
{
	FakeRoot root;
	InstallFixture(root, "router");
	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(root / "/etc");
	ClearLog();
	EXPECT_EQ(QOVAFwTcRulesDump((root / "/etc/tc").c_str(), &p), 10)
		<< testing::PrintToString(LoggedLines());
	for (const std::string &name : kOutputs)
		ExpectGolden(FixtureDir("router/expected/" + name), root / ("/etc/" + name));
	EXPECT_EQ(Outputs(root / "/etc"), kOutputs);
	ExpectConsumersAccept(p);
	ExpectTcApplies(ReadFile(p.cmd_path));
}

/*
 * Rules whose texts would break a consumer if they reached it verbatim:
 * every mangle file is still taken whole, and the scripts stay plain.
 */
TEST(DumpSystem, HostileRulesStillGiveTablesTheConsumersTake)
{
	FakeRoot root;
	InstallFixture(root, "router");
	std::string eightRanges = "SELF:";
	for (int i = 0; i < 8; i++) {
		if (i)
			eightRanges += ',';
		eightRanges += std::to_string(1000 + 10 * i) + "-" + std::to_string(1005 + 10 * i);
	}
	std::string rules = Rule(1, "ALL:80:src", 1, 0) + Rule(2, "SELF:80:", 1, 0) +
			    Rule(3, "RESERVED:http", 1, 0) + Rule(4, "sys:http:dest", 1, 0) +
			    Rule(5, "SELF:80", 1, 0, "host.example") +
			    Rule(6, "SELF:81", 1, 0, "192.0.2.1-2001:db8::1") +
			    Rule(7, eightRanges + ":dest", 1, 0) + Rule(8, "SELF:65536,22", 1, 0) +
			    Rule(9, "SELF:22;reboot", 1, 0) + Rule(10, "SELF:0-70000", 1, 0) +
			    Rule(11, "SELF:8000:8080,1,2,3,4,5,6,7,8,9,10,11,12,13,14", 1, 0) +
			    Rule(12, "ALL", 1, 0, "192.0.2.0/255.255.0.255") +
			    Rule(13, "ALL", 1, 0, "2001:db8::/129") +
			    Rule(14, "SELF:443", 1, 0, "2001:db8::1-2001:db8::9", 0) +
			    Rule(15, "ALL", 1, 0, "'all'") + Rule(16, "ALL", 0, 0, "ALL");
	root.Write("/etc/tc/eth0.conf", rules);
	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(root / "/etc");
	int r = QOVAFwTcRulesDump((root / "/etc/tc").c_str(), &p);
	EXPECT_GT(r, 0) << testing::PrintToString(LoggedLines());
	EXPECT_EQ(Outputs(root / "/etc"), kOutputs);
	ExpectConsumersAccept(p);
	/* rule 16 guarantees 0, which tc would refuse as a rate */
	ExpectTcApplies(ReadFile(p.cmd_path));
}

/*
 * The PPPoE link is also a listed interface: one tree for the device, so
 * the whole script, applied at once as the control script does, is taken.
 */
TEST(DumpSystem, OneTreePerDeviceWholeScriptApplies)
{
	FakeRoot root;
	InstallFixture(root, "worked_example");
	root.Write("/etc/qova/network.conf",
		   "[eth0]\n\tup=yes\n\taddress=192.0.2.1\n\tnetmask=255.255.255.0\n"
		   "[eth1]\n\tup=yes\n\tpppoe=yes\n");
	root.Write("/etc/tc/eth1.conf", Rule(1, "ALL", 1, 0) + Rule(2, "SELF:80", 1, 0));
	root.Write("/etc/tc/pppoe.conf", Rule(1, "SELF:443", 1, 0));
	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(root / "/etc");
	ClearLog();
	EXPECT_GT(QOVAFwTcRulesDump((root / "/etc/tc").c_str(), &p), 0);
	EXPECT_TRUE(WasLogged("firewall_tc_rule_dump",
			      "Skip pppoe: device eth1 already gets the tree of eth1"));
	std::string script = ReadFile(p.cmd_path);
	EXPECT_EQ(script.find("Begin of eth1"), script.rfind("Begin of eth1"));
	ExpectConsumersAccept(p);
	if (std::string why = TcUnavailable(); !why.empty()) {
		GTEST_LOG_(INFO) << "not applied with tc: " << why;
		return;
	}
	EXPECT_EQ(ApplyBlock(script), "");
}

/* The last class that fits tc's hexadecimal handles is taken by tc. */
TEST(DumpSystem, LargestTreeApplies)
{
	FakeRoot root;
	InstallFixture(root, "worked_example");
	std::string rules;
	for (int i = 1; i <= 8999; i++)
		rules += Rule(i, "ALL", 1, 0);
	root.Write("/etc/tc/eth0.conf", rules);
	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(root / "/etc", false);
	ASSERT_EQ(QOVAFwTcRulesDump((root / "/etc/tc").c_str(), &p), 8999);
	std::string script = ReadFile(p.cmd_path);
	ASSERT_NE(script.find("handle 9999: sfq"), std::string::npos);
	/* the first and the last class with its leaf; all 8999 take the kernel too long */
	std::istringstream in(script);
	std::string reduced;
	for (std::string line; std::getline(in, line);) {
		bool perClass = line.rfind("tc class add dev eth0 parent 11:1 ", 0) == 0 ||
				line.rfind("tc qdisc add dev eth0 parent ", 0) == 0;
		if (!perClass || line.find("11:101 ") != std::string::npos ||
		    line.find("11:9100 ") != std::string::npos)
			reduced += line + "\n";
	}
	ASSERT_NE(reduced.find("tc qdisc add dev eth0 parent 11:9100 handle 9999: sfq"),
		  std::string::npos);
	ExpectTcApplies(reduced);
	ExpectConsumersAccept(p);
}

} // namespace
