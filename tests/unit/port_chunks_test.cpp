/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Chunk writing over long port lists and appending service ports in place:
 * the same lines and messages as taking every chunk from the front of the
 * whole list, and a failed append that leaves the target as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "firewall_tc_rule_dump/internal.h"
#include "internal/raii.h"
#include "support/memstream.h"
#include "support/syslog_capture.h"

#include "fixtures/reader/refusing_malloc.h"

namespace {

/* A copy this large needs an allocation of its own: refusing it fails one push. */
constexpr size_t kLong = 100000;

using qova::test::ClearLog;
using qova::test::LogEntry;
using qova::test::Logged;
using qova::test::MemStream;

qova::SzListPtr MakeList(const std::vector<std::string> &items)
{
	PMOKUC_SZLIST raw = MOKUCSzListAlloc(4);
	for (const std::string &item : items)
		EXPECT_GE(MOKUCSzListPush(&raw, item.c_str()), 0);
	return qova::SzListPtr(raw);
}

std::vector<std::string> Items(PMOKUC_SZLIST list)
{
	std::vector<std::string> out;
	for (int i = 0; i < list->nItem; ++i)
		out.emplace_back(MOKUCSzListGet(list, i));
	return out;
}

struct Written {
	int pairs = 0;
	std::string text;
	std::vector<std::string> log; /* raw, with the line of each message */
};

qova::IptRulePtr Work()
{
	QOVA_FW_TC_IPTABLES_RULE *raw = nullptr;
	EXPECT_EQ(QOVAFwTcBufIptablesRuleInit(&raw), 0);
	snprintf(raw->iface_opt, sizeof raw->iface_opt, "-o eth0");
	snprintf(raw->proto_opt, sizeof raw->proto_opt, "-p tcp");
	return qova::IptRulePtr(raw);
}

std::vector<std::string> RawLog()
{
	std::vector<std::string> out;
	for (const LogEntry &e : Logged())
		out.push_back(e.raw);
	return out;
}

/* Lines, pairs and log of one way of writing the chunks of items. */
template <class Write>
Written Capture(const std::vector<std::string> &items, Write &&write)
{
	qova::SzListPtr list = MakeList(items);
	qova::IptRulePtr work = Work();
	QOVA_FW_TC_CLASS cls{};
	snprintf(cls.mark, sizeof cls.mark, "101");
	MemStream out;
	ClearLog();
	Written w;
	w.pairs = write(out.get(), list.get(), work.get(), &cls);
	w.text = out.str();
	w.log = RawLog();
	return w;
}

/* What the plain loop writes: every chunk taken from the front of the list. */
Written Consuming(const std::vector<std::string> &items, int sport)
{
	return Capture(items,
		       [sport](FILE *fp, PMOKUC_SZLIST list, QOVA_FW_TC_IPTABLES_RULE *work,
			       const QOVA_FW_TC_CLASS *cls) {
			       int pairs = 0;
			       while (qova::PortsNormalize(sport, list, work) > 0) {
				       qova::MarkRuleWrite(fp, work, cls);
				       ++pairs;
			       }
			       return pairs;
		       });
}

Written Chunked(const std::vector<std::string> &items, int sport)
{
	return Capture(items,
		       [sport](FILE *fp, PMOKUC_SZLIST list, QOVA_FW_TC_IPTABLES_RULE *work,
			       const QOVA_FW_TC_CLASS *cls) {
			       return qova::PortChunksWrite(fp, sport, list, work, cls);
		       });
}

std::vector<std::string> Repeat(const std::string &item, int n)
{
	return std::vector<std::string>(n, item);
}

std::vector<std::string> Singles(int from, int n)
{
	std::vector<std::string> out;
	for (int i = 0; i < n; ++i)
		out.push_back(std::to_string(from + i));
	return out;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
	std::vector<std::string> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

struct ListCase {
	const char *name;
	std::vector<std::string> items;
};

/*
 * Long lists (the window is used past 64 items) with the places where a
 * window could cut a chunk short: dropped ranges right after a full chunk,
 * long runs of them inside a chunk and at the end, ranges that do not fit.
 */
std::vector<ListCase> Cases()
{
	return {
		{"singles", Singles(1, 1000)},
		{"ranges", Repeat("8000-8080", 300)},
		{"one range after fourteen singles, again and again",
		 [] {
			 std::vector<std::string> v;
			 for (int i = 0; i < 40; ++i)
				 v = Join({v, Singles(100, 14), {"9000-8000"}});
			 return v;
		 }()},
		{"dropped ranges right after each full chunk",
		 [] {
			 std::vector<std::string> v;
			 for (int i = 0; i < 20; ++i)
				 v = Join({v, Singles(1, 15), Repeat("70000-80", 3)});
			 return v;
		 }()},
		{"a long run of dropped ranges inside a chunk",
		 Join({Singles(1, 7), Repeat("80-abc", 200), Singles(20, 100)})},
		{"dropped ranges at the end", Join({Singles(1, 100), Repeat("010-20", 50)})},
		{"only dropped ranges", Repeat("-80", 120)},
		{"equal ends, colons, texts and long items",
		 [] {
			 std::vector<std::string> v;
			 for (int i = 0; i < 30; ++i)
				 v = Join({v,
					   {"80-80", "8000:8080", "abc", std::string(100, '7'), "1-65536",
					    "65535-0", "22"}});
			 return v;
		 }()},
	};
}

TEST(PortChunksWrite, LongListsGiveTheLinesAndMessagesOfThePlainLoop)
{
	for (const ListCase &c : Cases()) {
		for (int sport : {0, 1}) {
			SCOPED_TRACE(std::string(c.name) + (sport ? ", source ports" : ""));
			Written want = Consuming(c.items, sport);
			Written got = Chunked(c.items, sport);
			EXPECT_EQ(got.pairs, want.pairs);
			EXPECT_EQ(got.text, want.text);
			EXPECT_EQ(got.log, want.log);
		}
	}
	/* and the front of each case, short enough to be cut in one pass */
	for (const ListCase &c : Cases()) {
		for (size_t n : {size_t(1), size_t(16), size_t(40), size_t(64)}) {
			std::vector<std::string> items(c.items.begin(),
						       c.items.begin() + std::min(n, c.items.size()));
			SCOPED_TRACE(std::string(c.name) + ", first " + std::to_string(n));
			Written want = Consuming(items, 1);
			Written got = Chunked(items, 1);
			EXPECT_EQ(got.pairs, want.pairs);
			EXPECT_EQ(got.text, want.text);
			EXPECT_EQ(got.log, want.log);
		}
	}
	/* the cases do reach both the window and dropped items */
	EXPECT_GT(Consuming(Cases()[3].items, 0).log.size(), 0u);
	EXPECT_GT(Cases()[0].items.size(), 64u);
}

/* Mixed lists drawn from a fixed seed, short and long. */
TEST(PortChunksWrite, DrawnListsGiveTheLinesAndMessagesOfThePlainLoop)
{
	const std::vector<std::string> alphabet = {"80",      "443",     "8000-8080", "9000-8000",
						   "53-53",   "70000-1", "1-x",       "abc",
						   "20:21",   "65535",   "0-0",       "100-99999"};
	uint32_t seed = 12345;
	auto draw = [&](uint32_t n) {
		seed = seed * 1103515245u + 12345u;
		return (seed >> 16) % n;
	};
	for (int round = 0; round < 60; ++round) {
		std::vector<std::string> items;
		int length = 1 + static_cast<int>(draw(400));
		/* runs of one item make long stretches of drops or of full chunks */
		while (static_cast<int>(items.size()) < length) {
			const std::string &item = alphabet[draw(alphabet.size())];
			for (uint32_t run = 1 + draw(draw(2) ? 3 : 40); run > 0; --run)
				items.push_back(item);
		}
		SCOPED_TRACE("round " + std::to_string(round));
		Written want = Consuming(items, round % 2);
		Written got = Chunked(items, round % 2);
		ASSERT_EQ(got.pairs, want.pairs);
		ASSERT_EQ(got.text, want.text);
		ASSERT_EQ(got.log, want.log);
	}
}

TEST(PortChunksWrite, MissingListIsABadParameter)
{
	qova::IptRulePtr work = Work();
	QOVA_FW_TC_CLASS cls{};
	MemStream out;
	ClearLog();
	EXPECT_EQ(qova::PortChunksWrite(out.get(), 0, nullptr, work.get(), &cls), 0);
	EXPECT_TRUE(qova::test::WasLogged("firewall_tc_rule_dump", "Bad parameters"));
	EXPECT_EQ(out.str(), "");
}

/* A rule's services add up into one list, in order, whatever their number. */
TEST(PortsDuplicate, ManyServicesAppendInOrder)
{
	PMOKUC_SZLIST target = nullptr;
	std::vector<std::string> want;
	for (int s = 0; s < 200; ++s) {
		std::vector<std::string> ports = {std::to_string(1000 + s),
						  std::to_string(2000 + s) + "-" + std::to_string(2100 + s)};
		qova::SzListPtr src = MakeList(ports);
		ASSERT_EQ(qova::PortsDuplicate(src.get(), &target), 0);
		want.insert(want.end(), ports.begin(), ports.end());
		EXPECT_EQ(Items(src.get()), ports);
	}
	qova::SzListPtr owned(target);
	EXPECT_EQ(Items(target), want);
}

TEST(PortsDuplicate, FailedPushLeavesTheTargetAsItWas)
{
	if (!qova::test::kCountingMalloc)
		GTEST_SKIP() << "the sanitizer's allocator cannot be made to refuse";
	/* the long text is the only one whose copy needs kLong bytes: it is refused */
	qova::SzListPtr src = MakeList({"1", "22", "4444-55555", std::string(kLong - 1, 'x'), "333"});
	qova::SzListPtr first = MakeList({"80", "443"});
	PMOKUC_SZLIST target = nullptr;
	ASSERT_EQ(qova::PortsDuplicate(first.get(), &target), 0);

	ClearLog();
	qova::test::RefuseFrom(kLong);
	EXPECT_EQ(qova::PortsDuplicate(src.get(), &target), -1);
	ASSERT_TRUE(qova::test::LargeRefusalTaken());
	qova::SzListPtr owned(target);
	EXPECT_EQ(Items(target), (std::vector<std::string>{"80", "443"}));
	EXPECT_TRUE(qova::test::WasLogged("firewall_tc_rule_dump", "Failed to push port to portList"));

	/* no list yet: none is left behind, and nothing leaks */
	PMOKUC_SZLIST none = nullptr;
	/* the captured message is an allocation too: count without it */
	ClearLog();
	long live = qova::test::LiveBlocks();
	qova::test::RefuseFrom(kLong);
	EXPECT_EQ(qova::PortsDuplicate(src.get(), &none), -1);
	ASSERT_TRUE(qova::test::LargeRefusalTaken());
	ClearLog();
	EXPECT_EQ(none, nullptr);
	EXPECT_EQ(qova::test::LiveBlocks(), live);
}

} // namespace
