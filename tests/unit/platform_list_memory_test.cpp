/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the core stand-in's lists hold on to: a list used as a queue keeps
 * only what it still holds, and a failed split or push leaves the list as
 * it was, with nothing of the attempt left allocated.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/qovacore.h"

#include "fixtures/reader/refusing_malloc.h"

namespace {

using qova::test::LiveBlocks;

struct ListDeleter {
	void operator()(MOKUC_SZLIST *l) const { MOKUCSzListFree(l); }
};
using List = std::unique_ptr<MOKUC_SZLIST, ListDeleter>;

std::vector<std::string> Items(const MOKUC_SZLIST *l)
{
	std::vector<std::string> out;
	for (int i = 0; i < l->nItem; i++)
		out.emplace_back(l->pszItem[i]);
	return out;
}

int Push(List &list, const std::string &text)
{
	PMOKUC_SZLIST raw = list.release();
	int r = MOKUCSzListPush(&raw, text.c_str());
	list.reset(raw);
	return r;
}

int Split(List &list, const std::string &text, const char *sep)
{
	PMOKUC_SZLIST raw = list.release();
	int r = MOKUCStrTok(text.c_str(), sep, &raw);
	list.reset(raw);
	return r;
}

/* Pushed at the back, removed from the front, for a long time: memory stays bounded. */
TEST(PlatformListMemory, AQueueKeepsOnlyWhatItHolds)
{
	if (!qova::test::kCountingMalloc)
		GTEST_SKIP() << "needs the counting allocator (not in the sanitizer build)";
	List list(MOKUCSzListAlloc(16));
	for (int i = 0; i < 8; i++)
		ASSERT_GT(Push(list, "start" + std::to_string(i)), 0);
	const long base = LiveBlocks();
	long most = base;
	for (int i = 0; i < 200000; i++) {
		/* now and then a text longer than any shared block */
		std::string text = i % 1000 ? "queued" + std::to_string(i) : std::string(9000, 'q');
		ASSERT_GT(Push(list, text), 0);
		ASSERT_EQ(MOKUCSzListRemove(list.get(), 0), 1);
		most = std::max(most, LiveBlocks());
	}
	EXPECT_EQ(list->nItem, 8);
	EXPECT_EQ(Items(list.get()).back(), "queued199999");
	/* a handful of blocks, not one per text ever queued */
	EXPECT_LE(most - base, 4) << "blocks held beyond the first: " << most - base;

	list.reset();
	EXPECT_LT(LiveBlocks(), base);
}

/* A list freed, whatever was pushed, split and removed, leaves no block behind. */
TEST(PlatformListMemory, FreeReleasesEveryText)
{
	if (!qova::test::kCountingMalloc)
		GTEST_SKIP() << "needs the counting allocator (not in the sanitizer build)";
	const long before = LiveBlocks();
	{
		List list(MOKUCSzListAlloc(1));
		for (int i = 0; i < 5000; i++)
			ASSERT_GT(Push(list, std::string(static_cast<size_t>(i % 300), 'a')), 0);
		ASSERT_EQ(Split(list, "1,2,,3," + std::string(10000, 'b'), ","), 4);
		for (int i = 0; i < 1000; i++)
			ASSERT_EQ(MOKUCSzListRemove(list.get(), i), 1);
	}
	EXPECT_EQ(LiveBlocks(), before);
}

/*
 * A split that runs out of memory part way appends nothing; a push that
 * does leaves the list as it was. Either way nothing of the attempt stays.
 */
TEST(PlatformListMemory, FailedSplitOrPushLeavesTheListAsItWas)
{
	if (!qova::test::kCountingMalloc)
		GTEST_SKIP() << "needs the counting allocator (not in the sanitizer build)";
	constexpr size_t kLong = 100000;
	const std::string huge(kLong, 'h');
	List list(MOKUCSzListAlloc(4));
	ASSERT_GT(Push(list, "kept"), 0);
	MOKUCErrSetEx(0, "", 0);
	/* many pieces ahead of the long one: some are in the list when it fails */
	std::string text;
	for (int i = 0; i < 100; i++)
		text.append(std::to_string(i)).append(",");
	text.append(huge).append(",z");
	const long before = LiveBlocks();

	/* the pieces appended before the long one are taken back */
	qova::test::RefuseFrom(kLong);
	EXPECT_LT(Split(list, text, ","), 0);
	ASSERT_TRUE(qova::test::LargeRefusalTaken());
	EXPECT_EQ(MOKUCErrGet(), MOKUC_ERR_NO_MEMORY);
	EXPECT_EQ(Items(list.get()), std::vector<std::string>{"kept"});
	EXPECT_EQ(LiveBlocks(), before);

	qova::test::RefuseFrom(kLong);
	EXPECT_LT(Push(list, huge), 0);
	ASSERT_TRUE(qova::test::LargeRefusalTaken());
	EXPECT_EQ(Items(list.get()), std::vector<std::string>{"kept"});
	EXPECT_EQ(LiveBlocks(), before);

	/* and the list goes on as usual */
	EXPECT_EQ(Split(list, "x,y", ","), 2);
	EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"kept", "x", "y"}));
}

} // namespace
