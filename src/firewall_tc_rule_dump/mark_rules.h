/* What mark rule writing shares with its tests beyond internal.h. */
#ifndef QOVA_DUMP_MARK_RULES_H
#define QOVA_DUMP_MARK_RULES_H

#include "internal/raii.h"
#include "internal.h"

namespace qova {

/*
 * The catalogue's ports of one service without the items the consumer would
 * refuse (each logged): one bad catalogue entry must not break the table.
 * Null when the list cannot be made.
 */
SzListPtr ServicePortsChecked(const QOVA_FW_SERVICE *svc);

} // namespace qova

#endif
