/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Mark rule records: creation, copy, release. */
#include <gtest/gtest.h>

#include <cstring>
#include <malloc.h>
#include <string>

#include "internal/api.h"
#include "internal/raii.h"
#include "support/syslog_capture.h"

namespace {

using qova::test::WasLogged;

TEST(IptablesRuleInit, FreshRecordIsEmptyWithRoomForPorts)
{
	QOVA_FW_TC_IPTABLES_RULE *rule = nullptr;
	ASSERT_EQ(QOVAFwTcBufIptablesRuleInit(&rule), 0);
	// The owner takes the record before the checks, because a failed ASSERT returns from the test
	// at once and would otherwise leave the record allocated.
	qova::IptRulePtr owned(rule);
	ASSERT_NE(rule, nullptr);
	EXPECT_STREQ(rule->iface_opt, "");
	EXPECT_STREQ(rule->addr_opt, "");
	EXPECT_STREQ(rule->proto_opt, "");
	ASSERT_NE(rule->ports_opt, nullptr);
	EXPECT_STREQ(rule->ports_opt, "");
	/* a caller may store a 1023-character text without resizing */
	EXPECT_GE(malloc_usable_size(rule->ports_opt), 1024u);
	// Fills bytes 0 to 1022 and ends the text at 1023, so all 1024 bytes are written and a memory
	// checker reports a shorter buffer.
	memset(rule->ports_opt, 'x', 1023);
	rule->ports_opt[1023] = '\0';
}

TEST(IptablesRuleInit, RefusesNullAndOccupiedReference)
{
	QOVA_FW_TC_IPTABLES_RULE *rule = nullptr;
	ASSERT_EQ(QOVAFwTcBufIptablesRuleInit(&rule), 0);
	qova::IptRulePtr owned(rule);
	snprintf(rule->addr_opt, sizeof rule->addr_opt, "-s 192.0.2.5");

	struct {
		QOVA_FW_TC_IPTABLES_RULE **ref;
	} cases[] = {{nullptr}, {&rule}};
	for (auto &c : cases) {
		// Each case starts with an empty log, so the message of the null case cannot satisfy the
		// check of the occupied one.
		qova::test::ClearLog();
		/* the message names the error that stood before this failure */
		MOKUCErrSetEx(0x0900, "earlier", 7);
		EXPECT_EQ(QOVAFwTcBufIptablesRuleInit(c.ref), -1);
		EXPECT_TRUE(WasLogged("firewall_tc_buf_iptables_rule_init",
				      "Bad parameters[0x0900 earlier:7]"))
			<< testing::PrintToString(qova::test::LoggedLines());
		// The refusal replaces the planted 0x0900 with 0x0D00 and puts its own name where
		// "earlier" stood, so the log line is the last place that shows the older error.
		EXPECT_EQ(MOKUCErrGet(), 0x0D00);
		EXPECT_STREQ(MOKUCErrorGetFile(), "firewall_tc_buf_iptables_rule_init");
	}
	/* the record already held is neither replaced nor touched */
	EXPECT_EQ(rule, owned.get());
	EXPECT_STREQ(rule->addr_opt, "-s 192.0.2.5");
}

// Swaps the buffer from the init call for a strdup of the text, so the ports take exactly their
// length plus one byte: "" leaves room for the terminator alone. A copy that fails to resize then
// overruns. EXPECT is used because ASSERT needs a void function.
qova::IptRulePtr Filled(const char *iface, const char *proto, const char *ports,
			const char *addr)
{
	QOVA_FW_TC_IPTABLES_RULE *raw = nullptr;
	EXPECT_EQ(QOVAFwTcBufIptablesRuleInit(&raw), 0);
	snprintf(raw->iface_opt, sizeof raw->iface_opt, "%s", iface);
	snprintf(raw->proto_opt, sizeof raw->proto_opt, "%s", proto);
	snprintf(raw->addr_opt, sizeof raw->addr_opt, "%s", addr);
	free(raw->ports_opt);
	raw->ports_opt = strdup(ports);
	return qova::IptRulePtr(raw);
}

TEST(IptablesRuleCopy, CopiesEveryTextAndSizesPortsExactly)
{
	// The prefix has 22 characters, so this text needs 3023 bytes, while the destination's "old
	// ports" holds 10.
	const std::string longPorts = "-m multiport --dports " + std::string(3000, '1');
	struct {
		const char *name;
		std::string ports;
	} cases[] = {{"grows", longPorts}, {"shrinks to one byte", ""}, {"plain", "--dport 80"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		qova::IptRulePtr src = Filled("-o eth0", "-p tcp", c.ports.c_str(), "-d 192.0.2.1");
		qova::IptRulePtr dst = Filled("-o old", "-p udp", "old ports", "-s old");
		ASSERT_EQ(QOVAFwTcBufIptablesRuleCopy(dst.get(), src.get()), 0);
		EXPECT_STREQ(dst->iface_opt, "-o eth0");
		EXPECT_STREQ(dst->proto_opt, "-p tcp");
		EXPECT_EQ(dst->ports_opt, c.ports);
		// Equal text at different addresses: with a shared pointer both owners would free the same
		// buffer.
		EXPECT_NE(dst->ports_opt, src->ports_opt);
		EXPECT_STREQ(dst->addr_opt, "-d 192.0.2.1");
		/* the source stays as it was */
		EXPECT_EQ(src->ports_opt, c.ports);
	}
}

TEST(IptablesRuleCopy, CutsUnterminatedFieldsToTheirWidth)
{
	qova::IptRulePtr src = Filled("", "", "", "");
	// No zero byte is left in the three arrays, so the copy has to stop by width: 15, 31 and 127
	// characters remain, with the terminator after them.
	memset(src->iface_opt, 'i', sizeof src->iface_opt);
	memset(src->proto_opt, 'p', sizeof src->proto_opt);
	memset(src->addr_opt, 'a', sizeof src->addr_opt);
	qova::IptRulePtr dst = Filled("", "", "", "");
	ASSERT_EQ(QOVAFwTcBufIptablesRuleCopy(dst.get(), src.get()), 0);
	EXPECT_EQ(std::string(dst->iface_opt), std::string(15, 'i'));
	EXPECT_EQ(std::string(dst->proto_opt), std::string(31, 'p'));
	EXPECT_EQ(std::string(dst->addr_opt), std::string(127, 'a'));
}

// If the old ports were freed before the source's were duplicated, a self copy would read freed
// memory.
TEST(IptablesRuleCopy, OntoItselfKeepsTheTexts)
{
	qova::IptRulePtr rule = Filled("-o eth0", "-p tcp", "--dport 80", "-s 192.0.2.5");
	ASSERT_EQ(QOVAFwTcBufIptablesRuleCopy(rule.get(), rule.get()), 0);
	EXPECT_STREQ(rule->iface_opt, "-o eth0");
	EXPECT_STREQ(rule->ports_opt, "--dport 80");
	EXPECT_STREQ(rule->addr_opt, "-s 192.0.2.5");
}

TEST(IptablesRuleCopy, RefusesMissingRecords)
{
	qova::IptRulePtr rule = Filled("-o eth0", "", "", "");
	for (int i = 0; i < 2; ++i) {
		qova::test::ClearLog();
		// Set anew in each turn, since the refusal before it left 0x0D00 behind and the message
		// quotes the error it finds.
		MOKUCErrSetEx(0x0200, "before", 3);
		int rc = i == 0 ? QOVAFwTcBufIptablesRuleCopy(nullptr, rule.get())
				: QOVAFwTcBufIptablesRuleCopy(rule.get(), nullptr);
		EXPECT_EQ(rc, -1);
		EXPECT_TRUE(WasLogged("firewall_tc_buf_iptables_rule_copy",
				      "Bad parameters[0x0200 before:3]"));
		EXPECT_EQ(MOKUCErrGet(), 0x0D00);
	}
	EXPECT_STREQ(rule->iface_opt, "-o eth0");
}

/* Heap bytes in use; 0 under ASan, whose LeakSanitizer checks releases there. */
size_t InUse()
{
	return mallinfo2().uordblks;
}

/*
 * Freed chunks parked in the allocator's caches still count as in use, so
 * the release is repeated: a leaked ports buffer then shows as growth far
 * above what the caches hold.
 */
TEST(IptablesRuleFree, ReleasesRecordWithAndWithoutPorts)
{
	constexpr int kRounds = 2000;
	// A leak of the ports buffers alone would add 2000 x 1024 = 2,048,000 bytes, about 31 times
	// these 65,536.
	constexpr size_t kCacheSlack = 64 * 1024;
	for (bool dropPorts : {false, true}) {
		size_t before = InUse();
		for (int i = 0; i < kRounds; ++i) {
			QOVA_FW_TC_IPTABLES_RULE *rule = nullptr;
			ASSERT_EQ(QOVAFwTcBufIptablesRuleInit(&rule), 0);
			if (dropPorts) {
				free(rule->ports_opt);
				rule->ports_opt = nullptr;
			}
			QOVAFwTcBufIptablesRuleFree(rule);
		}
		QOVAFwTcBufIptablesRuleFree(nullptr);
		EXPECT_LT(InUse(), before + kCacheSlack) << "dropPorts " << dropPorts;
	}
}

} // namespace
