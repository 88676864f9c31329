/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What mark rule writing shares with its tests beyond internal.h. */
#ifndef QOVA_DUMP_MARK_RULES_H
#define QOVA_DUMP_MARK_RULES_H

#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/raii.h"
#include "internal.h"

namespace qova {

/*
 * A mark rule that one call makes for itself: on the stack, with only its
 * ports text on the heap. A record from QOVAFwTcBufIptablesRuleInit would
 * first get a 1 KB text, replaced at once; a dump makes such a record per
 * rule and per stream.
 */
struct LocalRule {
	QOVA_FW_TC_IPTABLES_RULE rec{};
	LocalRule() = default;
	LocalRule(const LocalRule &) = delete;
	LocalRule &operator=(const LocalRule &) = delete;
	~LocalRule() { free(rec.ports_opt); }
	QOVA_FW_TC_IPTABLES_RULE *get() { return &rec; }
	QOVA_FW_TC_IPTABLES_RULE *operator->() { return &rec; }
};

/*
 * The catalogue's ports of one service, appended to checked, without the
 * items the consumer would refuse (each logged): one bad catalogue entry
 * must not break the table. The items stay the catalogue's; may throw
 * std::bad_alloc.
 */
void ServicePortsChecked(const QOVA_FW_SERVICE *svc, std::vector<std::string_view> *checked);

} // namespace qova

#endif
