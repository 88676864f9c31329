/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Creation and release of mark rule records. */
#include <cstdlib>

#include "internal/api.h"
#include "internal/guard.h"
#include "internal/log.h"

QOVA_SOURCE("firewall_tc_buf_iptables_rule_init");

namespace {

/* Room for any port match a single rule needs before its writers resize it. */
constexpr size_t kPortsOptInitial = 1024;

} // namespace

/*
 * Stores a new record with four empty texts in *rule, which must be NULL.
 * 0 on success; -1 with *rule NULL (or untouched when it was not NULL).
 */
extern "C" int QOVAFwTcBufIptablesRuleInit(QOVA_FW_TC_IPTABLES_RULE **rule)
{
	return QOVA_GUARD(-1, [&] {
		if (!rule || *rule) {
			QLOG_LASTERR("Bad parameters[0x%04X %s:%d]");
			QERR(qova::kErrBadParam);
			return -1;
		}
		auto *rec = static_cast<QOVA_FW_TC_IPTABLES_RULE *>(
			calloc(1, sizeof(QOVA_FW_TC_IPTABLES_RULE)));
		if (!rec) {
			QLOG_LASTERR("Fail to allocate QOVA_FW_TC_IPTABLES_RULE structure[0x%04X %s:%d]");
			QERR(qova::kErrNoMemory);
			return -1;
		}
		rec->ports_opt = static_cast<char *>(malloc(kPortsOptInitial));
		if (!rec->ports_opt) {
			QLOG_LASTERR("Failed to allocate memory.[0x%04X %s:%d]");
			QERR(qova::kErrNoMemory);
			QOVAFwTcBufIptablesRuleFree(rec);
			return -1;
		}
		rec->ports_opt[0] = '\0';
		*rule = rec;
		return 0;
	});
}

/* Releases the record and its ports_opt; NULL is no action. */
extern "C" void QOVAFwTcBufIptablesRuleFree(QOVA_FW_TC_IPTABLES_RULE *rule)
{
	QOVA_GUARD_VOID([&] {
		if (!rule)
			return;
		free(rule->ports_opt);
		free(rule);
	});
}
