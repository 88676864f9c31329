/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Compilation of one adapter through real rule files under a fake root.
 * Every mangle text a test produces is also run through the real consumers.
 */
#include <gtest/gtest.h>

#include <set>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firewall_tc_rule_dump/internal.h"
#include "model/model.h"
#include "internal/raii.h"
#include "support/consumers.h"
#include "support/fs.h"
#include "support/memstream.h"
#include "support/rule_text.h"
#include "support/syslog_capture.h"

namespace {

using qova::test::Consumer;
using qova::test::MemStream;
using qova::test::WasLogged;
// Source tag that the log checks compare against, so lines logged by other components are filtered
// out where a test looks at this one alone.
constexpr const char kSrc[] = "firewall_tc_rule_dump";

// Catalogue behind the SYS rules. The ports of cifs come out as 137:139,445, because iptables
// writes a range with a colon, and its protocol 3 gives both a tcp and a udp pair.
constexpr const char kServices[] =
	"[cifs]\n\tprotocol=3\n\tports=137-139,445\n\tusable=yes\n"
	"[web]\n\tprotocol=1\n\tports=80,443\n\tusable=yes\n"
	"[dns]\n\tprotocol=2\n\tports=53\n\tusable=yes\n";
// lbr0 supplies the LAN subnet that replaces "all" when membership is not zero; eth0 is the device
// the rules are written for.
constexpr const char kNetworkWithLan[] =
	"[eth0]\n\taddress=192.0.2.10\n\tnetmask=255.255.255.0\n"
	"[lbr0]\n\taddress=192.168.1.1\n\tnetmask=255.255.255.0\n";
// Without lbr0 the LAN subnet cannot be found, which makes a rule with source "all" fail under a
// nonzero membership.
constexpr const char kNetworkWithoutLan[] = "[eth0]\n\taddress=192.0.2.10\n\tnetmask=255.255.255.0\n";

struct Rule {
	std::string ports;
	// A bit set: 1 writes tcp, 2 writes udp and 3 writes both. A value with neither bit, such as
	// 4, writes no port lines.
	int protocol = 3;
	std::string source = "all";
	// Zero matches the source text as destination (-d or --dst-range). Nonzero matches it as
	// source (-s or --src-range), as the case with 7 shows.
	int direction = 0;
	int enabled = 1;
	int minrate = 10;
	int maxrate = 100;
};

// Section ids run from 1 and count disabled rules too, so an id is not the offset of the class:
// with rule 1 disabled, rule 2 still gets mark 101.
std::string RuleFile(const std::vector<Rule> &rules)
{
	std::string text;
	int id = 0;
	for (const Rule &r : rules)
		text += qova::test::Section(++id, r.ports, r.enabled, r.protocol, r.minrate, r.maxrate,
					    r.source, r.direction);
	return text;
}

// Result of one call. The counts and texts belong to that call, while classCount and marks cover
// the whole list, including classes an earlier adapter made.
struct Compiled {
	int rc = 0;
	std::string v4, v6;
	// Counts rules, not lines: a rule for tcp and udp writes four lines and still counts as 1.
	int count4 = 0, count6 = 0;
	int classCount = 0;
	std::vector<std::string> marks;
};

// Keeps the fake root, the catalogue and the class list alive between calls, and gathers all text
// produced so that TearDown can hand it to the real consumers.
class RulesDumpCoreTest : public testing::Test {
protected:
	// The catalogue file has to exist before it is enumerated, and the log is cleared last so that
	// tests see just the lines of their own calls.
	void SetUp() override
	{
		root_.Write("/etc/qova/services.conf", kServices);
		root_.Write("/etc/qova/network.conf", kNetworkWithLan);
		PQOVA_FW_SERVICES raw = nullptr;
		// A fatal failure here keeps the test body from running, so no test works with an empty
		// catalogue.
		ASSERT_GT(QOVAFwServiceEnum(&raw), 0);
		services_.reset(raw);
		qova::test::ClearLog();
	}

	// Runs after the test body, on the joined text of all its compilations. Empty text is skipped,
	// so a test that writes nothing starts no consumer.
	void TearDown() override
	{
		if (!allV4_.empty())
			ExpectAccepted(Consumer::kIptables, allV4_);
		if (!allV6_.empty())
			ExpectAccepted(Consumer::kIp6tables, allV6_);
	}

	static void ExpectAccepted(Consumer which, const std::string &body)
	{
		// The lines are bare "-A POSTROUTING" entries, so they are made into a mangle table before
		// a consumer gets them.
		qova::test::ExpectConsumerTakes(which, qova::test::MangleTable(body), "the lines");
	}

	// Replaces any earlier rule file of that adapter, which lets a loop compile different rules
	// under the same name.
	void Rules(const std::string &adapter, const std::vector<Rule> &rules)
	{
		root_.Write("/etc/tc/" + adapter + ".conf", RuleFile(rules));
	}

	/* One adapter onto a fresh class list; classes_ keeps the list. */
	Compiled Compile(const std::string &adapter, bool v6 = false, int membership = 0,
			 const char *dev = "eth0", int index = 0)
	{
		head_.reset();
		// tail_ points into the list that head_ has just freed, so it must be cleared with it;
		// otherwise the next class would be appended to a dead node.
		tail_ = nullptr;
		classCount_ = 0;
		return Continue(adapter, v6, membership, dev, index);
	}

	/* Another adapter onto the same class list, as the dump does for "upload". */
	Compiled Continue(const std::string &adapter, bool v6 = false, int membership = 0,
			  const char *dev = "eth0", int index = 0)
	{
		// Both streams exist in each call, but the IPv6 one is passed on request only. A null IPv6
		// stream means there is no IPv6 file, and c.v6 then stays empty.
		MemStream s4, s6;
		Compiled c;
		// Ownership leaves head_ during the call because the core may set the head itself. It also
		// keeps the later reset(head) from freeing a list that still starts at the same node.
		QOVA_FW_TC_CLASS *head = head_.release();
		c.rc = qova::RulesDumpCore(dev, (root_ / "/etc/tc").c_str(), adapter.c_str(), s4.get(),
					   v6 ? s6.get() : nullptr, &c.count4, &c.count6,
					   services_.get(), &head, &tail_, &classCount_, index,
					   membership);
		head_.reset(head);
		c.v4 = s4.str();
		c.v6 = s6.str();
		c.classCount = classCount_;
		// Walks from the head, so after Continue the marks of the first adapter come before those
		// of the second.
		for (QOVA_FW_TC_CLASS *k = head; k; k = k->next)
			c.marks.push_back(k->mark);
		allV4_ += c.v4;
		allV6_ += c.v6;
		return c;
	}

	qova::test::FakeRoot root_;
	qova::ServicesPtr services_;
	qova::ClassPtr head_;
	// Borrowed pointer to the last node of the list head_ owns, null while the list is empty. The
	// core appends there when a second adapter follows.
	QOVA_FW_TC_CLASS *tail_ = nullptr;
	int classCount_ = 0;
	std::string allV4_, allV6_;
};

// Expected text for one match: a MARK line, then a RETURN line with the same match. MARK does not
// end the chain, so without the RETURN a later matching rule could overwrite the mark.
std::string Pair(const std::string &iface, const std::string &proto, const std::string &ports,
		 const std::string &addr, const std::string &mark)
{
	// The comparison is exact to the space. Empty parts keep their separators, so a plain ALL rule
	// has four spaces before "-j", and the RETURN line puts the address before the ports.
	return "-A POSTROUTING " + iface + " " + proto + " " + ports + " " + addr +
	       " -j MARK --set-xmark " + mark + "\n" + "-A POSTROUTING " + iface + " " + proto +
	       " " + addr + " " + ports + " -j RETURN\n";
}

// A missing rule file counts as an adapter without rules and returns 0, unlike a rule file that
// cannot be read, which returns -1.
TEST_F(RulesDumpCoreTest, NoRuleFileMakesNothing)
{
	Compiled c = Compile("eth0", true);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.v4, "");
	EXPECT_EQ(c.v6, "");
	EXPECT_EQ(c.count4, 0);
	EXPECT_EQ(c.count6, 0);
	EXPECT_EQ(c.classCount, 0);
	EXPECT_EQ(head_, nullptr);
}

/* Each row: one rule on eth0, index 0, no IPv6 file, membership 0. */
struct OneRuleCase {
	// Becomes the last part of the test name, so it must be unique and made of letters and digits.
	const char *name;
	Rule rule;
	std::string v4;
	int count4;
	std::vector<std::string> logged;  /* in order, among the lines logged */
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OneRuleCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const OneRuleCase &c, std::ostream *os)
{
	*os << c.name;
}

// Some rules the rows fix: a multiport match takes at most 15 ports, so 20 ports become 15 and 5.
// A reversed range is swapped, 9000-8000 to 8000:9000. A range uses multiport even when alone.
// SELF without a suffix means source ports. SYS ignores the direction and takes the protocol from
// the service, so cifs writes tcp and udp although the rule says 1.
const OneRuleCase kOneRuleCases[] = {
	{"All", {"ALL"}, Pair("-o eth0", "", "", "", "101"), 1, {}},
	{"AllWithDirection", {"all::src"}, Pair("-o eth0", "", "", "", "101"), 1, {}},
	/* a list after ALL never reaches the line: the consumer refuses a bare "80" */
	{"AllWithListWritesNoPortMatch", {"ALL:80:src"}, Pair("-o eth0", "", "", "", "101"), 1, {}},
	{"AllWithListNoSuffix", {"ALL:80,443"}, Pair("-o eth0", "", "", "", "101"), 1, {}},
	{"SelfBothProtocols", {"SELF:80,443:dest", 3, "192.0.2.5", 1},
	 Pair("-o eth0", "-p tcp", "-m multiport --dports 80,443", "-s 192.0.2.5", "101") +
		 Pair("-o eth0", "-p udp", "-m multiport --dports 80,443", "-s 192.0.2.5", "101"),
	 1, {}},
	{"SelfNoSuffixIsSourcePorts", {"SELF:8080", 1}, Pair("-o eth0", "-p tcp", "--sport 8080", "", "101"), 1, {}},
	{"SelfSrcAnyCase", {"self:8080:SRC", 2}, Pair("-o eth0", "-p udp", "--sport 8080", "", "101"), 1, {}},
	{"SelfTwentyPorts", {"SELF:1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20:dest", 1},
	 Pair("-o eth0", "-p tcp", "-m multiport --dports 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15", "", "101") +
		 Pair("-o eth0", "-p tcp", "-m multiport --dports 16,17,18,19,20", "", "101"),
	 1, {}},
	/* the direction starts at the first colon after the list's start */
	{"SelfListEndsAtFirstColon", {"SELF:80,8000:8080", 1},
	 Pair("-o eth0", "-p tcp", "-m multiport --dports 80,8000", "", "101"), 1, {}},
	{"SelfReversedRange", {"SELF:9000-8000:dest", 1},
	 Pair("-o eth0", "-p tcp", "-m multiport --dports 8000:9000", "", "101"), 1, {}},
	{"SelfColonEndsRest", {"SELF:80:"}, "", 0, {"Bad parameters: [szDstPorts = SELF:80:]"}},
	{"SysLowerCaseAlwaysSourcePorts", {"sys:cifs:dest", 1, "192.0.2.0/24", 0},
	 Pair("-o eth0", "-p tcp", "-m multiport --sports 137:139,445", "-d 192.0.2.0/24", "101") +
		 Pair("-o eth0", "-p udp", "-m multiport --sports 137:139,445", "-d 192.0.2.0/24", "101"),
	 1, {}},
	/* nothing written, so nothing counted */
	{"SysUnknownServices", {"sys:bogus,nothing:dest"}, "", 0, {}},
	{"ReservedKind", {"RESERVED:cifs:src"}, "", 0, {"Bad parameters: [szDstPorts = RESERVED:cifs:src]"}},
	{"OtherKind", {"PORTS:80"}, "", 0, {"Bad parameters: [szDstPorts = PORTS:80]"}},
	{"ProtocolWithoutBits", {"SELF:80:dest", 4}, "", 0, {}},
	{"RangeAsDestination", {"ALL", 3, "192.0.2.1-192.0.2.9", 0},
	 Pair("-o eth0", "", "", "-m iprange --dst-range 192.0.2.1-192.0.2.9", "101"), 1, {}},
	{"RangeAsSource", {"ALL", 3, "192.0.2.1-192.0.2.9", 7},
	 Pair("-o eth0", "", "", "-m iprange --src-range 192.0.2.1-192.0.2.9", "101"), 1, {}},
	{"NetworkWithDottedMask", {"ALL", 3, "10.0.0.0/255.0.0.0", 0},
	 Pair("-o eth0", "", "", "-d 10.0.0.0/255.0.0.0", "101"), 1, {}},
	{"SourceAllAnyCase", {"ALL", 3, "ALL", 1}, Pair("-o eth0", "", "", "", "101"), 1, {}},
	/* texts that would reach the line verbatim are refused per rule */
	{"BadSourceHostName", {"ALL", 3, "host.example", 0}, "", 0, {"Bad parameters: [szSource = host.example]"}},
	{"BadSourceSpace", {"ALL", 3, "192.0.2.1 -j ACCEPT", 0}, "", 0,
	 {"Bad parameters: [szSource = 192.0.2.1 -j ACCEPT]"}},
	{"BadSourceEmpty", {"ALL", 3, "", 0}, "", 0, {"Bad parameters: [szSource = ]"}},
	/* a range that starts above its end would match nothing */
	{"BadSourceRangeInverted", {"ALL", 3, "192.0.2.9-192.0.2.1", 0}, "", 0,
	 {"Bad parameters: [szSource = 192.0.2.9-192.0.2.1]"}},
	{"BadSourceRangeInverted6", {"ALL", 3, "2001:db8::9-2001:db8::1", 0}, "", 0,
	 {"Bad parameters: [szSource = 2001:db8::9-2001:db8::1]"}},
	{"SourceRangeOfOne", {"ALL", 3, "192.0.2.1-192.0.2.1", 0},
	 Pair("-o eth0", "", "", "-m iprange --dst-range 192.0.2.1-192.0.2.1", "101"), 1, {}},
	{"BadSelfPortName", {"SELF:80,http:dest"}, "", 0,
	 {"Bad port [http], should be 0-65535 or a range, ex: 80, 8000-8080",
	  "Bad parameters: [szDstPorts = SELF:80,http:dest]"}},
	{"BadSelfPortOctal", {"SELF:010:dest"}, "", 0,
	 {"Bad port [010], should be 0-65535 or a range, ex: 80, 8000-8080",
	  "Bad parameters: [szDstPorts = SELF:010:dest]"}},
	{"BadSelfPortTooLarge", {"SELF:70000"}, "", 0,
	 {"Bad port [70000], should be 0-65535 or a range, ex: 80, 8000-8080",
	  "Bad parameters: [szDstPorts = SELF:70000]"}},
	{"BadSelfRangeEnd", {"SELF:80-99999"}, "", 0,
	 {"Bad port [80-99999], should be 0-65535 or a range, ex: 80, 8000-8080",
	  "Bad parameters: [szDstPorts = SELF:80-99999]"}},
	{"BadSelfInjection", {"SELF:80 -j ACCEPT"}, "", 0,
	 {"Bad port [80 -j ACCEPT], should be 0-65535 or a range, ex: 80, 8000-8080",
	  "Bad parameters: [szDstPorts = SELF:80 -j ACCEPT]"}},
};

class OneRule : public RulesDumpCoreTest, public testing::WithParamInterface<OneRuleCase> {};

TEST_P(OneRule, LinesCountsAndClass)
{
	const OneRuleCase &c = GetParam();
	Rules("eth0", {c.rule});
	Compiled out = Compile("eth0");
	EXPECT_EQ(out.rc, 0);
	EXPECT_EQ(out.v4, c.v4);
	EXPECT_EQ(out.count4, c.count4);
	EXPECT_EQ(out.count6, 0);
	/* a rule that writes nothing still gets its class */
	EXPECT_EQ(out.classCount, 1);
	EXPECT_EQ(out.marks, (std::vector<std::string>{"101"}));

	// Keeps the texts logged under this component's tag, in their order.
	std::vector<std::string> texts;
	for (const auto &e : qova::test::Logged())
		if (e.source == kSrc)
			texts.push_back(e.text);
	size_t at = 0;
	// The position moves forward only, so the expected texts must appear in the given order; other
	// lines may stand between them. For "SELF:80,http:dest" the bad port line has to come before
	// the bad parameter line.
	for (const std::string &want : c.logged) {
		while (at < texts.size() && texts[at] != want)
			++at;
		EXPECT_LT(at, texts.size()) << "not logged in order: " << want << "\n"
					    << testing::PrintToString(texts);
	}
	// A row without expected texts demands silence, also where no line is written, as for unknown
	// services or a protocol without tcp and udp bits.
	if (c.logged.empty()) {
		EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, OneRule, testing::ValuesIn(kOneRuleCases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(RulesDumpCoreTest, FormatErrorsLogThePortFormatLineFirst)
{
	for (const char *ports : {"SELF:80:", "RESERVED:cifs"}) {
		qova::test::ClearLog();
		// Plants an earlier error to show that the format line carries it as [0x0900 prior:5],
		// while the "Bad parameters" line after it does not.
		MOKUCErrSetEx(0x0900, "prior", 5);
		Rules("eth0", {{ports}});
		Compiled c = Compile("eth0");
		std::vector<std::string> lines = qova::test::LoggedLines();
		// Must be fatal, since the next checks index both lines.
		ASSERT_EQ(lines.size(), 2u) << ports;
		EXPECT_EQ(lines[0], std::string(kSrc) + ": port format should be one of ALL/SELF/SYS, ex: "
							"ALL::src, SELF:777:src, SYS:cifs:dest[0x0900 prior:5]");
		EXPECT_EQ(lines[1], std::string(kSrc) + ": Bad parameters: [szDstPorts = " + ports + "]");
		EXPECT_EQ(c.v4, "");
	}
}

TEST_F(RulesDumpCoreTest, DisabledRulesMakeNoClassAndKeepNumbering)
{
	Rule off{"ALL"};
	off.enabled = 0;
	// Rules 1 and 3 are disabled, so rules 2 and 4 get the adjacent marks 101 and 102: numbering
	// follows the enabled rules, not the ids in the file.
	Rules("eth0", {off, {"SELF:22:dest", 1}, off, {"ALL"}});
	Compiled c = Compile("eth0");
	EXPECT_EQ(c.marks, (std::vector<std::string>{"101", "102"}));
	EXPECT_EQ(c.classCount, 2);
	EXPECT_EQ(c.count4, 2);
	EXPECT_EQ(c.v4, Pair("-o eth0", "-p tcp", "--dport 22", "", "101") +
				Pair("-o eth0", "", "", "", "102"));
}

/*
 * tc reads class minors as hexadecimal: the minor written "500" is the
 * root's "default 500", so the class that would get it is numbered on.
 */
TEST_F(RulesDumpCoreTest, NoClassIsTheRootsDefaultClassAtAnyCount)
{
	// The counts sit around the gap. Class 399 has minor 499, class 400 would have 500 and gets
	// 501, class 401 gets 502, and class 1200 gets 1301.
	for (int count : {399, 400, 401, 1200}) {
		SCOPED_TRACE(count);
		Rules("eth0", std::vector<Rule>(static_cast<size_t>(count), Rule{"ALL"}));
		Compiled c = Compile("eth0", false, 0, "eth0", 3);
		ASSERT_EQ(c.classCount, count);
		// Class minors and leaf qdisc handles are collected separately, as numbers, to prove that
		// neither repeats within a run.
		std::set<unsigned long> minors, leaves;
		int n = 0;
		for (const QOVA_FW_TC_CLASS *k = head_.get(); k; k = k->next, n++) {
			std::string id = k->classid;
			// Index 3 gives major 14. The check is fatal because the code below cuts off exactly
			// these three characters to reach the minor.
			ASSERT_EQ(id.substr(0, 3), "14:");
			unsigned long minor = std::stoul(id.substr(3), nullptr, 16);
			EXPECT_NE(minor, 0x500ul) << id;
			EXPECT_TRUE(minors.insert(minor).second) << id;
			// A tc minor has 16 bits; a larger one could not be written as a class id.
			EXPECT_LE(minor, 0xFFFFul) << id;
			/* the mark names the class, and the filter reads it in decimal */
			EXPECT_EQ(k->mark, id.substr(3));
			// Each class carries its own leaf qdisc, which must hang under that class.
			EXPECT_STREQ(k->qdisc->parent, k->classid);
			EXPECT_TRUE(leaves.insert(std::stoul(k->qdisc->handle, nullptr, 16)).second);
			/* below the 400th class the numbering is what it always was */
			if (n < 399)
				EXPECT_EQ(id, "14:" + std::to_string(101 + n));
			else
				EXPECT_EQ(id, "14:" + std::to_string(102 + n));
		}
		// Drops the text of this run, so TearDown has nothing to pass to the consumer for the 2400
		// rules compiled here.
		allV4_.clear();
	}
}

TEST_F(RulesDumpCoreTest, SecondAdapterContinuesTheClassList)
{
	Rules("eth0", {{"ALL"}, {"SELF:80:dest", 1}});
	Rules("upload", {{"SELF:443:dest", 1}});
	Compiled first = Compile("eth0");
	EXPECT_EQ(first.count4, 2);
	// The device stays eth0 although the rules come from the "upload" file, so its lines still say
	// "-o eth0". The text and count4 cover the new rule alone, while classCount goes on from 2 to
	// 3.
	Compiled second = Continue("upload");
	EXPECT_EQ(second.marks, (std::vector<std::string>{"101", "102", "103"}));
	EXPECT_EQ(second.classCount, 3);
	ASSERT_NE(tail_, nullptr);
	// The tail must be the third node itself, or a further adapter would append in the wrong place
	// and lose classes.
	EXPECT_EQ(tail_, head_->next->next);
	EXPECT_EQ(tail_->next, nullptr);
	EXPECT_EQ(second.v4, Pair("-o eth0", "-p tcp", "--dport 443", "", "103"));
	EXPECT_EQ(second.count4, 1);
}

/* Each address match goes only into the file of its family. */
TEST_F(RulesDumpCoreTest, AddressFamilyChoosesTheFiles)
{
	// The source text decides the family, except for "all": with membership 0 it goes to both
	// files, and with any other tested value, -1 included, it becomes the IPv4 LAN subnet and
	// leaves the IPv6 file. An IPv4-mapped address counts as IPv6.
	struct {
		const char *source;
		int membership;
		bool v6;
		std::string addr;  /* the address match written */
		bool inV4, inV6;
	} cases[] = {
		{"all", 0, true, "", true, true},
		{"192.0.2.5", 0, true, "-d 192.0.2.5", true, false},
		{"192.0.2.0/24", 0, true, "-d 192.0.2.0/24", true, false},
		{"192.0.2.1-192.0.2.9", 0, true, "-m iprange --dst-range 192.0.2.1-192.0.2.9", true, false},
		{"all", 1, true, "-d 192.168.1.1/255.255.255.0", true, false},
		{"all", -1, true, "-d 192.168.1.1/255.255.255.0", true, false},
		{"2001:db8::5", 0, true, "-d 2001:db8::5", false, true},
		{"2001:db8::/32", 0, true, "-d 2001:db8::/32", false, true},
		{"::ffff:192.0.2.1", 0, true, "-d ::ffff:192.0.2.1", false, true},
		{"2001:db8::1-2001:db8::9", 0, true, "-m iprange --dst-range 2001:db8::1-2001:db8::9", false, true},
		/* an IPv6 rule without an IPv6 file is written nowhere */
		{"2001:db8::5", 0, false, "-d 2001:db8::5", false, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.source) + " membership " + std::to_string(c.membership));
		Rules("eth0", {{"SELF:80:dest", 1, c.source, 0}});
		Compiled out = Compile("eth0", c.v6, c.membership);
		std::string lines = Pair("-o eth0", "-p tcp", "--dport 80", c.addr, "101");
		EXPECT_EQ(out.v4, c.inV4 ? lines : "");
		EXPECT_EQ(out.v6, c.inV6 ? lines : "");
		EXPECT_EQ(out.count4, c.inV4 ? 1 : 0);
		EXPECT_EQ(out.count6, c.inV6 ? 1 : 0);
		// The class is made even when the rule reaches neither file.
		EXPECT_EQ(out.classCount, 1);
	}
}

TEST_F(RulesDumpCoreTest, Ipv6PassRepeatsEveryRule)
{
	// None of these rules names an address, so both families get the same text. The marks 101 to
	// 103 are shared, which puts IPv4 and IPv6 traffic of one rule into one class.
	Rules("eth0", {{"ALL"}, {"SELF:80,443,1000-2000:dest", 3}, {"SYS:cifs:src"}});
	Compiled c = Compile("eth0", true);
	EXPECT_EQ(c.count4, 3);
	EXPECT_EQ(c.count6, 3);
	EXPECT_EQ(c.v4, c.v6);
	EXPECT_EQ(c.v4, Pair("-o eth0", "", "", "", "101") +
				Pair("-o eth0", "-p tcp", "-m multiport --dports 80,443,1000:2000", "", "102") +
				Pair("-o eth0", "-p udp", "-m multiport --dports 80,443,1000:2000", "", "102") +
				Pair("-o eth0", "-p tcp", "-m multiport --sports 137:139,445", "", "103") +
				Pair("-o eth0", "-p udp", "-m multiport --sports 137:139,445", "", "103"));
}

TEST_F(RulesDumpCoreTest, LanSubnetFollowsTheDirection)
{
	// With membership 1 the first rule limits the source and the second the destination. The
	// address of lbr0 is written with its host bits, which iptables masks off itself.
	Rules("eth0", {{"ALL", 3, "all", 1}, {"ALL", 3, "all", 0}});
	Compiled c = Compile("eth0", false, 1);
	EXPECT_EQ(c.v4, Pair("-o eth0", "", "", "-s 192.168.1.1/255.255.255.0", "101") +
				Pair("-o eth0", "", "", "-d 192.168.1.1/255.255.255.0", "102"));
	EXPECT_EQ(c.count4, 2);
}

TEST_F(RulesDumpCoreTest, LanSubnetUnknownOrUnfitRefusesTheRule)
{
	struct {
		const char *network;
		std::vector<std::string> logged;
	} cases[] = {
		{kNetworkWithoutLan,
		 {"Failed to QOVANetIFGetInfoEx() interface lbr0", "Bad parameters: [szSource = all]"}},
		/* the platform may report a mask the consumer would take with another meaning */
		{"[lbr0]\n\taddress=192.168.1.1\n\tnetmask=255.0.255.0\n",
		 {"Bad address of interface lbr0: [192.168.1.1/255.0.255.0]",
		  "Bad parameters: [szSource = all]"}},
	};
	for (auto &c : cases) {
		qova::test::ClearLog();
		root_.Write("/etc/qova/network.conf", c.network);
		/* an IPv4 source is not limited and still compiles */
		Rules("eth0", {{"ALL", 3, "all", 0}, {"ALL", 3, "192.0.2.7", 0}});
		// The IPv6 stream is given to show that the refused "all" rule does not slip into that
		// file without its limit.
		Compiled out = Compile("eth0", true, 1);
		EXPECT_EQ(out.v4, Pair("-o eth0", "", "", "-d 192.0.2.7", "102"));
		EXPECT_EQ(out.v6, "");
		EXPECT_EQ(out.count4, 1);
		EXPECT_EQ(out.count6, 0);
		// The refused rule keeps class 101, so the rule that compiles has mark 102.
		EXPECT_EQ(out.classCount, 2);
		std::vector<std::string> texts;
		for (const auto &e : qova::test::Logged())
			texts.push_back(e.text);
		EXPECT_EQ(texts, c.logged);
	}
}

TEST_F(RulesDumpCoreTest, LongDeviceKeepsTwelveCharacters)
{
	Rules("eth0", {{"ALL"}});
	// The 13-letter device loses its last letter in the output. The rule file is still found,
	// because it is looked up by the adapter name.
	Compiled c = Compile("eth0", false, 0, "abcdefghijklm");
	EXPECT_EQ(c.v4, Pair("-o abcdefghijkl", "", "", "", "101"));
}

TEST_F(RulesDumpCoreTest, BadParameters)
{
	MemStream s4;
	int c4 = 0, c6 = 0, n = 0;
	QOVA_FW_TC_CLASS *head = nullptr, *tail = nullptr;
	// Holds the path for the whole test, since the table below stores pointers into this string.
	std::string dir = root_ / "/etc/tc";
	PQOVA_FW_SERVICES svc = services_.get();
	// Each row spoils one argument and keeps the others valid, so a failure points to that
	// argument. The IPv6 stream has no row because null is allowed there.
	struct {
		const char *dev, *dir, *adapter;
		FILE *v4;
		int *count4, *count6;
		PQOVA_FW_SERVICES services;
		QOVA_FW_TC_CLASS **head, **tail;
		int *classCount;
		int index;
	} cases[] = {
		{nullptr, dir.c_str(), "eth0", s4.get(), &c4, &c6, svc, &head, &tail, &n, 0},
		{"eth0", nullptr, "eth0", s4.get(), &c4, &c6, svc, &head, &tail, &n, 0},
		{"eth0", dir.c_str(), nullptr, s4.get(), &c4, &c6, svc, &head, &tail, &n, 0},
		{"eth0", dir.c_str(), "eth0", nullptr, &c4, &c6, svc, &head, &tail, &n, 0},
		{"eth0", dir.c_str(), "eth0", s4.get(), nullptr, &c6, svc, &head, &tail, &n, 0},
		{"eth0", dir.c_str(), "eth0", s4.get(), &c4, nullptr, svc, &head, &tail, &n, 0},
		{"eth0", dir.c_str(), "eth0", s4.get(), &c4, &c6, nullptr, &head, &tail, &n, 0},
		{"eth0", dir.c_str(), "eth0", s4.get(), &c4, &c6, svc, nullptr, &tail, &n, 0},
		{"eth0", dir.c_str(), "eth0", s4.get(), &c4, &c6, svc, &head, nullptr, &n, 0},
		{"eth0", dir.c_str(), "eth0", s4.get(), &c4, &c6, svc, &head, &tail, nullptr, 0},
		{"eth0", dir.c_str(), "eth0", s4.get(), &c4, &c6, svc, &head, &tail, &n, -1},
	};
	// A valid rule file makes sure that -1 comes from the arguments and that a call that went on
	// would leave a class or text behind.
	Rules("eth0", {{"ALL"}});
	for (size_t i = 0; i < std::size(cases); ++i) {
		auto &c = cases[i];
		qova::test::ClearLog();
		EXPECT_EQ(qova::RulesDumpCore(c.dev, c.dir, c.adapter, c.v4, nullptr, c.count4,
					      c.count6, c.services, c.head, c.tail, c.classCount,
					      c.index, 0), -1) << i;
		EXPECT_TRUE(WasLogged(kSrc, "Bad parameters")) << i;
	}
	// Refused calls must leave the caller's list, count and stream untouched. The list here is a
	// raw pointer with no owner, so a class made by mistake would also leak.
	EXPECT_EQ(head, nullptr);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(s4.str(), "");
}

TEST_F(RulesDumpCoreTest, UnreadableRuleFileFails)
{
	/* a rule file with the catalogue gone: the reader fails */
	Rules("eth0", {{"ALL"}});
	root_.Write("/etc/qova/services.conf", "");
	// services_ still holds the catalogue from SetUp, so the arguments are valid and the failure
	// comes from reading the rules.
	Compiled c = Compile("eth0");
	EXPECT_EQ(c.rc, -1);
	EXPECT_TRUE(WasLogged(kSrc, "Failed to get rules from adapter eth0"));
	EXPECT_EQ(c.classCount, 0);
}

/* The whole output for a realistic rule file, against golden files. */
TEST_F(RulesDumpCoreTest, GoldenAdapter)
{
	// QOVATC_SOURCE_DIR comes from the build, so the fixtures are found whatever the working
	// directory is.
	const std::string fixtures = std::string(QOVATC_SOURCE_DIR) + "/tests/fixtures/compile/";
	root_.Write("/etc/qova/services.conf", qova::test::ReadFile(fixtures + "services.conf"));
	root_.Write("/etc/tc/eth0.conf", qova::test::ReadFile(fixtures + "eth0.conf"));
	PQOVA_FW_SERVICES raw = nullptr;
	ASSERT_GT(QOVAFwServiceEnum(&raw), 0);
	// Replaces the catalogue from SetUp. The new file has to be written before the enumeration, or
	// SYS rules would be resolved with the old services.
	services_.reset(raw);

	Compiled c = Compile("eth0", true, 0, "eth0", 1);
	EXPECT_EQ(c.rc, 0);
	EXPECT_EQ(c.v4, qova::test::ReadFile(fixtures + "eth0.v4.expected"));
	EXPECT_EQ(c.v6, qova::test::ReadFile(fixtures + "eth0.v6.expected"));
	EXPECT_EQ(c.count4, 6);
	EXPECT_EQ(c.count6, 5);
	// Larger than either count, because a class is made for each enabled rule, while the counts
	// include just the rules written for that family.
	EXPECT_EQ(c.classCount, 11);
}

// The family is compared for accepted sources only; in refused rows kAny is a filler.
struct SourceCase {
	const char *source;
	bool ok;
	qova::AddrFamily family;
};

TEST(SourceCheck, AcceptsWhatTheConsumersReadAsIntended)
{
	using F = qova::AddrFamily;
	// A mask may be a decimal prefix without leading zeros or, for IPv4, a contiguous dotted mask.
	// A range needs two plain addresses of one family. Host names, quotes and trailing spaces are
	// refused, since the text goes into the line as it stands.
	const SourceCase cases[] = {
		{"all", true, F::kAny},
		{"All", true, F::kAny},
		{"192.0.2.5", true, F::kIPv4},
		{"192.0.2.0/24", true, F::kIPv4},
		{"192.0.2.0/0", true, F::kIPv4},
		{"192.0.2.0/32", true, F::kIPv4},
		{"192.0.2.0/33", false, F::kAny},
		{"192.0.2.0/024", false, F::kAny},
		{"192.0.2.0/", false, F::kAny},
		{"192.0.2.0/255.255.255.0", true, F::kIPv4},
		{"192.0.2.0/0.0.0.0", true, F::kIPv4},
		{"192.0.2.0/255.0.255.0", false, F::kAny},
		{"192.0.2.1-192.0.2.9", true, F::kIPv4},
		{"192.0.2.1-2001:db8::1", false, F::kAny},
		{"192.0.2.1-", false, F::kAny},
		{"192.0.2.1/24-192.0.2.9", false, F::kAny},
		{"192.0.2.1-192.0.2.5-192.0.2.9", false, F::kAny},
		{"2001:db8::1", true, F::kIPv6},
		{"2001:db8::/128", true, F::kIPv6},
		{"2001:db8::/129", false, F::kAny},
		{"2001:db8::/ffff::", false, F::kAny},
		{"2001:db8::1-2001:db8::9", true, F::kIPv6},
		{"192.0.2.01", false, F::kAny},
		{"192.0.2", false, F::kAny},
		{"host.example", false, F::kAny},
		{"192.0.2.1 ", false, F::kAny},
		{"\"192.0.2.1\"", false, F::kAny},
		{"", false, F::kAny},
		{"alls", false, F::kAny},
	};
	for (const SourceCase &c : cases) {
		// Set afresh for each row, so a family left by the row before cannot make a check pass.
		qova::AddrFamily family = F::kAny;
		EXPECT_EQ(qova::SourceCheck(c.source, &family), c.ok) << "[" << c.source << "]";
		if (c.ok) {
			EXPECT_EQ(family, c.family) << c.source;
		}
	}
}

TEST(PortItemCheck, DecimalPortsAndRanges)
{
	// Both - and : separate a range, and a reversed one is accepted because the writer swaps its
	// ends. Leading zeros and signs are refused, and 99999999999 must fail on its size rather than
	// wrap round to a valid port.
	struct {
		const char *item;
		bool ok;
	} cases[] = {
		{"0", true}, {"80", true}, {"65535", true}, {"65536", false}, {"080", false},
		{"1-2", true}, {"1:2", true}, {"9000-8000", true}, {"1-", false}, {"-1", false},
		{"1-2-3", false}, {"1:2:3", false}, {"+80", false}, {"http", false}, {"", false},
		{"0x50", false}, {"99999999999", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(qova::PortItemCheck(c.item), c.ok) << "[" << c.item << "]";
}

} // namespace
