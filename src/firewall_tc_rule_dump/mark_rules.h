/* Mark rule writing with a count, for the per-file rule counters. */
#ifndef QOVA_DUMP_MARK_RULES_H
#define QOVA_DUMP_MARK_RULES_H

#include "../internal/raii.h"
#include "internal.h"

namespace qova {

/*
 * MarkRulesDump, returning the number of MARK/RETURN pairs written, so a
 * rule counts only in the files that actually received its lines.
 */
int MarkRulesDumpCounted(FILE *fp, const QOVA_FW_TC_IPTABLES_RULE *tmpl,
			 PQOVA_FW_SERVICES services, int *protocol, PortKind kind,
			 const QOVA_FW_TC_CLASS *cls, int sport);

/*
 * The catalogue's ports of one service without the items the consumer would
 * refuse (each logged): one bad catalogue entry must not break the table.
 * Null when the list cannot be made.
 */
SzListPtr ServicePortsChecked(const QOVA_FW_SERVICE *svc);

} // namespace qova

#endif
