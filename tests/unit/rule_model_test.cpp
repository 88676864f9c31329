/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The rule model's decisions, as tables of texts and what they mean. */
#include <gtest/gtest.h>

#include <set>

#include "model/model.h"

namespace qova {
namespace {

// Feeds literal texts and numbers to the functions of the rule model and compares what they
// return; no test here opens a file or uses a fixture. The larger tests walk a local table and add
// something from the row to the failure message, so a broken row can be found from the output. The
// tests share no state, so they can run in any order. Together they fix how a port text, a source,
// a device name, a class number or a rate is read before a rule becomes lines.
struct PortTextCase {
	const char *text;
	Reason reason;
	// This and the two fields below are compared only when reason is kNone; in the rows of refused
	// texts they are fillers.
	PortKind kind;
	const char *list;
	// True when the direction is missing or reads src in either case; another word, such as
	// sideways, gives false.
	bool sport;
};

// The kind is matched without regard to case. A missing direction is accepted and means src, as in
// "self:8080", but a second colon with nothing after it is refused, as in "SELF:80:".
TEST(RuleModelPorts, TextsReadAsCompilationReadsThem)
{
	const PortTextCase cases[] = {
		{"ALL", Reason::kNone, kPortAll, "", true},
		{"ALL::src", Reason::kNone, kPortAll, "", true},
		{"all::dest", Reason::kNone, kPortAll, "", false},
		{"ALL:80:src", Reason::kNone, kPortAll, "", true}, /* ALL takes no list */
		{"SELF:80,443:dest", Reason::kNone, kPortSelf, "80,443", false},
		{"self:8080", Reason::kNone, kPortSelf, "8080", true},
		{"SELF:80:SRC", Reason::kNone, kPortSelf, "80", true},
		{"SELF:80:sideways", Reason::kNone, kPortSelf, "80", false},
		{"sys:cifs:dest", Reason::kNone, kPortSys, "cifs", false},
		{"SELF:80:", Reason::kPortDirection, kPortSelf, "", true},
		{"ALL::", Reason::kPortDirection, kPortAll, "", true},
		{"RESERVED:cifs", Reason::kPortKind, kPortAll, "", true},
		{"80", Reason::kPortKind, kPortAll, "", true},
		{"", Reason::kPortKind, kPortAll, "", true},
	};
	for (const PortTextCase &c : cases) {
		PortText p = PortTextParse(c.text);
		EXPECT_EQ(p.reason, c.reason) << c.text;
		// A refused text promises nothing but its reason, so its other members are not looked at.
		if (c.reason != Reason::kNone)
			continue;
		EXPECT_EQ(p.kind, c.kind) << c.text;
		EXPECT_EQ(p.list, c.list) << c.text;
		EXPECT_EQ(p.sport, c.sport) << c.text;
	}
}

struct ItemCase {
	const char *item;
	bool ok;
};

// An item is one port from 0 to 65535 without sign or leading zero, or two such ports joined by
// '-' or ':'. The ends may be in either order, so "90-80" passes, while "80-0800" fails because
// the second end breaks the rule for a single port.
TEST(RuleModelPorts, ItemsAreCanonicalDecimalPortsOrRanges)
{
	const ItemCase cases[] = {
		{"0", true},      {"65535", true},  {"65536", false}, {"010", false}, {"00", false},
		{"+80", false},   {"80x", false},   {"", false},      {"80-90", true}, {"90-80", true},
		{"80:90", true},  {"80-", false},   {"-80", false},   {"1-2-3", false}, {"80-0800", false},
		{"99999", false}, {"123456", false},
	};
	for (const ItemCase &c : cases)
		EXPECT_EQ(PortItemCheck(c.item), c.ok) << "[" << c.item << "]";
	// Empty items between commas are passed over, so "80,,443" counts as two ports. A list of
	// commas alone names no port and is refused as empty, not as a bad item.
	EXPECT_EQ(SelfListCheck("80,,443").reason, Reason::kNone);
	EXPECT_EQ(SelfListCheck(",,").reason, Reason::kPortEmpty);
	Verdict v = SelfListCheck("80,010,70000");
	EXPECT_EQ(v.reason, Reason::kPortItem);
	EXPECT_EQ(v.detail, "010") << "the first bad item is named";
}

TEST(RuleModelRules, WhetherAnEnabledRuleWritesLines)
{
	// Only nfs has both flags set and ports to offer. The service off lacks the second flag,
	// noports has an empty list and bogus falls through to a default view; a rule naming just
	// these three gives kServiceNone.
	ServiceLookup services = [](const std::string &name) {
		ServiceView v;
		if (name == "nfs")
			v = ServiceView{true, true, 3, {"111", "2049"}};
		if (name == "off")
			v = ServiceView{true, false, 3, {"99"}};
		if (name == "noports")
			v = ServiceView{true, true, 1, {}};
		return v;
	};
	struct {
		RuleText rule;
		// The same IPv6 source passes when this is true and gives kFamilyNoFile when it is false.
		bool ipv6;
		Reason reason;
	} cases[] = {
		{{"SELF:80:src", "all", 3, 0}, true, Reason::kNone},
		{{"SELF:80:src", "all", 4, 0}, true, Reason::kProtocolNone},
		{{"SELF::src", "all", 3, 0}, true, Reason::kPortEmpty},
		{{"SELF:80,70000:src", "all", 3, 0}, true, Reason::kPortItem},
		{{"SELF:80:src", "192.0.2.0/024", 3, 0}, true, Reason::kSource},
		{{"SELF:80:src", "2001:db8::/64", 3, 0}, true, Reason::kNone},
		{{"SELF:80:src", "2001:db8::/64", 3, 0}, false, Reason::kFamilyNoFile},
		{{"SYS:nfs:src", "all", 1, 0}, true, Reason::kNone},
		{{"SYS:off,noports,bogus", "all", 1, 0}, true, Reason::kServiceNone},
		{{"ALL::src", "all", 0, 0}, true, Reason::kNone},
		{{"ALL:", "all", 3, 0}, true, Reason::kNone}, /* the fourth character is passed over */
		{{"ALL::", "all", 3, 0}, true, Reason::kPortDirection},
		{{"RESERVED:nfs", "all", 3, 0}, true, Reason::kPortKind},
	};
	for (const auto &c : cases)
		EXPECT_EQ(RuleLinesCheck(c.rule, services, c.ipv6).reason, c.reason)
			<< c.rule.ports << " " << c.rule.source;
}

// A span includes both its ends. Text that gives no address range answers kAny, so a caller must
// look at the family before it uses lo and hi.
TEST(RuleModelSources, SpansOfAddressesNetworksAndRanges)
{
	// A /24 leaves 8 host bits, so the span runs from C0000200 to C00002FF.
	AddrSpan net = SourceSpan("192.0.2.0/24");
	EXPECT_EQ(net.family, AddrFamily::kIPv4);
	EXPECT_EQ(net.lo, (unsigned __int128)0xC0000200u);
	EXPECT_EQ(net.hi, (unsigned __int128)0xC00002FFu);
	AddrSpan mask = SourceSpan("10.0.0.0/255.0.0.0");
	EXPECT_EQ(mask.hi, (unsigned __int128)0x0AFFFFFFu);
	AddrSpan every4 = SourceSpan("0.0.0.0/0");
	EXPECT_EQ(every4.hi, (unsigned __int128)0xFFFFFFFFu) << "an IPv4 span stays within 32 bits";
	/* a reversed range matches no packet: it is no source */
	EXPECT_EQ(SourceSpan("192.0.2.9-192.0.2.1").family, AddrFamily::kAny);
	AddrSpan range = SourceSpan("192.0.2.1-192.0.2.9");
	EXPECT_EQ(range.hi - range.lo, 8u);
	EXPECT_EQ(SourceSpan("all").family, AddrFamily::kAny);
	EXPECT_EQ(SourceSpan("nas.example").family, AddrFamily::kAny);
	AddrSpan v6 = SourceSpan("2001:db8::/32");
	EXPECT_EQ(v6.family, AddrFamily::kIPv6);
	// A /32 leaves 96 of the 128 bits, so the difference is 2^96 - 1, which is all ones shifted
	// right by 32.
	EXPECT_EQ(v6.hi - v6.lo, (~(unsigned __int128)0) >> 32);
}

TEST(RuleModelDevices, NamesTheDumpBuildsATreeOn)
{
	EXPECT_EQ(DeviceNameCheck("abcdefghijkl").reason, Reason::kNone); /* 12 */
	EXPECT_EQ(DeviceNameCheck("abcdefghijklm").reason, Reason::kDeviceLong); /* 13 */
	EXPECT_EQ(DeviceNameCheck("eth0;rm").reason, Reason::kDeviceChars);
	EXPECT_EQ(DeviceNameCheck("").reason, Reason::kDeviceChars);
	EXPECT_EQ(DeviceNameCheck("br-lan.10_x").reason, Reason::kNone);
	// This is no plain prefix test: ppp099 and ppp1000 are skipped, while ppp100 and pppoe are
	// not. A change to the match has to keep both lists.
	for (const char *skipped : {"ppp0", "ppp12", "ppp099", "ppp1000", "pppx"})
		EXPECT_TRUE(PppNameSkipped(skipped)) << skipped;
	for (const char *taken : {"ppp100", "pppoe", "eth0", "pp"})
		EXPECT_FALSE(PppNameSkipped(taken)) << taken;
	// Device names are compared without regard to case here, so "ETH1" in the list answers for
	// "eth1".
	EXPECT_TRUE(UploadLands({"eth0", "ETH1"}, "eth1"));
	EXPECT_FALSE(UploadLands({"eth0"}, "pppoe"));
}

// The first argument moves the major number, 11 plus the index, and the second moves the minor,
// 101 plus the index. So (2, 4) gives 13:105, with leaf 1001 + 4 = 1005.
TEST(RuleModelNumbering, HandlesClassesMarksAndLeaves)
{
	ClassNumbers first = ClassNumbering(0, 0);
	EXPECT_EQ(first.classid(), "11:101");
	EXPECT_EQ(first.mark, 101);
	EXPECT_EQ(first.prio, 0);
	EXPECT_EQ(first.leaf, 1001);
	ClassNumbers third = ClassNumbering(2, 4);
	EXPECT_EQ(third.classid(), "13:105");
	EXPECT_EQ(third.leaf, 1005);
	/* the root's default minor 500 is no rule's class */
	EXPECT_EQ(ClassNumbering(0, 398).minor, 499);
	// Index 399 would land on 101 + 399 = 500, so minor and mark step over it to 501. The leaf
	// does not step and stays 1001 + 399 = 1400.
	EXPECT_EQ(ClassNumbering(0, 399).minor, 501);
	EXPECT_EQ(ClassNumbering(0, 399).mark, 501);
	EXPECT_EQ(ClassNumbering(0, 399).leaf, 1400);
	EXPECT_EQ(kMaxClasses, 8999);
}

TEST(RuleModelRates, CheckAndDistribution)
{
	// A ceil of 0 takes an equal share of what the others leave of 4294967: {1000, 0} leaves
	// 4293967, and three zeros get 4294967 / 3 = 1431655 each. A sum above 4294967 gives -2. In
	// the -3 rows the share is below the largest given ceil, as with 3000000, which leaves only
	// 647483 for each of two.
	struct {
		std::vector<uint32_t> ceils;
		int result;
		unsigned share, level1;
	} cases[] = {
		{{1000, 2000}, 0, 0, 3000},
		{{0, 0, 0}, 0, 1431655, 4294967},
		{{4294967}, 0, 0, 4294967},
		{{4294967, 0}, -3, 0, 0},
		{{4294967, 1}, -2, 0, 0},
		{{3000000, 0, 0}, -3, 647483, 0},
		{{1000, 0}, 0, 4293967, 4294967},
		{{0xFFFFFFFFu}, -2, 0, 0},
	};
	for (const auto &c : cases) {
		RateSplit s = RatesSplit(c.ceils);
		EXPECT_EQ(s.result, c.result) << c.ceils.size();
		EXPECT_EQ(s.share, c.share) << c.ceils.size();
		// The share is compared for failed splits too, but level1 only has a meaning when the
		// split succeeded.
		if (c.result == 0) {
			EXPECT_EQ(s.level1, c.level1);
		}
	}
}

TEST(RuleModelReading, NumbersIdsAndSections)
{
	// The leading number counts and exact tells whether it was the whole text. Values keep their
	// low 32 bits, so 4294967296 reads 0 and 2147483648 reads INT32_MIN, both inexact. A blank in
	// front is accepted as exact, a blank behind is not.
	struct {
		const char *text;
		int32_t value;
		bool exact;
	} numbers[] = {
		{"1", 1, true},        {"-2", -2, true},   {"+5", 5, true},      {" 7", 7, true},
		{"1mbit", 1, false},   {"yes", 0, false},  {"", 0, false},       {"4294967296", 0, false},
		{"2147483647", 2147483647, true},         {"2147483648", INT32_MIN, false},
		{"-2147483648", INT32_MIN, true},         {"7 ", 7, false},
	};
	for (const auto &n : numbers) {
		// Starts from the opposite of the wanted answer, so a call that never sets exact fails the
		// test.
		bool exact = !n.exact;
		EXPECT_EQ(ValueNumber(n.text, &exact), n.value) << n.text;
		EXPECT_EQ(exact, n.exact) << n.text;
	}
	int32_t id = 0;
	// The result is 1 when an id was read, 0 when the text does not match and -1 when it ends
	// before a number.
	EXPECT_EQ(RuleIdScan("RULE_00007", &id), 1);
	EXPECT_EQ(id, 7);
	EXPECT_EQ(RuleIdScan("RULE_-3x", &id), 1);
	EXPECT_EQ(id, -3);
	EXPECT_EQ(RuleIdScan("RULEX", &id), 0);
	EXPECT_EQ(RuleIdScan("RULE_", &id), -1);
	EXPECT_EQ(RuleIdScan("RULE", &id), -1);
	EXPECT_EQ(SectionKindOf("ADAPTER_x"), SectionKind::kAdapter);
	// The kind comes from the prefix alone, so RULEX is a rule section although no id can be read
	// from it. Case matters.
	EXPECT_EQ(SectionKindOf("RULEX"), SectionKind::kRule);
	EXPECT_EQ(SectionKindOf("rule_1"), SectionKind::kUnknown);
}

TEST(RuleModelReading, ServiceFilterKeepsKnownNames)
{
	std::set<std::string> known = {"cifs", "nfs"};
	auto is_known = [&](const char *n) { return known.count(n) > 0; };
	// A list that had names but no known one is kDropped; a list with no names at all is
	// kBarePrefix and loses its direction. Otherwise the known names stay in order and the text
	// from the second colon on is kept as written.
	struct {
		const char *value;
		ServiceFilterOutcome outcome;
		const char *text;
	} cases[] = {
		{"SYS:cifs,bogus,,nfs:DEST", ServiceFilterOutcome::kKept, "SYS:cifs,nfs:DEST"},
		{"SYS:bogus:src", ServiceFilterOutcome::kDropped, ""},
		{"SYS:", ServiceFilterOutcome::kBarePrefix, "SYS:"},
		{"SYS::dest", ServiceFilterOutcome::kBarePrefix, "SYS:"},
		{"SYS:,,:src", ServiceFilterOutcome::kBarePrefix, "SYS:"},
		{"RESERVED:cifs:src", ServiceFilterOutcome::kKept, "RESERVED:cifs:src"},
		{"SYS:cifs,b:x", ServiceFilterOutcome::kKept, "SYS:cifs:x"}, /* any word after the colon is kept */
		{"SYS:cifs:", ServiceFilterOutcome::kKept, "SYS:cifs:"},
		{"sys:bogus:src", ServiceFilterOutcome::kUnchanged, "sys:bogus:src"},
		{"SELF:777:src", ServiceFilterOutcome::kUnchanged, "SELF:777:src"},
	};
	for (const auto &c : cases) {
		ServiceFilter f = ServicesFilter(c.value, is_known);
		EXPECT_EQ(f.outcome, c.outcome) << c.value;
		EXPECT_EQ(f.text, c.text) << c.value;
	}
}

} // namespace
} // namespace qova
