/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * status against a real kernel: HTB classes and mark rules set up inside a
 * private network namespace on lo, traffic sent through them, and the tool's
 * view of tc's and iptables' real output checked. Skips where namespaces or
 * the tools are missing.
 */
#include <gtest/gtest.h>

#include <regex>

#include "cli_support.h"
#include "support/shell.h"

namespace qova::test {
namespace {

TEST(CliStatusKernel, CountsMatchesAndFindsTheClassesOfARealKernel)
{
	if (RunShell("unshare -n true 2>/dev/null").status != 0)
		GTEST_SKIP() << "no private network namespace here (unshare -n failed)";
	for (const char *tool : {"tc", "iptables", "iptables-restore", "bash", "ip"})
		if (RunShell(std::string("command -v ") + tool + " >/dev/null").status != 0)
			GTEST_SKIP() << tool << " is not installed";

	CliSystem sys;
	sys.Write("/etc/qova/network.conf", "[lo]\n\tup=yes\n");
	sys.Write("/etc/tc/lo.conf", Section(1, "ALL::src", 1, 3, 0, 100, "127.0.0.1", 0) +
					     Section(2, "SELF:80:src", 1, 1, 0, 100, "all", 0));
	/* laid out as the control script leaves it: the applied copy and the outputs */
	sys.Write("/run/qovatc/applied/.keep", "");
	ASSERT_EQ(sys.Run({"dump", "--output-dir", sys / "/run/qovatc/applied"}).status, 0);
	ASSERT_EQ(sys.Run({"dump", "--output-dir", sys / "/etc"}).status, 0);

	/* the kernel here lacks sfq and fw: load the root and the classes only;
	   the marks go into their own chain, as the control script loads them */
	std::string script =
		"set -e\n"
		"ip link set lo up\n"
		"grep -E '^tc (qdisc add dev lo root|class add)' '" + sys / "/etc/tc_cmd.sh" +
		"' | sed 's/^tc //' | tc -batch - || exit 77\n"
		"{ echo '*mangle'; echo ':QOVATC - [0:0]'; echo '-A POSTROUTING -j QOVATC';\n"
		"  sed -n 's/^-A POSTROUTING /-A QOVATC /p' '" + sys / "/run/qovatc/applied/tc_rules.dump" + "';\n"
		"  echo COMMIT; } | iptables-restore || exit 77\n"
		"bash -c 'for i in 1 2 3; do echo hi > /dev/udp/127.0.0.1/9; done' || true\n"
		"'" QOVATC_CLI "' --root '" + sys.root() + "' --json status\n";
	sys.Write("/netns.sh", script);
	auto [status, out] = RunShell("unshare -n sh '" + sys / "/netns.sh" + "' 2>&1");
	if (status == 77)
		GTEST_SKIP() << "the kernel refused the classes or the mark rules:\n" << out;
	ASSERT_EQ(status, 0) << out;

	EXPECT_NE(out.find("\"notes\": []"), std::string::npos) << out;
	std::smatch m;
	/* rule 1 (all traffic to 127.0.0.1) saw the three datagrams, rule 2 none */
	ASSERT_TRUE(std::regex_search(out, m, std::regex("\"id\": 1, \"matches\": \"all traffic to 127.0.0.1\", "
							  "\"class\": \"11:101\", .*?\"bytes\": 0, .*?"
							  "\"marked_ipv4_packets\": ([0-9]+)")))
		<< out;
	EXPECT_GE(std::stoi(m[1]), 3) << out;
	EXPECT_TRUE(std::regex_search(out, std::regex("\"id\": 2, \"matches\": \"tcp src port 80\", \"class\": \"11:102\", "
						      ".*?\"marked_ipv4_packets\": 0,")))
		<< out;
	/* without fw filters here the marked packets met no class: the root sent them direct */
	ASSERT_TRUE(std::regex_search(out, m, std::regex("\"device\": \"lo\", \"handle\": \"11:\", \"gone\": false, \"unclassified_packets\": ([0-9]+)")))
		<< out;
	EXPECT_GE(std::stoi(m[1]), 3) << out;
}

} // namespace
} // namespace qova::test
