/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The level-1 class: sum and share of the maximum rates, and their limits. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "firewall_tc_rule_dump/internal.h"
#include "support/syslog_capture.h"

namespace {

using qova::test::ClearLog;
using qova::test::LoggedLines;
using qova::test::WasLogged;

// The source that captured messages must carry in front of their line number.
constexpr const char kSource[] = "firewall_tc_rule_dump";
/* The previous error every message must name. */
constexpr const char kLastErr[] = "[0x0B00 probe.c:7]";

/* A level-2 list with the given ceilings and rates 10, 20, 30, ... */
QOVA_FW_TC_CLASS *Level2(const std::vector<unsigned> &ceils)
{
	// link points at the pointer to fill next, first head and then each node's next, so the list
	// keeps the order of ceils. An empty vector gives a null list. calloc leaves the remaining
	// fields zero, and the caller frees the list with QOVAFwTcClassFree.
	QOVA_FW_TC_CLASS *head = nullptr;
	QOVA_FW_TC_CLASS **link = &head;
	unsigned rate = 10;
	for (unsigned ceil : ceils) {
		auto *c = static_cast<QOVA_FW_TC_CLASS *>(calloc(1, sizeof(QOVA_FW_TC_CLASS)));
		c->rate = rate;
		c->ceil = ceil;
		rate += 10;
		*link = c;
		link = &c->next;
	}
	return head;
}

// Flattens the list so that a whole set of ceilings can be compared at once.
std::vector<unsigned> Ceils(const QOVA_FW_TC_CLASS *c)
{
	std::vector<unsigned> out;
	for (; c; c = c->next)
		out.push_back(c->ceil);
	return out;
}

// A ceiling of 0 stands for unlimited. Result 0 is success, -2 means the sum of the set ceilings
// is over the maximum, and -3 means the largest of them is above the share left for each unlimited
// class.
struct CeilCase {
	const char *name;
	std::vector<unsigned> ceils;
	int result;
	unsigned level1Rate;          /* when result is 0 */
	std::vector<unsigned> after;  /* ceilings afterwards */
	std::string message;          /* logged for a failure, without kLastErr */
};

void PrintTo(const CeilCase &c, std::ostream *os)
{
	*os << c.name;
}

class ClassCeilFillTest : public testing::TestWithParam<CeilCase> {};

// Checks the return value, the list afterwards, the level-1 class and the log for each row. On a
// refusal the ceilings must be as they were, as the after column of those rows repeats the input.
TEST_P(ClassCeilFillTest, SettlesOrRefuses)
{
	const CeilCase &tc = GetParam();
	QOVA_FW_TC_CLASS *list = Level2(tc.ceils);
	QOVA_FW_TC_CLASS *level1 = nullptr;
	ClearLog();
	// Plants a known previous error, which the failure message must end with in the form of
	// kLastErr.
	MOKUCErrSetEx(0x0B00, "probe.c", 7);

	int r = qova::ClassCeilFill(11, list, &level1);

	EXPECT_EQ(r, tc.result);
	EXPECT_EQ(Ceils(list), tc.after);
	// Level2 handed out 10, 20, 30 and so on, so the same count is replayed here.
	unsigned rate = 10;
	for (const QOVA_FW_TC_CLASS *c = list; c; c = c->next, rate += 10)
		EXPECT_EQ(c->rate, rate) << "guaranteed rates are never changed";
	if (tc.result == 0) {
		ASSERT_NE(level1, nullptr);
		EXPECT_EQ(level1->rate, tc.level1Rate);
		EXPECT_EQ(level1->ceil, tc.level1Rate);
		EXPECT_TRUE(LoggedLines().empty());
	} else {
		// A refusal must not hand out a half-built class.
		EXPECT_EQ(level1, nullptr);
		EXPECT_TRUE(WasLogged(kSource, tc.message + kLastErr))
			<< testing::PrintToString(LoggedLines());
	}
	QOVAFwTcClassFree(level1);
	QOVAFwTcClassFree(list);
}

// The TC_VALUE_MAX that the messages print. A sum equal to it passes; 4294968 is refused.
constexpr unsigned kMax = 4294967;

// With no unlimited class the level-1 rate is the plain sum, 1000 + 2000 = 3000. Otherwise it is
// kMax, and the unlimited classes split what the set ceilings leave: {1000, 0} gives 4294967 -
// 1000 = 4293967, and three zeros give 4294967 / 3, cut to 1431655. In LargestOverShare the share
// is (4294967 - 3000000) / 2, cut to 647483, which is below 3000000 and so refused.
INSTANTIATE_TEST_SUITE_P(
	Rates, ClassCeilFillTest,
	testing::Values(
		CeilCase{"AllLimitedSum", {1000, 2000}, 0, 3000, {1000, 2000}, ""},
		CeilCase{"ThreeUnlimited", {0, 0, 0}, 0, kMax, {1431655, 1431655, 1431655}, ""},
		CeilCase{"WorkedExample", {1000, 0}, 0, kMax, {1000, 4293967}, ""},
		CeilCase{"ExactlyMaxAlone", {kMax}, 0, kMax, {kMax}, ""},
		CeilCase{"ExactlyMaxSplit", {4294000, 967}, 0, kMax, {4294000, 967}, ""},
		/* (4294967 - 858993) / 4 = 858993.5: the share equals the largest */
		CeilCase{"ShareEqualsLargest", {858993, 0, 0, 0, 0}, 0, kMax,
			 {858993, 858993, 858993, 858993, 858993}, ""},
		CeilCase{"ExactlyMaxLeavesNoShare", {kMax, 0}, -3, 0, {kMax, 0},
			 "illegal tc value: maxValue(4294967) larger than avgUnlimitValue(0)"},
		CeilCase{"OneOverMax", {4294968}, -2, 0, {4294968},
			 "illegal tc value: manual maxTotal(4294968.000000) larger than TC_VALUE_MAX(4294967)"},
		CeilCase{"SumOverMaxWithUnlimited", {4000000, 294968, 0}, -2, 0, {4000000, 294968, 0},
			 "illegal tc value: manual maxTotal(4294968.000000) larger than TC_VALUE_MAX(4294967)"},
		/* a 32-bit sum would wrap to 0 and pass */
		CeilCase{"SumWrapsIn32Bits", {2147483648u, 2147483648u}, -2, 0,
			 {2147483648u, 2147483648u},
			 "illegal tc value: manual maxTotal(4294967296.000000) larger than TC_VALUE_MAX(4294967)"},
		CeilCase{"LargestOverShare", {3000000, 0, 0}, -3, 0, {3000000, 0, 0},
			 "illegal tc value: maxValue(3000000) larger than avgUnlimitValue(647483)"},
		/* (4294967 - 1431656) / 2 = 1431655.5: the fraction is dropped first */
		CeilCase{"ShareFractionDropped", {1431656, 0, 0}, -3, 0, {1431656, 0, 0},
			 "illegal tc value: maxValue(1431656) larger than avgUnlimitValue(1431655)"},
		/* maxrate -1 in a rule file */
		CeilCase{"NegativeMaxrate", {static_cast<unsigned>(-1), 0}, -2, 0,
			 {4294967295u, 0},
			 "illegal tc value: manual maxTotal(4294967295.000000) larger than TC_VALUE_MAX(4294967)"}),
	[](const testing::TestParamInfo<CeilCase> &info) { return std::string(info.param.name); });

// The handle decides both ids: 11 gives parent "11:" and classid "11:1".
TEST(ClassCeilFill, Level1ClassFields)
{
	struct {
		int handle;
		const char *parent;
		const char *classid;
	} rows[] = {{11, "11:", "11:1"}, {13, "13:", "13:1"}, {44, "44:", "44:1"}};
	for (const auto &row : rows) {
		// One limited class is enough here, because the fields checked do not depend on the rates.
		QOVA_FW_TC_CLASS *list = Level2({500});
		QOVA_FW_TC_CLASS *level1 = nullptr;
		ASSERT_EQ(qova::ClassCeilFill(row.handle, list, &level1), 0);
		ASSERT_NE(level1, nullptr);
		EXPECT_STREQ(level1->parent, row.parent);
		EXPECT_STREQ(level1->classid, row.classid);
		EXPECT_STREQ(level1->kind, "htb");
		EXPECT_STREQ(level1->mark, "");
		EXPECT_EQ(level1->prio, 0);
		EXPECT_EQ(level1->qdisc, nullptr);
		// The level-1 class is not linked to the level-2 list, so the two are freed separately.
		EXPECT_EQ(level1->next, nullptr);
		QOVAFwTcClassFree(level1);
		QOVAFwTcClassFree(list);
	}
}

TEST(ClassCeilFill, EmptyListIsBadParameters)
{
	QOVA_FW_TC_CLASS *level1 = nullptr;
	ClearLog();
	// A null list is refused with -1 before any class is handed out, and this message comes
	// without the previous-error suffix.
	EXPECT_EQ(qova::ClassCeilFill(11, nullptr, &level1), -1);
	EXPECT_EQ(level1, nullptr);
	EXPECT_TRUE(WasLogged(kSource, "Bad parameters"));
}

} // namespace
