/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* qovatc link, and what check and dump say of a link, through the binary. */
#include <gtest/gtest.h>

#include "cli_support.h"

namespace qova::test {
namespace {

bool Has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

const std::string kFile = "/etc/tc/eth0.conf";

TEST(CliLink, SetKeepsTheRestShowsAndClears)
{
	CliSystem sys;
	const std::string rules = Section(1, "ALL::src", 1, 3, 100, 0, "all", 0);
	sys.Write(kFile, rules);
	CliResult r = sys.Run({"link", "eth0", "--rate", "20mbit", "--leaf", "fq_codel"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "eth0: link rate 2500 kB/s, leaf fq_codel, overhead -, linklayer -\n");
	EXPECT_EQ(sys.Read(kFile), "[ADAPTER]\n\tlink_rate=2500\n\tleaf=fq_codel\n" + rules);

	/* only what is given changes */
	ASSERT_EQ(sys.Run({"link", "eth0", "--overhead", "34", "--linklayer", "atm"}).status, 0);
	EXPECT_EQ(sys.Read(kFile), "[ADAPTER]\n\tlink_rate=2500\n\tleaf=fq_codel\n\toverhead=34\n"
				   "\tlinklayer=atm\n" + rules);

	r = sys.Run({"link"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "ADAPTER  LINK RATE  LEAF      OVERHEAD  LINKLAYER\n"
			 "eth0     2500 kB/s  fq_codel  34        atm\n");
	r = sys.Run({"--json", "link", "eth0"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "\"adapters\": [{\"adapter\": \"eth0\", \"link_rate_kBps\": 2500, \"leaf\": "
			       "\"fq_codel\", \"overhead\": 34, \"linklayer\": \"atm\", \"valid\": true, "
			       "\"problem\": null}]"))
		<< r.out;

	r = sys.Run({"link", "eth0", "--clear"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(sys.Read(kFile), rules);
	r = sys.Run({"--json", "link", "eth0"});
	EXPECT_TRUE(Has(r.out, "\"link_rate_kBps\": null, \"leaf\": \"sfq\", \"overhead\": null, "
			       "\"linklayer\": null"))
		<< r.out;

	/* a link without rules: a rule file of the section alone */
	ASSERT_EQ(sys.Run({"link", "eth1", "--rate", "950"}).status, 0);
	EXPECT_EQ(sys.Read("/etc/tc/eth1.conf"), "[ADAPTER]\n\tlink_rate=950\n");
}

struct Refusal {
	std::vector<std::string> args;
	std::string message;
};

TEST(CliLink, RefusedInputNamesTheOptionExits2AndChangesNothing)
{
	const Refusal cases[] = {
		{{"link", "eth0", "--rate", "0"}, "qovatc: rate: must be above 0"},
		{{"link", "eth0", "--rate", "5000gbit"}, "qovatc: rate: "},
		{{"link", "eth0", "--leaf", "codel"}, "qovatc: leaf: 'codel' is not sfq, fq_codel or cake"},
		{{"link", "eth0", "--overhead", "300"}, "qovatc: overhead: '300' is not 0..256 bytes"},
		{{"link", "eth0", "--overhead", "-4"}, "qovatc: overhead: '-4' is not 0..256 bytes"},
		{{"link", "eth0", "--linklayer", "adsl"}, "qovatc: linklayer: 'adsl' is not ethernet or atm"},
		{{"link", "upload", "--rate", "9"}, "qovatc: adapter: the upload rules have no device of their own"},
		{{"link", "eth0", "--rate", "9", "--clear"}, "qovatc: clear: --clear removes every setting"},
		{{"link", "eth0", "eth1", "--rate", "9"}, "exactly one ADAPTER"},
		{{"link", "wan7", "--rate", "9"}, "qovatc: adapter: 'wan7' is not an interface of this system"},
	};
	CliSystem sys;
	const std::string before = "[ADAPTER]\n\tlink_rate=100\n" + Section(1, "ALL::src", 1, 3, 1, 0, "all", 0);
	sys.Write(kFile, before);
	for (const Refusal &c : cases) {
		SCOPED_TRACE(c.args[2]);
		CliResult r = sys.Run(c.args);
		EXPECT_EQ(r.status, 2) << r.err;
		EXPECT_TRUE(Has(r.err, c.message)) << r.err;
		EXPECT_EQ(sys.Read(kFile), before);
		EXPECT_FALSE(sys.Exists("/etc/tc/upload.conf"));
		EXPECT_FALSE(sys.Exists("/etc/tc/wan7.conf"));
	}
	/* an adapter that is no interface, with --force */
	EXPECT_EQ(sys.Run({"link", "wan7", "--rate", "9", "--force"}).status, 0);
	EXPECT_EQ(sys.Read("/etc/tc/wan7.conf"), "[ADAPTER]\n\tlink_rate=9\n");
}

TEST(CliLink, ASectionThatIsNotValidIsShownCheckedAndRefusedByTheDump)
{
	CliSystem sys;
	sys.Write(kFile, Section(1, "ALL::src", 1, 3, 1, 0, "all", 0) + "[ADAPTER]\n\tlink_rate=20mbit\n");
	CliResult r = sys.Run({"link", "eth0"});
	EXPECT_EQ(r.status, 5);
	EXPECT_TRUE(Has(r.out, "eth0     not valid: link_rate: '20mbit' is not a rate of 1..4294967 kB/s"))
		<< r.out;

	r = sys.Run({"check"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	EXPECT_TRUE(Has(r.out, "  refused: link settings: link_rate: '20mbit' is not a rate of 1..4294967 "
			       "kB/s (the [ADAPTER] section of " + sys / kFile + ")"))
		<< r.out;

	MakeDirs(sys / "/out");
	r = sys.Run({"dump", "--output-dir", sys / "/out"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "qovatc: dump failed: eth0: link_rate: '20mbit' is not a rate of 1..4294967 kB/s"))
		<< r.err;
	EXPECT_FALSE(sys.Exists("/out/tc_cmd.sh"));

	/* setting a value replaces what was not valid */
	r = sys.Run({"link", "eth0", "--leaf", "cake"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.err, "held a value that is not valid")) << r.err;
	EXPECT_EQ(sys.Read(kFile).rfind("[ADAPTER]\n\tleaf=cake\n[RULE_00001]\n", 0), 0u) << sys.Read(kFile);
}

TEST(CliLink, CheckTellsWhatTheLinkDoes)
{
	CliSystem sys;
	sys.Write(kFile, "[ADAPTER]\n\tlink_rate=950\n\toverhead=34\n" +
				 Section(1, "SELF:80:src", 1, 1, 300, 8000, "all", 0) +
				 Section(2, "SELF:22:src", 1, 1, 100, 500, "all", 0) +
				 Section(3, "ALL::src", 1, 3, 0, 0, "all", 0));
	CliResult r = sys.Run({"check"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	/* 300 + 100 + 1 (a guarantee of 0 counts as the 1 kB/s tc is given) */
	EXPECT_TRUE(Has(r.out, "  link: 950 kB/s on eth0; guarantees 401 kB/s of it (eth0 1 300, eth0 2 100, "
			       "eth0 3 1); the default class eth0 11:500 gets 549 kB/s for the traffic no rule "
			       "catches; ceilings lowered to the link: eth0 1 (8000), eth0 3 (shared); leaf sfq, "
			       "overhead 34 bytes\n"))
		<< r.out;
	EXPECT_TRUE(Has(r.out, "rule 1: class 11:101 (ceil 950 kB/s)")) << r.out;
	EXPECT_TRUE(Has(r.out, "rule 2: class 11:102 (ceil 500 kB/s)")) << r.out;
	r = sys.Run({"--json", "check"});
	EXPECT_TRUE(Has(r.out, "\"links\": [{\"adapter\": \"eth0\", \"device\": \"eth0\", \"leaf\": \"sfq\", "
			       "\"link_rate_kBps\": 950, \"guaranteed_kBps\": 401, \"default_kBps\": 549, "
			       "\"lowered\": \"eth0 1 (8000), eth0 3 (shared)\", \"overhead\": 34}]"))
		<< r.out;

	/* guarantees above the link: refused like the maxima (exit 3), the rules named */
	ASSERT_EQ(sys.Run({"link", "eth0", "--rate", "400"}).status, 0);
	r = sys.Run({"check"});
	EXPECT_EQ(r.status, 3) << r.out << r.err;
	EXPECT_TRUE(Has(r.out, "the guaranteed rates of eth0 add up to 401 kB/s, more than its link rate 400 "
			       "kB/s: eth0 1 (300), eth0 2 (100), eth0 3 (1)"))
		<< r.out;
}

TEST(CliLink, RouterUplinkWithoutALinkRateGetsAHint)
{
	CliSystem sys;
	sys.Write("/etc/qovainfo.conf", "support_net_topology=\"yes\"\nnet_topology=\"router\"\n");
	sys.Write("/etc/qova/network.conf",
		  "[eth0]\n\tup=yes\n\taddress=192.0.2.1\n\tnetmask=255.255.255.0\n"
		  "[ppp0]\n\tup=yes\n\tpppoe=yes\n");
	sys.Write("/etc/tc/pppoe.conf", Section(1, "ALL::src", 1, 3, 10, 0, "all", 0));
	CliResult r = sys.Run({"check"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(Has(r.out, "  hint: pppoe is the uplink (ppp0) and has no link rate")) << r.out;
	ASSERT_EQ(sys.Run({"link", "pppoe", "--rate", "950"}).status, 0);
	r = sys.Run({"check"});
	EXPECT_FALSE(Has(r.out, "hint:")) << r.out;
	EXPECT_TRUE(Has(r.out, "  link: 950 kB/s on ppp0;")) << r.out;

	/* settings in upload.conf are not used, and check says so */
	sys.Write("/etc/tc/upload.conf", Section(1, "SELF:22", 1, 1, 1, 5, "all", 0) +
						 "[ADAPTER]\n\tlink_rate=950\n");
	r = sys.Run({"check"});
	EXPECT_EQ(r.status, 5) << r.out;
	EXPECT_TRUE(Has(r.out, "upload:\n")) << r.out;
	EXPECT_TRUE(Has(r.out, "  refused: link settings: the upload rules have no device of their own")) << r.out;
}

} // namespace
} // namespace qova::test
