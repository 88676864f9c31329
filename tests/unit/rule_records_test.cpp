/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Rule records and adapter rule sets: creation and release. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "internal/api.h"
#include "internal/raii.h"
#include "support/syslog_capture.h"

#include "fixtures/reader/refusing_malloc.h"

namespace {

using qova::test::LiveBlocks;
using qova::test::Refuse;
using qova::test::RefuseNext;
using qova::test::WasLogged;

TEST(RuleInit, FreshRecordIsZeroWithRoomForPorts)
{
	QOVA_FW_RULES *rule = nullptr;
	ASSERT_EQ(QOVAFwTcBufRuleInit(&rule), 0);
	qova::RulesPtr owned(rule);
	ASSERT_NE(rule, nullptr);
	EXPECT_EQ(rule->id, 0);
	EXPECT_EQ(rule->enabled, 0);
	EXPECT_EQ(rule->protocol, 0);
	EXPECT_EQ(rule->minrate, 0);
	EXPECT_EQ(rule->maxrate, 0);
	EXPECT_EQ(rule->ip_direction, 0);
	EXPECT_STREQ(rule->source, "");
	EXPECT_EQ(rule->next, nullptr);
	ASSERT_NE(rule->ports, nullptr);
	EXPECT_STREQ(rule->ports, "");
	EXPECT_GE(malloc_usable_size(rule->ports), 1024u);
	/* a 1023-character text fits as it is (ASan checks the writes) */
	memset(rule->ports, 'p', 1023);
	rule->ports[1023] = '\0';
	EXPECT_EQ(strlen(rule->ports), 1023u);
}

TEST(RuleInit, RefusesNullAndOccupiedPointer)
{
	QOVA_FW_RULES *rule = nullptr;
	ASSERT_EQ(QOVAFwTcBufRuleInit(&rule), 0);
	qova::RulesPtr owned(rule);
	rule->id = 42;
	snprintf(rule->ports, 1024, "SELF:80:dest");

	struct {
		const char *name;
		QOVA_FW_RULES **ref;
	} cases[] = {{"null address", nullptr}, {"pointer already set", &rule}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		qova::test::ClearLog();
		/* the bracket names the error that stood before this failure */
		MOKUCErrSetEx(0x0900, "earlier", 7);
		EXPECT_EQ(QOVAFwTcBufRuleInit(c.ref), -1);
		EXPECT_TRUE(WasLogged("firewall_tc_buf_rule_init", "Bad parameters[0x0900 earlier:7]"))
			<< testing::PrintToString(qova::test::LoggedLines());
		EXPECT_EQ(MOKUCErrGet(), 0x0D00);
		EXPECT_STREQ(MOKUCErrorGetFile(), "firewall_tc_buf_rule_init");
	}
	/* the record already held stays the caller's, unchanged */
	EXPECT_EQ(rule, owned.get());
	EXPECT_EQ(rule->id, 42);
	EXPECT_STREQ(rule->ports, "SELF:80:dest");
}

TEST(RuleInit, AllocationFailuresLeaveNothingBehind)
{
	if (!qova::test::kCountingMalloc)
		GTEST_SKIP() << "needs the counting allocator (not in the sanitizer build)";
	struct {
		const char *name;
		size_t refused;
		Refuse kind;
		const char *message;
	} cases[] = {
		{"record", sizeof(QOVA_FW_RULES), Refuse::kCalloc,
		 "Fail to allocate QOVA_FW_RULES structure[0x0900 earlier:7]"},
		{"ports buffer", 1024, Refuse::kMalloc, "Failed to allocate memory.[0x0900 earlier:7]"},
	};
	/* the log capture's first entry also allocates its vector */
	EXPECT_EQ(QOVAFwTcBufRuleInit(nullptr), -1);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		/* what a refused call that only logs one line leaves (the captured entry) */
		qova::test::ClearLog();
		long mark = LiveBlocks();
		EXPECT_EQ(QOVAFwTcBufRuleInit(nullptr), -1);
		const long logOnly = LiveBlocks() - mark;

		qova::test::ClearLog();
		MOKUCErrSetEx(0x0900, "earlier", 7);
		QOVA_FW_RULES *rule = nullptr;
		mark = LiveBlocks();
		RefuseNext(c.refused, c.kind);
		int rc = QOVAFwTcBufRuleInit(&rule);
		const long left = LiveBlocks() - mark;
		EXPECT_TRUE(qova::test::RefusalTaken());
		EXPECT_EQ(rc, -1);
		EXPECT_EQ(rule, nullptr);
		EXPECT_EQ(left, logOnly);
		EXPECT_TRUE(WasLogged("firewall_tc_buf_rule_init", c.message))
			<< testing::PrintToString(qova::test::LoggedLines());
		EXPECT_EQ(MOKUCErrGet(), 0x0200);
		EXPECT_STREQ(MOKUCErrorGetFile(), "firewall_tc_buf_rule_init");
	}
}

/* Under ASan the counts read 0 and the leak check at exit does the comparing. */
TEST(RulesFree, ReleasesFromTheGivenRecordToTheEnd)
{
	const long before = LiveBlocks();
	QOVA_FW_RULES *first = nullptr, *second = nullptr, *third = nullptr;
	int r1 = QOVAFwTcBufRuleInit(&first);
	const long withFirst = LiveBlocks();
	int r2 = QOVAFwTcBufRuleInit(&second);
	int r3 = QOVAFwTcBufRuleInit(&third);
	ASSERT_EQ(r1 | r2 | r3, 0);
	first->next = second;
	second->next = third;

	/* the caller keeping the first detaches it, then releases the rest */
	first->next = nullptr;
	QOVAFwTcBufRulesFree(second);
	const long afterTail = LiveBlocks();
	EXPECT_STREQ(first->ports, "");

	/* a record without a ports buffer is released as well */
	free(first->ports);
	first->ports = nullptr;
	QOVAFwTcBufRulesFree(first);
	const long after = LiveBlocks();
	QOVAFwTcBufRulesFree(nullptr);

	EXPECT_EQ(afterTail, withFirst);
	EXPECT_EQ(after, before);
}

TEST(RulesFreeByAdapter, ReleasesTheSetWithItsChain)
{
	const long before = LiveBlocks();
	auto *withRules = static_cast<QOVA_FW_TC_ADAPTER_RULES *>(
		calloc(1, sizeof(QOVA_FW_TC_ADAPTER_RULES)));
	auto *empty = static_cast<QOVA_FW_TC_ADAPTER_RULES *>(
		calloc(1, sizeof(QOVA_FW_TC_ADAPTER_RULES)));
	QOVA_FW_RULES *a = nullptr, *b = nullptr;
	int ra = QOVAFwTcBufRuleInit(&a);
	int rb = QOVAFwTcBufRuleInit(&b);
	ASSERT_TRUE(withRules && empty && ra == 0 && rb == 0);
	a->next = b;
	withRules->rules = a;

	QOVAFwTcRulesFreeByAdapter(withRules);
	QOVAFwTcRulesFreeByAdapter(empty);
	QOVAFwTcRulesFreeByAdapter(nullptr);
	EXPECT_EQ(LiveBlocks(), before);
}

} // namespace
