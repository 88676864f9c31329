/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Creation and release of rule records and adapter rule sets. */
#include <cstdlib>

#include "internal/api.h"
#include "internal/guard.h"
#include "internal/log.h"

QOVA_SOURCE("firewall_tc_buf_rule_init");

namespace {

/* Callers store a port text of up to 1023 characters without resizing. */
constexpr size_t kPortsInitial = 1024;

} // namespace

/*
 * Stores a new zero-filled record with an empty 1024-byte ports buffer in
 * *rule, which must be NULL. 0 on success; -1 with *rule NULL, or untouched
 * when the arguments were refused.
 */
extern "C" int QOVAFwTcBufRuleInit(QOVA_FW_RULES **rule)
{
	return QOVA_GUARD(-1, [&] {
		if (!rule || *rule) {
			QLOG_LASTERR("Bad parameters[0x%04X %s:%d]");
			QERR(qova::kErrBadParam);
			return -1;
		}
		*rule = static_cast<QOVA_FW_RULES *>(calloc(1, sizeof(QOVA_FW_RULES)));
		if (!*rule) {
			QLOG_LASTERR("Fail to allocate QOVA_FW_RULES structure[0x%04X %s:%d]");
			QERR(qova::kErrNoMemory);
			return -1;
		}
		(*rule)->ports = static_cast<char *>(malloc(kPortsInitial));
		if (!(*rule)->ports) {
			QLOG_LASTERR("Failed to allocate memory.[0x%04X %s:%d]");
			QERR(qova::kErrNoMemory);
			QOVAFwTcBufRulesFree(*rule);
			*rule = nullptr;
			return -1;
		}
		(*rule)->ports[0] = '\0';
		return 0;
	});
}

/* Releases rule and every record after it; NULL is no action. */
extern "C" void QOVAFwTcBufRulesFree(QOVA_FW_RULES *rule)
{
	QOVA_GUARD_VOID([&] {
		while (rule) {
			QOVA_FW_RULES *next = rule->next;
			free(rule->ports);
			free(rule);
			rule = next;
		}
	});
}

/* Releases the set with its whole chain; NULL is no action. */
extern "C" void QOVAFwTcRulesFreeByAdapter(QOVA_FW_TC_ADAPTER_RULES *set)
{
	QOVA_GUARD_VOID([&] {
		if (!set)
			return;
		QOVAFwTcBufRulesFree(set->rules);
		free(set);
	});
}
