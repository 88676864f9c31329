/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * status against temporary roots: rows named from the applied copy, the
 * counters of both mark families and of the classes, the traffic no rule
 * caught, rates over an interval and while watching. The kernel's tools are
 * stubs that print captured output; counters may grow by a step per call.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <regex>

#include "cli_support.h"
#include "support/shell.h"

namespace qova::test {
namespace {

// A private root and a directory of fake kernel tools stand in for the machine, and the
// command-line tool is run against them as a separate process. The fixture writes rule files, has
// the tool's own dump produce the applied state, then installs shell stubs that print canned
// counters. A test changes a stub or a file under the root, runs status, and matches fragments of
// the text or JSON it prints. Stubs append their arguments to log files that later runs in the
// same test extend, so a check on the calls must come before a further run. The tests after the
// fixture's build their own roots.
bool Has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

/* "key": value of the n-th object that has key, as text ("" when missing). */
std::string JsonField(const std::string &json, const std::string &key, int n = 0)
{
	// The opening quote is part of the pattern, so asking for rate_kBps does not also hit
	// unclassified_rate_kBps. A string value comes back with its quotes on, and a key whose value
	// is an array or object is not counted.
	std::regex re("\"" + key + "\": (\"[^\"]*\"|[-0-9.e]+|null|true|false)");
	// n counts down over the matches in text order: 0 returns the first, 3 the fourth. Objects are
	// not parsed, so a caller must know how often the key occurs in each.
	for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it)
		if (n-- == 0)
			return (*it)[1];
	return "";
}

/* eth0: 11:101 tcp/udp port 80 (rule 1), 11:102 all traffic of an IPv6 network (rule 3); eth1: 12:101. */
const char kEth0Classes[] =
	"class htb 11:101 parent 11:1 prio 0 rate 80Kbit ceil 8Mbit burst 1600b cburst 1600b \n"
	" Sent @B@ bytes 321 pkt (dropped 7, overlimits 2 requeues 0) \n"
	" backlog 0b 0p requeues 0\n"
	"\n"
	"class htb 11:102 parent 11:1 prio 1 rate 8Kbit ceil 34359Mbit burst 1600b cburst 1600b \n"
	" Sent 347726 bytes 2411 pkt (dropped 0, overlimits 0 requeues 0) \n"
	"\n"
	"class htb 11:1 root rate 34359Mbit ceil 34359Mbit burst 0b cburst 0b \n"
	" Sent 471182 bytes 2732 pkt (dropped 0, overlimits 0 requeues 0) \n";
// The figures agree with the class listing while @B@ is 123456: 123456 + 347726 = 471182 bytes and
// 321 + 2411 = 2732 packets in the classes, plus 2000 bytes and 17 direct packets, make 473182 and
// 2749 here. Change one side and the other must follow.
const char kEth0Root[] =
	"[{\"kind\":\"htb\",\"handle\":\"11:\",\"root\":true,\"options\":{\"r2q\":1,\"default\":\"0x500\","
	"\"direct_packets_stat\":17,\"direct_qlen\":1000},\"bytes\":473182,\"packets\":2749,\"drops\":0}]\n";
// JSON where eth0's listing is plain text, so a single status run has to read both forms tc may
// print.
const char kEth1Classes[] =
	"[{\"class\":\"htb\",\"handle\":\"12:1\",\"root\":true,\"bytes\":300,\"packets\":3},"
	"{\"class\":\"htb\",\"handle\":\"12:101\",\"parent\":\"12:1\",\"bytes\":300,\"packets\":3,"
	"\"drops\":0,\"overlimits\":0}]\n";
// Mark 0x65 is 101 and occurs for eth0 and eth1, so a counter can only be assigned by device and
// mark together. The RETURN line repeats the 14 packets of the MARK line before it; the tests
// expect 14, not 28.
const char kIptablesSave[] =
	"*mangle\n:POSTROUTING ACCEPT [0:0]\n"
	"[14:1900] -A POSTROUTING -o eth0 -p tcp -m tcp --sport 80 -j MARK --set-xmark 0x65/0xffffffff\n"
	"[14:1900] -A POSTROUTING -o eth0 -p tcp -m tcp --sport 80 -j RETURN\n"
	"[3:300] -A POSTROUTING -o eth1 -j MARK --set-xmark 0x65/0xffffffff\nCOMMIT\n";
// Only this family carries mark 0x66 (102), the rule for the IPv6 network. eth1 has no line here,
// and its IPv6 count is expected to read 0.
const char kIp6tablesSave[] =
	"*mangle\n:POSTROUTING ACCEPT [0:0]\n"
	"[0:0] -A POSTROUTING -o eth0 -p tcp -m tcp --sport 80 -j MARK --set-xmark 0x65/0xffffffff\n"
	"[2411:347726] -A POSTROUTING -o eth0 -d 2001:db8::/64 -j MARK --set-xmark 0x66/0xffffffff\nCOMMIT\n";

class CliStatusTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sys_.Write("/etc/tc/eth0.conf", Section(1, "SELF:80:src", 1, 3, 10, 1000, "all", 0) +
							Section(2, "SELF:22:src", 0, 1, 0, 10, "all", 0) +
							Section(3, "ALL::src", 1, 3, 1, 0, "2001:db8::/64", 0));
		sys_.Write("/etc/tc/eth1.conf", Section(1, "ALL::src", 1, 3, 0, 500, "all", 0));
		Apply();
		Stub("class.eth0", kEth0Classes);
		Stub("qdisc.eth0", kEth0Root);
		Stub("class.eth1", kEth1Classes);
		Stub("iptables-save.out", kIptablesSave);
		Stub("ip6tables-save.out", kIp6tablesSave);
		/*
		 * class.DEV may hold @B@, a byte counter that grows at rate.DEV bytes
		 * per second of real time since the first reading, so the rate the tool
		 * derives does not depend on how late a loaded machine runs it
		 */
		Stub("tc",
		     "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$*\" >> \"$d/tc.calls\"\ndev=$(echo \"$*\" | sed 's/.* //')\n"
		     /* gone.DEV: the device went away, as tc says it */
		     "[ -f \"$d/gone.$dev\" ] && { echo \"Cannot find device \\\"$dev\\\"\" >&2; exit 1; }\n"
		     "case \"$*\" in\n"
		     "*'class show'*) n=123456; now=$(date +%s%N)\n"
		     "  [ -f \"$d/t0.$dev\" ] || echo \"$now\" > \"$d/t0.$dev\"\n"
		     "  [ -f \"$d/rate.$dev\" ] && n=$((n + $(cat \"$d/rate.$dev\") * (now - $(cat \"$d/t0.$dev\")) / 1000000000))\n"
		     "  sed \"s/@B@/$n/\" \"$d/class.$dev\" ;;\n"
		     "*'qdisc show'*) cat \"$d/qdisc.$dev\" 2>/dev/null ;;\nesac\nexit 0\n",
		     0755);
		for (const char *tool : {"iptables-save", "ip6tables-save"})
			Stub(tool, std::string("#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/") + tool +
					   ".calls\"\ncat \"$(dirname \"$0\")/" + tool + ".out\"\n",
			     0755);
	}

	/* What the control script leaves after a clean apply: the outputs and the applied copy with its rule files. */
	void Apply()
	{
		MakeDirs(sys_ / "/run/qovatc/applied/rules");
		ASSERT_EQ(sys_.Run({"dump", "--output-dir", sys_ / "/run/qovatc/applied"}).status, 0);
		ASSERT_EQ(sys_.Run({"dump", "--output-dir", sys_ / "/etc"}).status, 0);
		DIR *d = opendir((sys_ / "/etc/tc").c_str());
		ASSERT_NE(d, nullptr);
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				sys_.Write(std::string("/run/qovatc/applied/rules/") + e->d_name,
					   sys_.Read(std::string("/etc/tc/") + e->d_name));
		closedir(d);
	}

	// Data files keep the default mode, while scripts need 0755 to be run from PATH. Both go into
	// one directory because the scripts find their data beside themselves through dirname "$0".
	void Stub(const std::string &name, const std::string &text, int mode = 0644)
	{
		WriteFile(bin_ / name, text, mode);
	}

	// The stub directory comes first so that its tc and iptables-save win over installed ones. The
	// system directories must stay behind it: the stubs themselves call sed, date, cat and
	// dirname.
	CliResult Status(std::vector<std::string> args)
	{
		args.insert(args.begin(), "status");
		return sys_.Run(args, {{"PATH", bin_.path() + ":/usr/bin:/bin"}});
	}

	CliSystem sys_;
	// Besides the stubs it collects what they write: the .calls logs and t0.DEV, the time of a
	// device's first reading, from which growing counters are computed.
	TempDir bin_;
};

TEST_F(CliStatusTest, JsonRowsCarryBothFamiliesClassCountersAndTheUncaughtTraffic)
{
	CliResult r = Status({"--json"});
	ASSERT_EQ(r.status, 0) << r.err << r.out;
	EXPECT_EQ(ReadFile(bin_ / "tc.calls"), "-s -j class show dev eth0\n-s -j qdisc show dev eth0\n"
					       "-s -j class show dev eth1\n-s -j qdisc show dev eth1\n");
	EXPECT_EQ(ReadFile(bin_ / "iptables-save.calls"), "-c -t mangle\n");
	EXPECT_EQ(ReadFile(bin_ / "ip6tables-save.calls"), "-c -t mangle\n");
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one object on one line\n" << r.out;
	const char *rows[] = {
		"{\"device\": \"eth0\", \"adapter\": \"eth0\", \"id\": 1, \"matches\": \"tcp+udp src port 80\", "
		"\"class\": \"11:101\", \"mark\": 101, \"min_kBps\": 10, \"max_kBps\": 1000, \"ceil_kBps\": 1000, "
		"\"bytes\": 123456, \"packets\": 321, \"drops\": 7, \"overlimits\": 2, \"marked_ipv4_packets\": 14, "
		"\"marked_ipv4_bytes\": 1900, \"marked_ipv6_packets\": 0, \"marked_ipv6_bytes\": 0, "
		"\"matched_packets\": 14, \"matched_bytes\": 1900, \"rate_kBps\": null, \"ceil_share_pct\": null}",
		/* the IPv6 rule: its class and its IPv6 marks carried the traffic */
		"{\"device\": \"eth0\", \"adapter\": \"eth0\", \"id\": 3, \"matches\": \"all traffic to 2001:db8::/64\", "
		"\"class\": \"11:102\", \"mark\": 102, \"min_kBps\": 1, \"max_kBps\": 0, \"ceil_kBps\": 4293967, "
		"\"bytes\": 347726, \"packets\": 2411, \"drops\": 0, \"overlimits\": 0, \"marked_ipv4_packets\": 0, "
		"\"marked_ipv4_bytes\": 0, \"marked_ipv6_packets\": 2411, \"marked_ipv6_bytes\": 347726, "
		"\"matched_packets\": 2411, \"matched_bytes\": 347726",
		"{\"device\": \"eth1\", \"adapter\": \"eth1\", \"id\": 1, \"matches\": \"all traffic\", \"class\": \"12:101\"",
		/* 17 packets went direct; bytes: root 473182 - level-1 class 471182 */
		"{\"device\": \"eth0\", \"handle\": \"11:\", \"gone\": false, \"unclassified_packets\": 17, \"unclassified_bytes\": 2000, "
		"\"unclassified_rate_kBps\": null, \"link_kBps\": null, \"link_use_kBps\": null, "
		"\"link_use_pct\": null, \"default_class\": null}",
		/* eth1's stub prints no qdisc: unknown, not zero */
		"{\"device\": \"eth1\", \"handle\": \"12:\", \"gone\": false, \"unclassified_packets\": null",
		"\"changed_since_apply\": [], \"interval_s\": null",
		"\"rules_as_applied\": true",
		"\"notes\": [], \"time\": \"",
		"\", \"ok\": true, \"exit\": 0, \"reason\": null}",
	};
	for (const char *row : rows)
		EXPECT_TRUE(Has(r.out, row)) << "missing: " << row << "\n" << r.out;
	EXPECT_EQ(r.out.rfind("{\"running\": true, \"applied\": {\"dir\": \"" + sys_ / "/run/qovatc/applied" + "\"", 0), 0u)
		<< r.out;
}

TEST_F(CliStatusTest, TextTableFromTheSameReading)
{
	CliResult r = Status({});
	ASSERT_EQ(r.status, 0) << r.err;
	// Without an interval there are no rate or ceiling columns, so OVERLIMITS is followed directly
	// by the packet counts.
	std::regex head("DEVICE +RULE +MATCHES +MIN kB/s +MAX kB/s +BYTES +PACKETS +DROPS +OVERLIMITS +IPV4 PKTS +IPV6 PKTS\n");
	EXPECT_TRUE(std::regex_search(r.out, head)) << r.out;
	struct Row {
		const char *pattern;
	} rows[] = {
		{"eth0 +eth0 1 +tcp\\+udp src port 80 +10 +1000 +123456 +321 +7 +2 +14 +0\n"},
		{"eth0 +eth0 3 +all traffic to 2001:db8::/64 +1 +shared +347726 +2411 +0 +0 +0 +2411\n"},
		{"eth0 +- +traffic no rule caught \\(unshaped\\) +2000 +17\n"},
		{"eth1 +eth1 1 +all traffic +1 +500 +300 +3 +0 +0 +3 +0\n"}, /* the dump makes a minimum of 0 one */
		{"eth1 +- +traffic no rule caught \\(unshaped\\) +- +-\n"},
	};
	for (const Row &row : rows)
		EXPECT_TRUE(std::regex_search(r.out, std::regex(row.pattern))) << row.pattern << "\n" << r.out;
	EXPECT_FALSE(Has(r.out, "no match")) << r.out;
	EXPECT_TRUE(Has(r.out, "traffic control is running; applied ")) << r.out;

	/* no mark of a rule caught anything: flagged */
	Stub("iptables-save.out", "*mangle\nCOMMIT\n");
	// The flag goes by the marks, not by the class: 11:101 still reports 321 packets in this run,
	// yet rule 1 is flagged because both families now count 0 for it. Rule 3 keeps its 2411 IPv6
	// matches, and its line must end there without a flag.
	r = Status({});
	EXPECT_TRUE(std::regex_search(r.out, std::regex("eth0 +eth0 1 .* 0 +0  <- no match\n"))) << r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("eth0 +eth0 3 .* 2411\n"))) << "the IPv6 marks caught it\n" << r.out;
}

TEST_F(CliStatusTest, AnEditNotYetAppliedKeepsTheAppliedNamesAndWarns)
{
	/* rule 1 goes off and a new first rule comes in: the live files would number everything anew */
	sys_.Write("/etc/tc/eth0.conf", Section(7, "SELF:443:dest", 1, 1, 5, 50, "all", 0) +
						Section(1, "SELF:80:src", 0, 3, 10, 1000, "all", 0) +
						Section(3, "ALL::src", 1, 3, 1, 0, "2001:db8::/64", 0));
	CliResult r = Status({"--json"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "\"id\": 1, \"matches\": \"tcp+udp src port 80\", \"class\": \"11:101\"")) << r.out;
	EXPECT_TRUE(Has(r.out, "\"id\": 3, \"matches\": \"all traffic to 2001:db8::/64\", \"class\": \"11:102\"")) << r.out;
	EXPECT_TRUE(Has(r.out, "\"changed_since_apply\": [\"eth0.conf\"]")) << r.out;
	r = Status({});
	EXPECT_TRUE(Has(r.out, "warning: the rule files changed since the last apply (eth0.conf)")) << r.out;

	/* a rule file removed counts too */
	sys_.Remove("/etc/tc/eth1.conf");
	r = Status({"--json"});
	EXPECT_TRUE(Has(r.out, "\"changed_since_apply\": [\"eth0.conf\", \"eth1.conf\"]")) << r.out;
}

TEST_F(CliStatusTest, WithoutACopyOfTheRuleFilesTheLiveOnesNameTheRowsAndSaySo)
{
	for (const char *f : {"/run/qovatc/applied/rules/eth0.conf", "/run/qovatc/applied/rules/eth1.conf"})
		sys_.Remove(f);
	ASSERT_EQ(rmdir((sys_ / "/run/qovatc/applied/rules").c_str()), 0);
	CliResult r = Status({});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(Has(r.out, "note: no copy of the rule files as applied; rules are named from " + sys_ / "/etc/tc"))
		<< r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("eth0 +eth0 1 +tcp\\+udp src port 80"))) << r.out;
}

TEST_F(CliStatusTest, IntervalGivesRatesShareOfTheCeilingAndABar)
{
	/* 11:101 (ceil 1000 kB/s) moves 200 kB/s */
	Stub("rate.eth0", "200000\n");
	// At 200000 bytes per second the counter gains about 100000 bytes between the two readings,
	// say from 123456 to 223456. Over 0.5 s that is 200 kB/s, with 1000 bytes to the kB.
	CliResult r = Status({"--json", "--interval", "0.5"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(JsonField(r.out, "interval_s"), "0.5") << r.out;
	double rate = atof(JsonField(r.out, "rate_kBps").c_str());
	double share = atof(JsonField(r.out, "ceil_share_pct").c_str());
	/* the tool's clock and the stub's differ by the time a process takes to start */
	EXPECT_GT(rate, 150.0) << r.out;
	EXPECT_LT(rate, 250.0) << r.out;
	// The share is rate / ceiling * 100, and with a ceiling of 1000 that is rate / 10: 200 kB/s
	// gives 20%. Comparing with the measured rate keeps timing jitter out of this check; the
	// tolerance covers rounding in the output.
	EXPECT_NEAR(share, rate / 10, 0.01) << r.out;
	// Index 1 is the second rule row, eth0's rule 3. Its byte count is a fixed number in the stub
	// data, so the difference is exactly zero.
	EXPECT_EQ(JsonField(r.out, "rate_kBps", 1), "0") << "the IPv6 class did not move\n" << r.out;

	r = Status({"--interval", "0.5"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("RATE kB/s +CEIL%"))) << r.out;
	// The bar has ten cells, so 20% fills two. The pattern also takes one, since the measured rate
	// may fall below 20% of the ceiling.
	EXPECT_TRUE(std::regex_search(r.out, std::regex("eth0 +eth0 1 .* 1000 +[0-9]{2,3}\\.[0-9] +[0-9]{1,2}\\.[0-9]% +\\[#{1,2}\\.{8,9}\\] ")))
		<< r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("eth0 +eth0 3 .* shared +0\\.0 +0\\.0% +\\[\\.{10}\\] "))) << r.out;
}

/* eth1 with a link rate of 800 kB/s: its default class 12:500 and the link's use */
TEST_F(CliStatusTest, DefaultClassOfALinkIsARowOfItsOwnWithTheLinksUse)
{
	sys_.Write("/etc/tc/eth1.conf",
		   Section(1, "ALL::src", 1, 3, 0, 500, "all", 0) + "[ADAPTER]\n\tlink_rate=800\n");
	Apply();
	Stub("class.eth1",
	     "[{\"class\":\"htb\",\"handle\":\"12:1\",\"root\":true,\"bytes\":@B@,\"packets\":3},"
	     "{\"class\":\"htb\",\"handle\":\"12:101\",\"parent\":\"12:1\",\"bytes\":300,\"packets\":3,"
	     "\"drops\":0,\"overlimits\":0},\n"
	     "{\"class\":\"htb\",\"handle\":\"12:500\",\"parent\":\"12:1\",\"bytes\":@B@,\"packets\":9,"
	     "\"drops\":4,\"overlimits\":5}]\n");
	/* the stub fills in one growing counter per line */
	Stub("rate.eth1", "400000\n");
	CliResult r = Status({"--json", "--interval", "0.5"});
	ASSERT_EQ(r.status, 0) << r.err << r.out;
	/* the guarantee of rule 1 (0, as tc takes it 1) leaves 799 of the 800 */
	EXPECT_TRUE(Has(r.out, "\"link_kBps\": 800, \"link_use_kBps\": ")) << r.out;
	EXPECT_TRUE(Has(r.out, "\"default_class\": {\"class\": \"12:500\", \"min_kBps\": 799, "
			       "\"ceil_kBps\": 800, \"bytes\": "))
		<< r.out;
	EXPECT_TRUE(Has(r.out, "\"packets\": 9, \"drops\": 4, \"overlimits\": 5, \"rate_kBps\": ")) << r.out;
	EXPECT_FALSE(Has(r.out, "\"class\": \"12:500\", \"mark\"")) << "no rule row for it\n" << r.out;
	double use = atof(JsonField(r.out, "link_use_kBps", 1).c_str());
	double pct = atof(JsonField(r.out, "link_use_pct", 1).c_str());
	EXPECT_GT(use, 300.0) << r.out;
	EXPECT_LT(use, 500.0) << r.out;
	EXPECT_NEAR(pct, use / 8, 0.01) << r.out;
	/* devices come first: the default class holds the first rate_kBps */
	EXPECT_NEAR(atof(JsonField(r.out, "link_share_pct").c_str()),
		    atof(JsonField(r.out, "rate_kBps").c_str()) / 8, 0.01)
		<< r.out;

	r = Status({"--interval", "0.5"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(std::regex_search(
		r.out, std::regex("eth1 +- +default class 12:500 \\(traffic no rule caught\\) +799 +800 +[0-9]{3}\\.[0-9] +[0-9]{2}\\.[0-9]% +\\[#+\\.*\\] +[0-9]+ +9 +4 +5\n")))
		<< r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("eth1 +- +the link, all classes +800 +[0-9]{3}\\.[0-9] +[0-9]{2}\\.[0-9]% ")))
		<< r.out;
	EXPECT_TRUE(Has(r.out, "traffic in no class (unshaped)")) << r.out;
	EXPECT_FALSE(Has(r.out, "no rule file names this class")) << r.out;
}

TEST_F(CliStatusTest, WatchingWithoutATerminalPrintsOneReportPerInterval)
{
	Stub("rate.eth0", "100000\n");
	CliResult r = Status({"--json", "--watch", "0.3", "--count", "3"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << "one object per line\n" << r.out;
	const std::regex stamped("\"time\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9]{2}:[0-9]{2}\", \"ok\": true, "
				 "\"exit\": 0, \"reason\": null\\}\n");
	EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), stamped), std::sregex_iterator()), 3)
		<< "a time on every record\n" << r.out;
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(JsonField(r.out, "interval_s", i), "0.3") << r.out;
		double rate = atof(JsonField(r.out, "rate_kBps", 3 * i).c_str());
		EXPECT_GT(rate, 60.0) << i << "\n" << r.out;
		EXPECT_LT(rate, 140.0) << i << "\n" << r.out;
	}
	/* four readings of eth0's classes: one before the first report */
	std::string calls = ReadFile(bin_ / "tc.calls");
	size_t n = 0;
	for (size_t at = 0; (at = calls.find("class show dev eth0", at)) != std::string::npos; at++)
		n++;
	EXPECT_EQ(n, 4u) << calls;

	r = Status({"--watch", "0.2", "--count", "2"});
	ASSERT_EQ(r.status, 0) << r.err;
	/* every record says when it was read, in ISO 8601 with the zone */
	const std::string iso = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}";
	EXPECT_TRUE(std::regex_search(r.out, std::regex("^--- " + iso + ", over 0.2s ---\ntraffic control is running; applied " + iso + " \\(")))
		<< r.out;
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '-') >= 12, true) << r.out;
	EXPECT_FALSE(Has(r.out, "\033[")) << "no terminal codes into a pipe";
}

TEST_F(CliStatusTest, OnATerminalTheScreenIsRedrawnUntilQ)
{
	if (RunShell("command -v script >/dev/null && command -v timeout >/dev/null").status != 0)
		GTEST_SKIP() << "script (util-linux) or timeout is not installed: no terminal to test with";
	Stub("rate.eth0", "60000\n");
	// The paths are in single quotes because the whole command is placed inside double quotes for
	// script below.
	std::string cmd = "PATH='" + bin_.path() + ":/usr/bin:/bin' '" QOVATC_CLI "' --root '" + sys_.root() +
			  "' status --watch 0.3";
	// script gives the tool a terminal, and its -e option passes the tool's exit status on. The q
	// arrives after 1.5 s, enough for about five frames at 0.3 s, of which three are required.
	// timeout ends a watch that ignores the key, so the test fails with a nonzero status and does
	// not hang.
	ShellResult r = RunShell("(sleep 1.5; printf q) | timeout 10 script -qec \"" + cmd + "\" /dev/null");
	EXPECT_EQ(r.status, 0) << "q ends the watch\n" << r.out;
	EXPECT_TRUE(Has(r.out, "\033[?25l")) << "the cursor is hidden while drawing";
	EXPECT_TRUE(Has(r.out, "\033[?25h")) << "and shown again at the end";
	EXPECT_TRUE(Has(r.out, "qovatc status, every 0.3s, ")) << r.out;
	EXPECT_TRUE(Has(r.out, "; q quits")) << r.out;
	size_t frames = 0;
	// ESC [ H moves the cursor to the top left corner; each occurrence is taken as the start of a
	// frame.
	for (size_t at = 0; (at = r.out.find("\033[H", at)) != std::string::npos; at++)
		frames++;
	EXPECT_GE(frames, 3u) << "redrawn in place, about every 0.3 s\n" << r.out;
	EXPECT_TRUE(Has(r.out, "RATE kB/s")) << "rates from the second frame on\n" << r.out;
}

/* The frames of a watch on a terminal: what each screen shows, without the terminal's codes. */
std::vector<std::vector<std::string>> Frames(const std::string &out)
{
	std::vector<std::vector<std::string>> frames;
	for (size_t at = out.find("\033[H"); at != std::string::npos;) {
		size_t next = out.find("\033[H", at + 3);
		std::string f = out.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3);
		frames.emplace_back();
		for (size_t start = 0; start < f.size();) {
			size_t end = f.find('\n', start);
			std::string line = f.substr(start, end == std::string::npos ? std::string::npos : end - start);
			if (size_t k = line.find("\033["); k != std::string::npos)
				line = line.substr(0, k);
			frames.back().push_back(line);
			if (end == std::string::npos)
				break;
			start = end + 1;
		}
		at = next;
	}
	return frames;
}

TEST_F(CliStatusTest, OnASmallTerminalTheTitleAndHeadingsStayAndTheRateIsShown)
{
	if (RunShell("command -v script >/dev/null && command -v timeout >/dev/null && command -v stty >/dev/null").status != 0)
		GTEST_SKIP() << "script (util-linux), timeout or stty is not installed: no terminal to test with";
	Stub("rate.eth0", "60000\n");
	struct Case {
		int rows, cols;
		bool cut; /* the rows do not all fit */
	} cases[] = {{8, 80, true}, {12, 80, false}, {30, 200, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
		std::string cmd = "stty rows " + std::to_string(c.rows) + " cols " + std::to_string(c.cols) +
				  "; PATH='" + bin_.path() + ":/usr/bin:/bin' exec '" QOVATC_CLI "' --root '" + sys_.root() +
				  "' status --watch 0.3";
		ShellResult r = RunShell("(sleep 1.2; printf q) | timeout 10 script -qec \"" + cmd + "\" /dev/null");
		EXPECT_EQ(r.status, 0) << r.out;
		std::vector<std::vector<std::string>> frames = Frames(r.out);
		ASSERT_GE(frames.size(), 2u) << r.out;
		for (const auto &f : frames) {
			EXPECT_LE(f.size(), static_cast<size_t>(c.rows)) << "the frame fits the height\n" << r.out;
			for (const std::string &line : f)
				EXPECT_LE(line.size(), static_cast<size_t>(c.cols)) << line;
			ASSERT_FALSE(f.empty());
			EXPECT_EQ(f[0].rfind("qovatc status, every 0.3s, ", 0), 0u) << "the title stays\n" << r.out;
		}
		const std::vector<std::string> &last = frames.back();
		auto heading = std::find_if(last.begin(), last.end(),
					    [](const std::string &l) { return l.rfind("DEVICE", 0) == 0; });
		ASSERT_NE(heading, last.end()) << "the headings stay\n" << r.out;
		EXPECT_TRUE(Has(*heading, "RATE kB/s")) << *heading;
		EXPECT_TRUE(Has(*heading, "CEIL%")) << *heading;
		bool noted = std::regex_search(last.back(), std::regex("^\\([0-9]+ more row\\(s\\) below; a taller terminal shows them\\)$"));
		EXPECT_EQ(noted, c.cut) << r.out;
		/* a wide terminal keeps every column */
		if (c.cols >= 200) {
			EXPECT_TRUE(Has(*heading, "IPV6 PKTS")) << *heading;
		}
	}
}

TEST_F(CliStatusTest, KernelWithoutTheClassesOrBrokenOutputIsAClearMessage)
{
	// An empty listing means the class is absent, while an error text or JSON cut off in the
	// middle is unreadable. The tc stub exits 0 in all three cases, so the tool has to tell them
	// apart by content.
	struct Case {
		const char *classes;
		const char *note;
	} cases[] = {
		{"", "class 11:101 of eth0 is not in the kernel"},
		{"Cannot find device \"eth0\"\n", "tc gave output for eth0 that cannot be read"},
		{"[{\"handle\": \"11:101\", \"bytes\": [[[[", "tc gave output for eth0 that cannot be read"},
	};
	for (const Case &c : cases) {
		Stub("class.eth0", c.classes);
		CliResult r = Status({});
		EXPECT_EQ(r.status, 1) << c.note;
		EXPECT_TRUE(Has(r.err, std::string("qovatc: ") + c.note + "\n")) << r.err;
		// With --json the same message must be in the object on standard output, so a program
		// reading only that still learns of the failure.
		r = Status({"--json"});
		EXPECT_EQ(r.status, 1) << c.note;
		EXPECT_TRUE(Has(r.out, c.note)) << r.out;
	}
}

/* A device applied and gone since (a PPPoE link that dropped) is shown as gone: partial, not a failure. */
TEST_F(CliStatusTest, ADeviceThatWentAwayIsShownAsGone)
{
	Stub("gone.eth1", "");
	CliResult r = Status({});
	EXPECT_EQ(r.status, 6) << r.out << r.err;
	EXPECT_EQ(r.err, "qovatc: eth1 is gone: its tree went with it; it is applied again when it comes back "
			 "(qovatc_common apply eth1)\n");
	EXPECT_TRUE(std::regex_search(r.out, std::regex("\neth1 +- +device is gone \\(its tree went with it\\)\n"))) << r.out;
	EXPECT_TRUE(std::regex_search(r.out, std::regex("\neth0 +eth0 1 +tcp\\+udp src port 80 .* 123456 "))) << "eth0 is read as before\n" << r.out;
	r = Status({"--json"});
	EXPECT_EQ(r.status, 6) << r.out;
	EXPECT_TRUE(Has(r.out, "{\"device\": \"eth1\", \"handle\": \"12:\", \"gone\": true, \"unclassified_packets\": null")) << r.out;
	EXPECT_TRUE(Has(r.out, "{\"device\": \"eth0\", \"handle\": \"11:\", \"gone\": false, \"unclassified_packets\": 17")) << r.out;
	EXPECT_TRUE(Has(r.out, "\"ok\": false, \"exit\": 6, \"reason\": \"eth1 is gone: ")) << r.out;
}

/* Devices the control script skipped or refused are named, and status exits 6. */
TEST_F(CliStatusTest, PartlyAppliedNamesTheDevicesAndExits6)
{
	sys_.Write("/run/qovatc/applied/state", "eth0 applied\neth1 skipped not present\n");
	CliResult r = Status({"--json"});
	EXPECT_EQ(r.status, 6) << r.err;
	EXPECT_TRUE(r.out.find("\"notes\": [\"partly applied: eth1 skipped (not present)\"]") !=
		    std::string::npos)
		<< r.out;
	/* a device the kernel was not given is not asked for its classes */
	EXPECT_EQ(ReadFile(bin_ / "tc.calls"), "-s -j class show dev eth0\n-s -j qdisc show dev eth0\n");
	EXPECT_EQ(r.out.find("not in the kernel"), std::string::npos) << r.out;

	/* every device applied: no note, exit 0 */
	sys_.Write("/run/qovatc/applied/state", "eth0 applied\neth1 applied\n");
	r = Status({});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("partly applied"), std::string::npos) << r.err;
}

TEST_F(CliStatusTest, MissingToolsAreNamedAndTheRowsStillShown)
{
	TempDir empty;
	// Runs the tool directly because Status() would add /usr/bin and /bin, where real tools could
	// be found.
	CliResult r = sys_.Run({"status"}, {{"PATH", empty.path()}});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(Has(r.err, "qovatc: tc is not on PATH: no class counters\n")) << r.err;
	EXPECT_TRUE(Has(r.err, "qovatc: iptables-save is not on PATH: no mark counters\n")) << r.err;
	EXPECT_TRUE(Has(r.err, "qovatc: ip6tables-save is not on PATH: no mark counters\n")) << r.err;
	// The limits come from the rule files and stay visible. The six counters are dashes, meaning
	// unknown, where 0 would claim that no traffic was seen.
	EXPECT_TRUE(std::regex_search(r.out, std::regex("eth0 +eth0 1 +tcp\\+udp src port 80 +10 +1000 +- +- +- +- +- +-\n")))
		<< r.out;
}

TEST(CliStatusRouter, UploadRulesAreNamedAfterTheInterfacesOwnAndSayWhatTheyCatch)
{
	/* the bundled router: eth0's own rules 1-3 (4 is off), then upload rule 1 on 11:104 */
	TempDir root;
	ASSERT_EQ(RunShell("cp -R '" QOVATC_SOURCE_DIR "/examples/router/.' '" + root.path() + "'").status, 0);
	MakeDirs(root.path() + "/run/qovatc/applied/rules");
	ASSERT_EQ(RunCli(root.path(), {"dump", "--output-dir", root.path() + "/run/qovatc/applied"}).status, 0);
	ASSERT_EQ(RunShell("cp '" + root.path() + "'/etc/tc/*.conf '" + root.path() + "/run/qovatc/applied/rules/' && cp '" +
			   root.path() + "'/run/qovatc/applied/tc_* '" + root.path() + "/etc/'").status,
		  0);
	TempDir empty;
	CliResult r = RunCli(root.path(), {"status", "--json"}, {{"PATH", empty.path()}});
	EXPECT_EQ(r.status, 1) << "no tools here";
	const char *rows[] = {
		"\"device\": \"eth0\", \"adapter\": \"eth0\", \"id\": 3, \"matches\": \"services cifs,nfs to "
		"192.168.10.100-192.168.10.150\", \"class\": \"11:103\"",
		/* the example's upload rule names the LAN it comes from */
		"\"device\": \"eth0\", \"adapter\": \"upload\", \"id\": 1, \"matches\": \"all traffic from "
		"192.168.10.0/24\", \"class\": \"11:104\"",
		"\"device\": \"eth1\", \"adapter\": \"upload\", \"id\": 1,",
		"\"device\": \"ppp0\", \"adapter\": \"pppoe\", \"id\": 2, \"matches\": \"udp dst port 1194,51820\", "
		"\"class\": \"14:102\"",
	};
	for (const char *row : rows)
		EXPECT_TRUE(Has(r.out, row)) << row << "\n" << r.out;
}

TEST(CliStatusOff, NotRunningHasTheSameShape)
{
	CliSystem sys;
	CliResult r = sys.Run({"status"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "traffic control is not running\n");
	r = sys.Run({"status", "--json"});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(std::regex_match(r.out, std::regex(
		"\\{\"running\": false, \"applied\": \\{\"dir\": null, \"time\": null, \"rules_dir\": \"" +
		sys / "/etc/tc" +
		"\", \"rules_as_applied\": false\\}, \"changed_since_apply\": \\[\\], \"interval_s\": null, "
		"\"devices\": \\[\\], \"rules\": \\[\\], \"left_out\": \\[\\], \"notes\": \\[\\], "
		"\"time\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9]{2}:[0-9]{2}\", "
		"\"ok\": true, \"exit\": 0, \"reason\": null\\}\n")))
		<< r.out;
}

TEST(CliStatusUsage, BadIntervalsAreRefused)
{
	CliSystem sys;
	// Covers zero, non-numeric and too small intervals, a count without a watch, a count of zero,
	// both modes at once, and a stray operand.
	const std::vector<std::string> cases[] = {
		{"status", "--interval", "0"},    {"status", "--interval", "x"}, {"status", "--watch=0.01"},
		{"status", "--count", "2"},       {"status", "--watch", "--count", "0"},
		{"status", "--watch", "1", "--interval", "1"}, {"status", "eth0"},
	};
	for (const auto &args : cases) {
		CliResult r = sys.Run(args);
		// Usage errors exit 2, apart from the 1 used when counters cannot be read, and print a
		// single line on standard error.
		EXPECT_EQ(r.status, 2) << args.back() << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
	}
}

} // namespace
} // namespace qova::test
