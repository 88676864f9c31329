/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* dump's rules per interface, on tables larger than one read of them. */
#include <gtest/gtest.h>

#include "cli_support.h"

namespace qova::test {
namespace {

TEST(CliDumpSummary, CountsEveryRuleOfTablesLargerThanOneRead)
{
	CliSystem sys;
	/*
	 * One MARK line per rule in one of the tables, over 512 KB of them in the IPv4 table: a
	 * line lost or cut at a read boundary changes the count.
	 */
	std::string eth0;
	for (int id = 1; id <= 6000; id++)
		eth0 += Section(id, "SELF:" + std::to_string(1000 + id) + ",80-90:src", 1, 1, 1, 0,
				id % 3 ? "192.0.2." + std::to_string(id % 250 + 1) : "2001:db8::/32",
				0);
	sys.Write("/etc/tc/eth0.conf", eth0);
	sys.Write("/etc/tc/eth1.conf", Section(1, "SELF:80:src", 1, 1, 1, 0, "all", 0) +
					       Section(2, "SELF:81:src", 1, 2, 1, 0, "192.0.2.9", 0) +
					       Section(3, "SELF:82:src", 0, 2, 1, 0, "all", 0) +
					       Section(4, "SELF:83:src", 1, 1, 1, 0, "2001:db8::1", 0));
	CliResult r = sys.Run({"dump"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\n  eth0: 6000 rule(s)\n  eth1: 3 rule(s)\n"), std::string::npos)
		<< r.out;
	EXPECT_GT(sys.Read("/var/lib/qovatc/dump/tc_rules.dump").size(), 512u * 1024);
}

} // namespace
} // namespace qova::test
