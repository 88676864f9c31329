/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* dump, check and diff through the binary. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_support.h"

namespace qova::test {
namespace {

// Runs the dump, check and diff commands of the qovatc binary on a simulated system and compares
// exit status, printed text and files with what is expected. Each test builds a CliSystem, writes
// rule files under /etc/tc with Section, runs a command and searches the output for exact
// fragments. Two sets of paths are watched, the live files and the dump directory, because a dump
// may write only the second. Diff tests first make an applied copy with a dump, or leave it out on
// purpose. Steps within one test build on the files that earlier steps left.
bool Has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

/* The live files: they say what the control script applied. */
const char *const kStandard[] = {"/etc/tc_rules.dump", "/etc/tc_6_rules.dump", "/etc/tc_cmd.sh",
				 "/etc/tc_cmd.sh.reset"};
/* Where a dump without --output-dir writes. */
const char *const kDumped[] = {"/var/lib/qovatc/dump/tc_rules.dump", "/var/lib/qovatc/dump/tc_6_rules.dump",
			       "/var/lib/qovatc/dump/tc_cmd.sh", "/var/lib/qovatc/dump/tc_cmd.sh.reset"};

TEST(CliDump, WritesTheDumpDirectoryNotTheLiveFilesAndCountsRulesPerInterface)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "ALL::src", 1, 3, 100, 1000, "all", 0) +
					       Section(2, "SELF:80,443:src", 1, 1, 50, 0, "all", 0) +
					       Section(3, "SELF:22:src", 0, 1, 50, 0, "all", 0));
	sys.Write("/etc/tc/eth1.conf", Section(1, "SYS:nfs:src", 1, 3, 10, 20, "all", 0));
	sys.Write("/etc/tc/eth2.conf", Section(1, "ALL::src", 1, 3, 10, 20, "all", 0)); /* down */
	CliResult r = sys.Run({"dump"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "compiled 6 mark rule(s)")) << r.out;
	EXPECT_TRUE(Has(r.out, "  eth0: 2 rule(s)\n  eth1: 1 rule(s)\n")) << r.out;
	EXPECT_FALSE(Has(r.out, "eth2")) << r.out;
	for (const char *f : kDumped) {
		EXPECT_TRUE(sys.Exists(f)) << f;
		EXPECT_TRUE(Has(r.out, "wrote " + sys / f)) << f << "\n" << r.out;
	}
	for (const char *f : kStandard)
		EXPECT_FALSE(sys.Exists(f)) << f;
	EXPECT_TRUE(Has(r.out, "nothing is applied by a dump")) << r.out;
	std::string v4 = sys.Read("/var/lib/qovatc/dump/tc_rules.dump");
	EXPECT_TRUE(Has(v4, "#eth0 \n-A POSTROUTING -o eth0    -j MARK --set-xmark 101\n")) << v4;
	EXPECT_TRUE(Has(v4, "-A POSTROUTING -o eth1 -p udp -m multiport --sports 111,2049  -j MARK --set-xmark 101\n")) << v4;
	EXPECT_TRUE(Has(sys.Read("/var/lib/qovatc/dump/tc_cmd.sh"), "classid 11:102 htb rate 50kbps ceil 4293967kbps"));
}

TEST(CliDump, CountsRulesOfAnIpv6OnlyTable)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "2001:db8::/32", 0) +
					       Section(2, "SELF:81:src", 1, 1, 0, 10, "2001:db8::7", 0));
	CliResult r = sys.Run({"dump"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "kept  " + sys / "/var/lib/qovatc/dump/tc_rules.dump")) << r.out;
	EXPECT_TRUE(Has(r.out, "wrote " + sys / "/var/lib/qovatc/dump/tc_6_rules.dump")) << r.out;
	EXPECT_TRUE(Has(r.out, "  eth0: 2 rule(s)\n")) << r.out;
}

TEST(CliDump, OutputDirAndNoIpv6)
{
	CliSystem sys;
	TempDir out;
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	CliResult r = sys.Run({"dump", "--output-dir", out.path(), "--no-ipv6"});
	ASSERT_EQ(r.status, 0) << r.err;
	// The listing is compared as a whole, so an IPv6 rule file or a leftover fails the test as
	// well as a missing file.
	EXPECT_EQ(ListDir(out.path()),
		  (std::vector<std::string>{"tc_cmd.sh", "tc_cmd.sh.reset", "tc_rules.dump"}));
	// Leaving out the IPv6 rule file is not enough; the script must not set up IPv6 either.
	EXPECT_FALSE(Has(ReadFile(out / "tc_cmd.sh"), "protocol ipv6"));
	for (const char *f : kStandard)
		EXPECT_FALSE(sys.Exists(f)) << f;

	// The tool does not create the directory. A missing one is a failure with status 1, not a
	// usage error, which would be 2.
	r = sys.Run({"dump", "--output-dir", out / "missing"});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "output directory " + out / "missing" + " does not exist")) << r.err;
}

// The only rule is disabled, so nothing compiles. That counts as success, and the older files must
// survive with their content instead of being emptied or deleted.
TEST(CliDump, NothingCompiledKeepsThePreviousFiles)
{
	CliSystem sys;
	// Each file holds its own path as text, so files that were swapped would show too.
	for (const char *f : kDumped)
		sys.Write(f, std::string("previous ") + f);
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 0, 1, 0, 10, "all", 0));
	CliResult r = sys.Run({"dump"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "no rule was compiled")) << r.out;
	for (const char *f : kDumped) {
		EXPECT_EQ(sys.Read(f), std::string("previous ") + f);
		EXPECT_TRUE(Has(r.out, "kept  " + sys / f)) << r.out;
	}
}

// A rule file for eth0 and the result a dump of it must have.
struct FailCase {
	std::string rules; /* eth0.conf */
	// 3 when the maxima add up to more than the limit, 4 when a rule without a maximum would get
	// less than the largest maximum, 0 when the dump passes.
	int exit;
	// A part of the error output. It is not compared when exit is 0, since the loop goes on before
	// that.
	std::string message;
};

TEST(CliDump, RateFailuresExit3And4AndChangeNoFile)
{
	const FailCase cases[] = {
		{Section(1, "ALL::src", 1, 3, 0, 4294967, "all", 0) + Section(2, "SELF:80:src", 1, 1, 0, 1, "all", 0),
		 3, "qovatc: dump failed: the maximum rates of eth0 add up to 4294968 kB/s, more than the limit 4294967 kB/s\n"},
		{Section(1, "ALL::src", 1, 3, 0, 3000000, "all", 0) + Section(2, "SELF:80:src", 1, 1, 0, 0, "all", 0) +
			 Section(3, "SELF:81:src", 1, 1, 0, 0, "all", 0),
		 4, "qovatc: dump failed: eth0: the largest maximum, 3000000 kB/s, is more than the 647483 kB/s left for each of its 2 rule(s) without a maximum"},
		{Section(1, "ALL::src", 1, 3, 0, -1, "all", 0), 3, "add up to 4294967295 kB/s"},
		/* exactly the limit passes */
		{Section(1, "ALL::src", 1, 3, 0, 4294967, "all", 0), 0, ""},
	};
	for (const FailCase &c : cases) {
		CliSystem sys;
		for (const char *f : kStandard)
			sys.Write(f, "installed\n");
		for (const char *f : kDumped)
			sys.Write(f, "installed\n");
		sys.Write("/etc/tc/eth0.conf", c.rules);
		CliResult r = sys.Run({"dump"});
		EXPECT_EQ(r.status, c.exit) << r.err;
		for (const char *f : kStandard)
			EXPECT_EQ(sys.Read(f), "installed\n") << f;
		if (c.exit == 0) {
			EXPECT_NE(sys.Read("/var/lib/qovatc/dump/tc_rules.dump"), "installed\n");
			continue;
		}
		EXPECT_TRUE(Has(r.err, c.message)) << r.err;
		EXPECT_TRUE(Has(r.err, "firewall_tc_rule_dump:")) << "the library's message is shown\n" << r.err;
		for (const char *f : kDumped)
			EXPECT_EQ(sys.Read(f), "installed\n") << f;
		EXPECT_EQ(ListDir(sys / "/etc"),
			  (std::vector<std::string>{"qova", "qovainfo.conf", "tc", "tc_6_rules.dump", "tc_cmd.sh",
						    "tc_cmd.sh.reset", "tc_rules.dump"}));
		EXPECT_EQ(ListDir(sys / "/var/lib/qovatc/dump"),
			  (std::vector<std::string>{"tc_6_rules.dump", "tc_cmd.sh", "tc_cmd.sh.reset",
						    "tc_rules.dump"}));
	}
}

// One file mixes accepted, refused, disabled and incomplete rules, to show that check goes on
// after a problem and reports them all in one run.
TEST(CliCheck, ReportsClassesMarksLinesAndEveryProblem)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf",
		  Section(1, "SELF:80,443:src", 1, 3, 0, 100, "all", 0) +
			  Section(2, "SELF:80:", 1, 1, 0, 10, "all", 0) +
			  Section(3, "RESERVED:cifs", 1, 1, 0, 10, "all", 0) +
			  Section(4, "SELF:22:src", 1, 1, 0, 10, "nas.example", 0) +
			  Section(5, "SELF:22:src", 0, 1, 0, 10, "all", 0) +
			  Section(6, "SYS:cifs:src", 1, 1, 0, 10, "192.0.2.0/24", 1) +
			  "[RULE_00009]\n\tports=ALL::src\n\tenabled=1\n\tprotocol=1\n\tminrate=0\n" +
			  Section(7, "SELF:70000:src", 1, 1, 0, 10, "all", 0));
	sys.Write("/etc/tc/eth2.conf", Section(1, "ALL::src", 1, 3, 0, 10, "all", 0));
	CliResult r = sys.Run({"check"});
	EXPECT_EQ(r.status, 5) << "refused rules make check fail\n" << r.out << r.err;
	// Each fragment is searched for on its own, so their order is not checked; lines joined in one
	// fragment, such as those of rules 4, 5 and 6, must follow each other. The 3 mark rules in the
	// last fragment are rule 1 for IPv4 and IPv6 and rule 6 for IPv4 alone, because its source is
	// an IPv4 network.
	const char *expected[] = {
		"eth0:\n",
		"  ignored: ",
		"eth0.conf:49: [RULE_00009] lacks the key maxrate and gives no rule\n",
		"  rule 1: class 11:101 (ceil 100 kB/s), mark 101, 4 lines (IPv4), 4 lines (IPv6)\n  rule 2: refused: port text 'SELF:80:' ends in ':' without a direction; class 11:102 (ceil 10 kB/s), mark 102 made, no lines\n",
		"  rule 3: refused: port text 'RESERVED:cifs' is none of ALL, SELF or SYS; class 11:103",
		"  rule 4: refused: 'nas.example' is not an IPv4 or IPv6 address, network or range; class 11:104 (ceil 10 kB/s), mark 104 made, no lines\n"
		"  rule 5: ignored: disabled\n"
		"  rule 6: class 11:105 (ceil 10 kB/s), mark 105, 2 lines (IPv4), no IPv6 lines (IPv4 source)\n",
		"  rule 7: refused: '70000' is not a port or a range of two ports (0..65535, written without leading zeros); class 11:106",
		"eth2:\n  not compiled: interface eth2 is not up\n  rule 1: not compiled\n",
		"messages of the compiler:\n",
		"Bad parameters: [szDstPorts = SELF:80:]",
		"refused: 3 mark rule(s) would be written, 5 refused or never matching, 0 warning(s)\n",
	};
	for (const char *e : expected)
		EXPECT_TRUE(Has(r.out, e)) << "missing: " << e << "\n" << r.out;
	/* check writes nothing of its own */
	for (const char *f : kStandard)
		EXPECT_FALSE(sys.Exists(f)) << f;
}

struct ShadowCase {
	// States the relation under test and is printed when the case fails.
	const char *name;
	std::string first, second; /* two sections of eth0 */
	bool shadowed;
};

// A rule is hidden when an earlier one covers it in ports, port direction, protocol, source and
// side of the address. If the later rule is wider in one of these, some traffic is left for it and
// no warning may appear.
TEST(CliCheck, WarnsAboutRulesAnEarlierRuleAlreadyCatches)
{
	const ShadowCase cases[] = {
		{"all ports on every source takes everything",
		 Section(1, "ALL::src", 1, 1, 0, 10, "all", 0), Section(2, "SYS:nfs:src", 1, 2, 0, 10, "192.0.2.1", 1), true},
		{"a later rule before an earlier narrow one is fine",
		 Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0), Section(2, "ALL::src", 1, 3, 0, 10, "all", 0), false},
		{"same ports, other protocol",
		 Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0), Section(2, "SELF:80:src", 1, 2, 0, 10, "all", 0), false},
		{"both protocols cover one",
		 Section(1, "SELF:80,443:src", 1, 3, 0, 10, "all", 0), Section(2, "SELF:443:src", 1, 2, 0, 10, "all", 0), true},
		{"ranges cover single ports and smaller ranges",
		 Section(1, "SELF:1000-2000,3000:src", 1, 1, 0, 10, "all", 0), Section(2, "SELF:1500,1600-1700,3000:src", 1, 1, 0, 10, "all", 0), true},
		{"a port outside the range",
		 Section(1, "SELF:1000-2000:src", 1, 1, 0, 10, "all", 0), Section(2, "SELF:1500,2001:src", 1, 1, 0, 10, "all", 0), false},
		{"other direction of ports",
		 Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0), Section(2, "SELF:80:dest", 1, 1, 0, 10, "all", 0), false},
		{"network covers an address in it",
		 Section(1, "SELF:80:src", 1, 1, 0, 10, "192.0.2.0/24", 0), Section(2, "SELF:80:src", 1, 1, 0, 10, "192.0.2.9", 0), true},
		{"network covers a range in it",
		 Section(1, "ALL::src", 1, 1, 0, 10, "10.0.0.0/255.0.0.0", 0), Section(2, "SELF:80:src", 1, 1, 0, 10, "10.1.0.0-10.2.0.0", 0), true},
		{"an address outside the network",
		 Section(1, "SELF:80:src", 1, 1, 0, 10, "192.0.2.0/24", 0), Section(2, "SELF:80:src", 1, 1, 0, 10, "192.0.3.1", 0), false},
		{"same address matched on the other side",
		 Section(1, "ALL::src", 1, 1, 0, 10, "192.0.2.9", 1), Section(2, "ALL::src", 1, 1, 0, 10, "192.0.2.9", 0), false},
		{"an address does not cover every source",
		 Section(1, "ALL::src", 1, 1, 0, 10, "192.0.2.9", 0), Section(2, "SELF:80:src", 1, 1, 0, 10, "all", 0), false},
		{"the whole IPv6 space covers an IPv6 network",
		 Section(1, "ALL::src", 1, 1, 0, 10, "::/0", 0), Section(2, "ALL::src", 1, 1, 0, 10, "2001:db8::/32", 0), true},
		{"the whole IPv6 space is no IPv4 network",
		 Section(1, "ALL::src", 1, 1, 0, 10, "::/0", 0), Section(2, "ALL::src", 1, 1, 0, 10, "0.0.0.0/0", 0), false},
		{"IPv6 network covers an IPv6 address",
		 Section(1, "ALL::src", 1, 1, 0, 10, "2001:db8::/32", 0), Section(2, "ALL::src", 1, 1, 0, 10, "2001:db8::5", 0), true},
		{"services are source ports",
		 Section(1, "SELF:111,2049:src", 1, 3, 0, 10, "all", 0), Section(2, "SYS:nfs:dest", 1, 1, 0, 10, "all", 0), true},
		{"a disabled earlier rule takes nothing",
		 Section(1, "ALL::src", 0, 1, 0, 10, "all", 0), Section(2, "SELF:80:src", 1, 1, 0, 10, "all", 0), false},
		{"a refused earlier rule takes nothing",
		 Section(1, "ALL::src", 1, 1, 0, 10, "not-an-address", 0), Section(2, "SELF:80:src", 1, 1, 0, 10, "all", 0), false},
	};
	for (const ShadowCase &c : cases) {
		CliSystem sys;
		sys.Write("/etc/tc/eth0.conf", c.first + c.second);
		CliResult r = sys.Run({"check"});
		// A refused rule also makes check exit with 5, so this case has that status although rule
		// 2 is not hidden.
		bool refused = Has(c.first, "not-an-address");
		EXPECT_EQ(r.status, c.shadowed || refused ? 5 : 0) << c.name << r.err;
		// The comparison works both ways, so a false warning fails as well as a missing one. A
		// hidden rule still keeps its class, here 11:102.
		EXPECT_EQ(Has(r.out, "  rule 2: can never match: rule 1 before it already catches all its traffic; class 11:102"),
			  c.shadowed)
			<< c.name << "\n" << r.out;
	}
}

// Check returns the dump's own codes 3 and 4 here, not the 5 it uses for refused rules. One
// failing interface is enough for that, and the valid eth0 must stay out of the warning.
TEST(CliCheck, NamesInterfacesWhoseRatesFailAndExitsAsTheDump)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	// 4000000 + 294968 = 4294968, one above the limit.
	sys.Write("/etc/tc/eth1.conf", Section(1, "ALL::src", 1, 3, 0, 4000000, "all", 0) +
					       Section(2, "SELF:80:src", 1, 1, 0, 294968, "all", 0));
	CliResult r = sys.Run({"check"});
	EXPECT_EQ(r.status, 3);
	EXPECT_TRUE(Has(r.out, "eth1:\n  not compiled: the dump fails (below)\n")) << r.out;
	EXPECT_TRUE(Has(r.out, "  warning: the maximum rates of eth1 add up to 4294968 kB/s, more than the limit 4294967 kB/s\n"))
		<< r.out;
	EXPECT_FALSE(Has(r.out, "maximum rates of eth0")) << r.out;
	EXPECT_TRUE(Has(r.err, "qovatc: dump failed: the maximum rates of eth1")) << r.err;

	// Rule 2 now has no maximum and would get 4294967 - 4000000 = 294967, less than the 4000000 of
	// rule 1, so the status becomes 4.
	sys.Write("/etc/tc/eth1.conf", Section(1, "ALL::src", 1, 3, 0, 4000000, "all", 0) +
					       Section(2, "SELF:80:src", 1, 1, 0, 0, "all", 0));
	r = sys.Run({"check"});
	EXPECT_EQ(r.status, 4);
	EXPECT_TRUE(Has(r.out, "warning: eth1: the largest maximum, 4000000 kB/s, is more than the 294967 kB/s left"))
		<< r.out;
}

// The steps rewrite the configuration of one system, so their order matters. Upload rules come
// after the interface's own rules, which lets an own rule hide an upload rule.
TEST(CliCheck, RouterTopologyAppendsUploadRulesToEachInterface)
{
	CliSystem sys;
	sys.Write("/etc/qovainfo.conf", "support_net_topology=\"yes\"\nnet_topology=\"router\"\n");
	sys.Write("/etc/qova/network.conf", "[eth0]\n\tup=yes\n\taddress=192.0.2.1\n\tnetmask=255.255.255.0\n"
					    "[lbr0]\n\tup=no\n\taddress=192.168.5.1\n\tnetmask=255.255.255.0\n");
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "192.0.2.7", 0));
	// It has the same ports, protocol and source as rule 1 of eth0 and is therefore hidden. Being
	// the second class on eth0 it gets 11:102, although its rule number is 4.
	sys.Write("/etc/tc/upload.conf", Section(4, "SELF:80:src", 1, 1, 0, 20, "192.0.2.7", 0));
	CliResult r = sys.Run({"check"});
	ASSERT_EQ(r.status, 5) << r.err;
	EXPECT_TRUE(Has(r.out, "  upload rule 4: can never match: rule 1 before it already catches all its traffic; "
			       "class 11:102 (ceil 20 kB/s), mark 102")) << r.out;
	EXPECT_TRUE(Has(r.out, "upload:\n  compiled after the own rules of each interface")) << r.out;

	/* on an interface that is no NAT interface "all" is every address */
	sys.Write("/etc/tc/eth0.conf", Section(1, "ALL::src", 1, 3, 0, 10, "all", 0) +
					       Section(2, "SELF:80:src", 1, 1, 0, 10, "192.0.2.7", 0) +
					       Section(3, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	// Without the upload file, status 5 can come only from the rules of eth0 itself.
	sys.Remove("/etc/tc/upload.conf");
	r = sys.Run({"check"});
	ASSERT_EQ(r.status, 5) << r.err;
	EXPECT_TRUE(Has(r.out, "rule 2: can never match: rule 1 before it")) << r.out;
	/* on a NAT interface "all" is the LAN subnet: it hides another "all", not an address */
	sys.Write("/etc/qova/network.conf", "[eth0]\n\tup=yes\n\taddress=192.0.2.1\n\tnetmask=255.255.255.0\n\tbridge=yes\n"
					    "[lbr0]\n\tup=no\n\taddress=192.168.5.1\n\tnetmask=255.255.255.0\n");
	r = sys.Run({"check"});
	ASSERT_EQ(r.status, 5) << r.err;
	EXPECT_FALSE(Has(r.out, "rule 2: can never match")) << r.out;
	EXPECT_TRUE(Has(r.out, "rule 3: can never match: rule 1 before it")) << r.out;
	// This is the pair that made check exit with 5 in the first step. Status 0 below therefore
	// shows that the upload rule was not appended to eth0.
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "192.0.2.7", 0));
	sys.Write("/etc/tc/upload.conf", Section(4, "SELF:80:src", 1, 1, 0, 20, "192.0.2.7", 0));

	/* an interface the platform does not enumerate gets no upload classes */
	sys.Write("/etc/qova/network.conf", "[eth0]\n\tup=yes\n\tenum=no\n"
					    "[lbr0]\n\tup=no\n\taddress=192.168.5.1\n\tnetmask=255.255.255.0\n");
	r = sys.Run({"check"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "eth0:\n  rule 1: class 11:101 (ceil 10 kB/s), mark 101, 2 lines (IPv4), no IPv6 lines (IPv4 source)\nupload:\n"))
		<< r.out;
	EXPECT_FALSE(Has(r.out, "upload rule 4")) << r.out;
	EXPECT_TRUE(Has(r.out, "upload:\n  compiled after the own rules of each interface that lists \"upload rule\" "
			       "(router topology): none here\n  warning: the upload rules land on no interface here"))
		<< r.out;
}

/* What the control script keeps of an applied configuration, made by a dump. */
void Applied(const CliSystem &sys)
{
	MakeDirs(sys / "/run/qovatc/applied");
	ASSERT_EQ(sys.Run({"dump", "--output-dir", sys / "/run/qovatc/applied"}).status, 0);
}

TEST(CliDiff, ShowsWhatAReloadWouldChange)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	Applied(sys);
	CliResult r = sys.Run({"diff"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "# no changes: a reload would apply the same files\n");

	ASSERT_EQ(sys.Run({"add", "eth0", "--ports", "22", "--max", "5", "--protocol", "tcp"}).status, 0);
	r = sys.Run({"diff"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "--- applied/tc_rules.dump\n+++ new/tc_rules.dump\n")) << r.out;
	EXPECT_TRUE(Has(r.out, "\n+-A POSTROUTING -o eth0 -p tcp --sport 22  -j MARK --set-xmark 102\n")) << r.out;
	EXPECT_TRUE(Has(r.out, "\n+tc class add dev eth0 parent 11:1 classid 11:102 htb rate 1kbps ceil 5kbps prio 1 quantum 2048\n"))
		<< r.out;
	EXPECT_FALSE(Has(r.out, "tc_cmd.sh.reset\n")) << "the reset script does not change\n" << r.out;
	/* the applied copy stays */
	EXPECT_FALSE(Has(sys.Read("/run/qovatc/applied/tc_rules.dump"), "--sport 22"));

	ASSERT_EQ(sys.Run({"disable", "eth0", "1"}).status, 0);
	ASSERT_EQ(sys.Run({"disable", "eth0", "2"}).status, 0);
	r = sys.Run({"diff"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "# tc_rules.dump: no new file (nothing compiled for it); a reload removes the applied one\n"))
		<< r.out;
}

/* A dump applies nothing: status and diff still tell the truth after it. */
TEST(CliDiff, DumpThenStatusAndDiff)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0));
	ASSERT_EQ(sys.Run({"dump"}).status, 0);
	CliResult r = sys.Run({"status"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "traffic control is not running\n");
	// There is no applied copy, so the rule shows as added even though the dump directory already
	// holds it.
	r = sys.Run({"diff"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "--- applied/tc_rules.dump\n+++ new/tc_rules.dump\n")) << r.out;
	EXPECT_TRUE(Has(r.out, "\n+-A POSTROUTING -o eth0 -p tcp --sport 80  -j MARK --set-xmark 101\n")) << r.out;
	EXPECT_FALSE(Has(r.out, "no changes")) << r.out;
	for (const char *f : kStandard)
		EXPECT_FALSE(sys.Exists(f)) << f;
}

// A maximum of -5 turns into a huge unsigned number, as -1 does in the dump test, and breaks the
// limit. diff passes on status 3.
TEST(CliDiff, FailingDumpExitsWithItsCode)
{
	CliSystem sys;
	sys.Write("/etc/tc/eth0.conf", Section(1, "ALL::src", 1, 3, 0, -5, "all", 0));
	CliResult r = sys.Run({"diff"});
	EXPECT_EQ(r.status, 3);
	EXPECT_TRUE(Has(r.err, "dump failed")) << r.err;
}

/* A reload that would remove every applied file is a change, in text and JSON. */
TEST(CliDiff, ExitCodeCountsWhatAReloadRemoves)
{
	struct Case {
		const char *name;
		std::vector<std::vector<std::string>> edits; /* qovatc commands after the apply */
		bool remove_file;                            /* then delete eth0.conf */
	} cases[] = {
		{"every rule disabled", {{"disable", "eth0", "1"}, {"disable", "eth0", "2"}}, false},
		{"every rule file deleted", {}, true},
		{"every rule removed", {{"remove", "eth0", "1"}, {"remove", "eth0", "2"}}, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		CliSystem sys;
		sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, 0, 10, "all", 0) +
						       Section(2, "SELF:22:src", 1, 1, 0, 10, "all", 0));
		Applied(sys);
		CliResult r = sys.Run({"diff", "--exit-code"});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		for (const auto &e : c.edits)
			ASSERT_EQ(sys.Run(e).status, 0);
		if (c.remove_file)
			sys.Remove("/etc/tc/eth0.conf");
		r = sys.Run({"diff", "--exit-code"});
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_TRUE(Has(r.out, "# tc_cmd.sh: no new file (nothing compiled for it); a reload removes the applied one\n"))
			<< r.out;
		EXPECT_FALSE(Has(r.out, "no changes")) << r.out;
		r = sys.Run({"--json", "diff", "--exit-code"});
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_TRUE(Has(r.out, "\"changes\": true")) << r.out;
		EXPECT_TRUE(Has(r.out, "{\"name\": \"tc_rules.dump\", \"installed\": \"" + sys.root() +
					       "/run/qovatc/applied/tc_rules.dump\", \"changed\": true, \"removed\": true"))
			<< r.out;
		/* without --exit-code a pending change is still no failure */
		EXPECT_EQ(sys.Run({"diff"}).status, 0);
	}
}

} // namespace
} // namespace qova::test

namespace {

using namespace qova::test;

// A minimum that cannot be reached is a warning and leaves the status at 0, unlike maxima that
// make the dump fail.
TEST(CliCheck, WarnsAboutGuaranteesTheScriptCannotGive)
{
	struct Case {
		const char *name;
		int minrate, maxrate;
		const char *warning; /* nullptr: none about the guarantee */
	};
	// 200 of 200 gives no warning, 201 of 200 does. With a maximum of 0 there is just the overall
	// limit to exceed. 1215752191 is above both its own maximum and the limit, and the expected
	// warning names the limit.
	const Case cases[] = {
		{"below its maximum", 100, 200, nullptr},
		{"equal to its maximum", 200, 200, nullptr},
		{"no maximum", 5000, 0, nullptr},
		{"above its maximum", 201, 200,
		 "  warning: rule 1 guarantees 201kbps, above its own maximum of 200kbps\n"},
		{"above the limit", 1215752191, 204522,
		 "  warning: rule 1 guarantees 1215752191kbps, above the limit of 4294967kbps\n"},
		{"above the limit, no maximum", 4294968, 0,
		 "  warning: rule 1 guarantees 4294968kbps, above the limit of 4294967kbps\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		CliSystem sys;
		sys.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 1, c.minrate, c.maxrate, "all", 0));
		CliResult r = sys.Run({"check"});
		EXPECT_EQ(r.status, 0) << r.err;
		// The bare word is searched for, so a guarantee warning about anything fails the cases
		// that expect none.
		EXPECT_EQ(r.out.find("guarantees") != std::string::npos, c.warning != nullptr) << r.out;
		if (c.warning) {
			EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
		}
	}
}

TEST(CliCheck, WarnsWhenAnInterfaceNearsTheClassLimit)
{
	// 8099 is the last count without a warning and 8100 the first with one. Each count is above
	// 400, because the class of rule 400 is checked below: 101 + 399 would be 500, but that number
	// is skipped, which gives 501.
	for (int count : {500, 8099, 8100}) {
		SCOPED_TRACE(count);
		CliSystem sys;
		std::string rules;
		/* distinct ports: no rule hides another, which check would refuse */
		for (int i = 1; i <= count; i++)
			rules += Section(i, "SELF:" + std::to_string(i) + ":src", 1, 1, 0, 0, "all", 0);
		sys.Write("/etc/tc/eth0.conf", rules);
		CliResult r = sys.Run({"check"});
		EXPECT_EQ(r.status, 0) << r.err;
		bool warned = r.out.find("classes on eth0; the dump refuses more than 8999 on one interface") !=
			      std::string::npos;
		EXPECT_EQ(warned, count >= 8100) << r.out.substr(r.out.size() - 300);
		/* the 400th class is numbered past the root's default, as the dump numbers it */
		EXPECT_NE(r.out.find("  rule 400: class 11:501 (ceil "), std::string::npos);
		EXPECT_EQ(r.out.find("writes no line"), std::string::npos);
	}
}

} // namespace
