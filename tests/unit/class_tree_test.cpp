/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The traffic-class tree: numbering of compiled classes and release of trees. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

#include "firewall_tc_rule_dump/internal.h"
#include "internal/raii.h"
#include "support/consumers.h"
#include "support/fs.h"
#include "support/memstream.h"

namespace {

/* Heap bytes in use; 0 under ASan, whose LeakSanitizer checks releases there. */
size_t InUse()
{
	return mallinfo2().uordblks;
}

struct Expected {
	std::string parent, classid, mark, kind;
	uint32_t rate, ceil;
	int prio;
	std::string leafDev, leafParent, leafHandle, leafKind;
};

class ClassTreeTest : public testing::Test {
protected:
	void SetUp() override
	{
		root_.Write("/etc/qova/services.conf", "[web]\n\tprotocol=1\n\tports=80\n");
		PQOVA_FW_SERVICES raw = nullptr;
		ASSERT_GT(QOVAFwServiceEnum(&raw), 0);
		services_.reset(raw);
	}

	/* Rules with the given rates (maxrate -1 checks the 32 bits pass unchanged). */
	void Rules(const std::vector<std::pair<int, int>> &rates)
	{
		std::string text;
		char buf[256];
		for (size_t i = 0; i < rates.size(); ++i) {
			snprintf(buf, sizeof buf,
				 "[RULE_%05zu]\n\tports=ALL\n\tenabled=1\n\tprotocol=3\n"
				 "\tminrate=%d\n\tmaxrate=%d\n",
				 i + 1, rates[i].first, rates[i].second);
			text += buf;
		}
		root_.Write("/etc/tc/eth0.conf", text);
	}

	qova::ClassPtr Compile(const char *dev, int index, int *count)
	{
		qova::test::MemStream v4;
		int c4 = 0, c6 = 0;
		QOVA_FW_TC_CLASS *head = nullptr, *tail = nullptr;
		*count = 0;
		EXPECT_EQ(qova::RulesDumpCore(dev, (root_ / "/etc/tc").c_str(), "eth0", v4.get(), nullptr,
					      &c4, &c6, services_.get(), &head, &tail, count, index, 0),
			  0);
		/* the lines written on the way must suit the consumer too */
		std::string text = v4.str();
		EXPECT_EQ(c4, *count);
		qova::test::ExpectConsumerTakes(qova::test::Consumer::kIptables,
						qova::test::MangleTable(text), "the lines");
		return qova::ClassPtr(head);
	}

	static void ExpectClasses(const QOVA_FW_TC_CLASS *cls, const std::vector<Expected> &want)
	{
		size_t i = 0;
		for (; cls && i < want.size(); cls = cls->next, ++i) {
			SCOPED_TRACE("class " + std::to_string(i));
			const Expected &w = want[i];
			EXPECT_EQ(cls->parent, w.parent);
			EXPECT_EQ(cls->classid, w.classid);
			EXPECT_EQ(cls->mark, w.mark);
			EXPECT_EQ(cls->kind, w.kind);
			EXPECT_EQ(cls->rate, w.rate);
			EXPECT_EQ(cls->ceil, w.ceil);
			EXPECT_EQ(cls->prio, w.prio);
			ASSERT_NE(cls->qdisc, nullptr);
			const QOVA_FW_TC_QDISC *leaf = cls->qdisc;
			EXPECT_EQ(leaf->dev, w.leafDev);
			EXPECT_EQ(leaf->parent, w.leafParent);
			EXPECT_EQ(leaf->handle, w.leafHandle);
			EXPECT_EQ(leaf->kind, w.leafKind);
			EXPECT_EQ(leaf->class_count, 0);
			EXPECT_EQ(leaf->level1_classes, nullptr);
			EXPECT_EQ(leaf->level2_classes, nullptr);
			EXPECT_EQ(leaf->next, nullptr);
		}
		EXPECT_EQ(i, want.size());
		EXPECT_EQ(cls, nullptr) << "more classes than expected";
	}

	qova::test::FakeRoot root_;
	qova::ServicesPtr services_;
};

TEST_F(ClassTreeTest, FirstEntryThreeRules)
{
	Rules({{100, 1000}, {50, 0}, {7, -1}});
	int count = 0;
	qova::ClassPtr head = Compile("eth0", 0, &count);
	EXPECT_EQ(count, 3);
	ExpectClasses(head.get(),
		      {{"11:1", "11:101", "101", "htb", 100, 1000, 0, "eth0", "11:101", "1001", "sfq"},
		       {"11:1", "11:102", "102", "htb", 50, 0, 1, "eth0", "11:102", "1002", "sfq"},
		       {"11:1", "11:103", "103", "htb", 7, 0xFFFFFFFFu, 2, "eth0", "11:103", "1003",
			"sfq"}});
}

TEST_F(ClassTreeTest, ThirdEntryAndLongDeviceName)
{
	Rules({{1, 2}});
	int count = 0;
	qova::ClassPtr head = Compile("a-sixteen-chars0", 2, &count);
	EXPECT_EQ(count, 1);
	ExpectClasses(head.get(), {{"13:1", "13:101", "101", "htb", 1, 2, 0, "a-sixteen-chars",
				    "13:101", "1001", "sfq"}});
}

/* A whole tree as the dump holds it: two roots, classes and leaves. */
QOVA_FW_TC_QDISC *Tree()
{
	auto qdisc = [] { return static_cast<QOVA_FW_TC_QDISC *>(calloc(1, sizeof(QOVA_FW_TC_QDISC))); };
	auto cls = [] { return static_cast<QOVA_FW_TC_CLASS *>(calloc(1, sizeof(QOVA_FW_TC_CLASS))); };
	QOVA_FW_TC_QDISC *first = qdisc();
	first->level1_classes = cls();
	QOVA_FW_TC_CLASS **link = &first->level2_classes;
	for (int i = 0; i < 3; ++i) {
		*link = cls();
		(*link)->qdisc = qdisc();
		link = &(*link)->next;
	}
	first->next = qdisc();  /* an interface that got no classes */
	first->next->next = qdisc();
	first->next->next->level2_classes = cls();
	first->next->next->level2_classes->qdisc = qdisc();
	return first;
}

/*
 * Freed chunks parked in the allocator's caches still count as in use, so
 * the release is repeated: a leak of even one leaf per tree then shows as
 * growth far above what the caches can hold.
 */
TEST(ClassTreeFree, ReleasesWholeTreesAndLists)
{
	constexpr int kRounds = 2000;
	constexpr size_t kCacheSlack = 64 * 1024;
	static_assert(kRounds * sizeof(QOVA_FW_TC_QDISC) > 2 * kCacheSlack);

	struct {
		const char *name;
		void (*release)(QOVA_FW_TC_QDISC *);
	} cases[] = {
		{"whole tree", [](QOVA_FW_TC_QDISC *t) { QOVAFwTcQdiscFree(t); }},
		{"class list on its own", [](QOVA_FW_TC_QDISC *t) {
			 QOVA_FW_TC_CLASS *list = t->level2_classes;
			 t->level2_classes = nullptr;
			 QOVAFwTcClassFree(list);
			 QOVAFwTcQdiscFree(t);
		 }},
	};
	for (auto &c : cases) {
		size_t before = InUse();
		for (int i = 0; i < kRounds; ++i)
			c.release(Tree());
		EXPECT_LT(InUse(), before + kCacheSlack) << c.name;
	}
	QOVAFwTcClassFree(nullptr);
	QOVAFwTcQdiscFree(nullptr);
}

} // namespace
