/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Port lists cut into multiport chunks, and the port match texts. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firewall_tc_rule_dump/internal.h"
#include "internal/raii.h"
#include "support/consumers.h"
#include "support/syslog_capture.h"

namespace {

using qova::test::WasLogged;
// The source name under which the captured messages are looked up.
constexpr const char kSrc[] = "firewall_tc_rule_dump";

// A push gets the address of raw and may replace the list, so the owner is made after the last
// one.
qova::SzListPtr MakeList(const std::vector<std::string> &items)
{
	PMOKUC_SZLIST raw = MOKUCSzListAlloc(16);
	for (const std::string &item : items)
		EXPECT_GE(MOKUCSzListPush(&raw, item.c_str()), 0);
	return qova::SzListPtr(raw);
}

// Accepts a null list and gives an empty vector for it.
std::vector<std::string> Items(PMOKUC_SZLIST list)
{
	std::vector<std::string> out;
	for (int i = 0; list && i < list->nItem; ++i)
		out.push_back(MOKUCSzListGet(list, i));
	return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
qova::IptRulePtr NewRule()
{
	QOVA_FW_TC_IPTABLES_RULE *raw = nullptr;
	EXPECT_EQ(QOVAFwTcBufIptablesRuleInit(&raw), 0);
	return qova::IptRulePtr(raw);
}

// Both ends count: Range(1, 16) gives 16 items.
std::vector<std::string> Range(int from, int to)
{
	std::vector<std::string> out;
	for (int i = from; i <= to; ++i)
		out.push_back(std::to_string(i));
	return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// slots is the return value of PortsNormalize: one for a single port, two for a range, and at most
// 15 in a chunk, the limit of the iptables multiport match.
struct Chunk {
	int slots;
	std::string match;
};

// An empty chunks list means that the very first call already returns 0, either for an empty list
// or because every item was dropped.
struct NormalizeCase {
	const char *name;
	std::vector<std::string> items;
	int sport;
	std::vector<Chunk> chunks;  /* calls until one returns 0 */
};

/* 16 ports 1..16; 8 ranges 1000-1001, 1002-1003, ... */
std::vector<std::string> EightRanges()
{
	std::vector<std::string> out;
	for (int i = 0; i < 8; ++i)
		out.push_back(std::to_string(1000 + 2 * i) + "-" + std::to_string(1001 + 2 * i));
	return out;
}

// Must stay above the table: both are built at start-up in the order of their definitions, and the
// table copies from this string.
const std::string k70(70, '7');

// Worked numbers: sixteen singles split 15 and 1. Seven ranges make 14 slots and an eighth would
// make 16, so it opens the next chunk and one slot stays free. Reversed ends are swapped, and
// equal ends become a single port at one slot.
const NormalizeCase kNormalizeCases[] = {
	{"Empty", {}, 0, {}},
	{"Single", {"80"}, 0, {{1, "--dport 80"}}},
	{"SingleSource", {"80"}, 1, {{1, "--sport 80"}}},
	{"Range", {"8000-8080"}, 0, {{2, "-m multiport --dports 8000:8080"}}},
	{"ReversedRange", {"9000-8000"}, 0, {{2, "-m multiport --dports 8000:9000"}}},
	{"EqualEnds", {"80-80"}, 0, {{1, "--dport 80"}}},
	{"Mixed", {"80", "443", "8000-8080"}, 0, {{4, "-m multiport --dports 80,443,8000:8080"}}},
	{"SixteenSingles", Range(1, 16), 0,
	 {{15, "-m multiport --dports 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"}, {1, "--dport 16"}}},
	{"EightRanges", EightRanges(), 1,
	 {{14, "-m multiport --sports 1000:1001,1002:1003,1004:1005,1006:1007,1008:1009,"
	       "1010:1011,1012:1013"},
	  {2, "-m multiport --sports 1014:1015"}}},
	{"FourteenSinglesThenRange", Concat(Range(1, 14), {"100-200"}), 0,
	 {{14, "-m multiport --dports 1,2,3,4,5,6,7,8,9,10,11,12,13,14"},
	  {2, "-m multiport --dports 100:200"}}},
	/* a colon range costs two slots: at one it would make 16 ports in a chunk */
	{"ColonRange", {"8000:8080"}, 0, {{2, "-m multiport --dports 8000:8080"}}},
	{"ColonRangeReversed", {"9000:8000"}, 0, {{2, "-m multiport --dports 8000:9000"}}},
	{"FourteenSinglesThenColonRange", Concat(Range(1, 14), {"100:200"}), 0,
	 {{14, "-m multiport --dports 1,2,3,4,5,6,7,8,9,10,11,12,13,14"},
	  {2, "-m multiport --dports 100:200"}}},
	{"LongItemCut", {k70}, 0, {{1, "--dport " + k70.substr(0, 63)}}},
	/* a range with a rejected end is dropped, the rest goes on */
	{"RejectedRangeDropped", {"80-99999", "443"}, 0, {{1, "--dport 443"}}},
	{"RejectedStartDropped", {"abc-80"}, 0, {}},
};

// gtest finds this by argument type, so it must stay in the namespace of NormalizeCase; without it
// a failure would show the case as raw bytes.
void PrintTo(const NormalizeCase &c, std::ostream *os)
{
	*os << c.name;
}

class PortsNormalizeTable : public testing::TestWithParam<NormalizeCase> {};

TEST_P(PortsNormalizeTable, ChunksInOrder)
{
	const NormalizeCase &c = GetParam();
	qova::SzListPtr list = MakeList(c.items);
	qova::IptRulePtr rule = NewRule();
	// List and rule are shared by all rounds: each call takes its items off the front of the list
	// and overwrites ports_opt.
	for (size_t i = 0; i < c.chunks.size(); ++i) {
		SCOPED_TRACE("chunk " + std::to_string(i));
		EXPECT_EQ(qova::PortsNormalize(c.sport, list.get(), rule.get()), c.chunks[i].slots);
		EXPECT_STREQ(rule->ports_opt, c.chunks[i].match.c_str());
	}
	// One call more than there are chunks: it has to return 0, clear the match text of the last
	// chunk and leave no dropped item behind.
	EXPECT_EQ(qova::PortsNormalize(c.sport, list.get(), rule.get()), 0);
	EXPECT_STREQ(rule->ports_opt, "");
	EXPECT_EQ(list->nItem, 0);
}

// The case names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PortsNormalizeTable, testing::ValuesIn(kNormalizeCases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(PortsNormalize, LeavesTheItemThatDoesNotFitWhole)
{
	// Fourteen singles leave one slot and the range needs two. The "5" behind it would fit, but is
	// not pulled forward, so the order of the ports holds.
	qova::SzListPtr list = MakeList(Concat(Range(1, 14), {"9000-8000", "5"}));
	qova::IptRulePtr rule = NewRule();
	ASSERT_EQ(qova::PortsNormalize(0, list.get(), rule.get()), 14);
	// The waiting range keeps its reversed spelling; its ends are swapped when it is taken.
	EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"9000-8000", "5"}));
}

TEST(PortsNormalize, RejectedRangeEndsAreLogged)
{
	qova::test::ClearLog();
	// One range fails at its end and one at its start, and the message names the end that was
	// refused.
	qova::SzListPtr list = MakeList({"80-99999", "x-90", "22"});
	qova::IptRulePtr rule = NewRule();
	// Dropped ranges cost no slot and do not end the chunk: the same call goes on to 22 and
	// returns 1.
	EXPECT_EQ(qova::PortsNormalize(0, list.get(), rule.get()), 1);
	EXPECT_STREQ(rule->ports_opt, "--dport 22");
	EXPECT_TRUE(WasLogged(kSrc, "Failed to QOVAServiceConfPortsCheck(99999)"));
	EXPECT_TRUE(WasLogged(kSrc, "Failed to QOVAServiceConfPortsCheck(x)"));
}

TEST(PortsNormalize, BadParameters)
{
	qova::test::ClearLog();
	qova::SzListPtr list = MakeList({"80"});
	qova::IptRulePtr rule = NewRule();
	EXPECT_EQ(qova::PortsNormalize(0, nullptr, rule.get()), -1);
	EXPECT_EQ(qova::PortsNormalize(0, list.get(), nullptr), -1);
	EXPECT_TRUE(WasLogged(kSrc, "Bad parameters"));
	// A refused call takes nothing off the list. Its -1 is also distinct from 0, which means that
	// no ports are left.
	EXPECT_EQ(list->nItem, 1);
}

/* Every chunk of a long mixed list is accepted by the real consumer. */
TEST(PortsNormalize, ChunksAcceptedByIptablesRestore)
{
	QOVA_REQUIRE_CONSUMER(qova::test::Consumer::kIptables);
	// Thirteen singles and the first range fill a chunk to exactly 15 slots, so the consumer gets
	// to see a full one.
	std::vector<std::string> items = Concat(Range(1, 13), {"100:200", "9000-8000", "7:7"});
	items = Concat(items, EightRanges());
	items = Concat(items, {"65535", "0-65535", "300:299"});
	qova::SzListPtr list = MakeList(items);
	qova::IptRulePtr rule = NewRule();
	std::string body;
	int chunks = 0;
	// The parity of the chunk number alternates destination and source matches, so one list
	// exercises both forms.
	while (qova::PortsNormalize(chunks % 2, list.get(), rule.get()) > 0) {
		body += std::string("-A POSTROUTING -o eth0 -p tcp ") + rule->ports_opt +
			" -j RETURN\n";
		++chunks;
	}
	// The items need more than 30 slots, so fewer than three chunks would mean that some were
	// lost.
	EXPECT_GE(chunks, 3);
	qova::test::ExpectConsumerTakes(qova::test::Consumer::kIptables,
					qova::test::MangleTable(body), "the lines");
}

struct MatchCase {
	const char *opt;
	const char *ports;
	int size;
	const char *expected;
};

TEST(PortMatchGet, Forms)
{
	// A comma or a dash selects multiport, and dashes become colons; a lone colon range stays with
	// the plain option. Size 10 leaves nine characters and the terminator, "-m multip", and this
	// cut is no error. Empty ports return 0 and leave the output alone.
	const MatchCase cases[] = {
		{"--dport", "80", 64, "--dport 80"},
		{"--sport", "80,443", 64, "-m multiport --sports 80,443"},
		{"--dport", "1-2", 64, "-m multiport --dports 1:2"},
		{"--dport", "1-2,3-4", 64, "-m multiport --dports 1:2,3:4"},
		{"--dport", "8000:8080", 64, "--dport 8000:8080"},
		{"--dport", "80,443", 10, "-m multip"},
		{"--dport", "80", 1, ""},
		{"--dport", "", 64, "untouched"},
	};
	for (const MatchCase &c : cases) {
		SCOPED_TRACE(std::string(c.ports) + " size " + std::to_string(c.size));
		// A copy, because the function takes a writable pointer and a string literal must not be
		// passed as one.
		std::string ports = c.ports;
		char out[64] = "untouched";
		EXPECT_EQ(qova::PortMatchGet(c.opt, ports.data(), out, c.size), 0);
		EXPECT_STREQ(out, c.expected);
	}
}

TEST(PortMatchGet, BadParameters)
{
	char ports[] = "80";
	char out[16] = "untouched";
	qova::test::ClearLog();
	EXPECT_EQ(qova::PortMatchGet(nullptr, ports, out, 16), -1);
	EXPECT_EQ(qova::PortMatchGet("--dport", nullptr, out, 16), -1);
	EXPECT_EQ(qova::PortMatchGet("--dport", ports, nullptr, 16), -1);
	EXPECT_EQ(qova::PortMatchGet("--dport", ports, out, 0), -1);
	EXPECT_STREQ(out, "untouched");
	// One message for each of the four calls, which holds because the log was cleared first.
	EXPECT_EQ(qova::test::Logged().size(), 4u);
	EXPECT_TRUE(WasLogged(kSrc, "Bad parameters"));
}

TEST(PortsDuplicate, CreatesAppendsAndKeepsTheSource)
{
	qova::SzListPtr a = MakeList({"80", "137-139"});
	qova::SzListPtr b = MakeList({"443"});
	// Null asks PortsDuplicate to create the list; later calls append to it.
	PMOKUC_SZLIST target = nullptr;
	ASSERT_EQ(qova::PortsDuplicate(a.get(), &target), 0);
	qova::SzListPtr owned(target);
	EXPECT_EQ(Items(target), (std::vector<std::string>{"80", "137-139"}));
	ASSERT_EQ(qova::PortsDuplicate(b.get(), &target), 0);
	// The append may have moved the list, so the old pointer is let go without freeing. A plain
	// reset(target) would free the old address, which may be the very list still in use.
	owned.release();
	owned.reset(target);
	EXPECT_EQ(Items(target), (std::vector<std::string>{"80", "137-139", "443"}));
	EXPECT_EQ(Items(a.get()), (std::vector<std::string>{"80", "137-139"}));

	/* a list appended to itself doubles */
	ASSERT_EQ(qova::PortsDuplicate(target, &target), 0);
	owned.release();
	owned.reset(target);
	// Three items become six: source and target are one list, so the copying has to stop at the
	// original three although the list grows.
	EXPECT_EQ(target->nItem, 6);
}

TEST(PortsDuplicate, EmptySourceCreatesEmptyList)
{
	qova::SzListPtr empty = MakeList({});
	PMOKUC_SZLIST target = nullptr;
	ASSERT_EQ(qova::PortsDuplicate(empty.get(), &target), 0);
	qova::SzListPtr owned(target);
	// An empty source still yields a list, so a null target afterwards would mean that none was
	// made.
	ASSERT_NE(target, nullptr);
	EXPECT_EQ(target->nItem, 0);
}

TEST(PortsDuplicate, BadParameters)
{
	qova::test::ClearLog();
	qova::SzListPtr a = MakeList({"80"});
	PMOKUC_SZLIST target = nullptr;
	EXPECT_EQ(qova::PortsDuplicate(nullptr, &target), -1);
	EXPECT_EQ(qova::PortsDuplicate(a.get(), nullptr), -1);
	// The failed calls must not leave a half-made list, which nobody here would free.
	EXPECT_EQ(target, nullptr);
	EXPECT_TRUE(WasLogged(kSrc, "Bad parameters"));
}

} // namespace
