/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rules per adapter that `dump` reports: the marks of the MARK lines in
 * each "#<adapter> " block of the mangle tables it wrote, taken from what
 * the compilation recorded rather than read back from the tables.
 */
#ifndef QOVATC_DUMP_SUMMARY_H
#define QOVATC_DUMP_SUMMARY_H

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "firewall_tc_rule_dump/trace.h"

namespace cli {

/* Adapters in the order of their blocks, each with the marks of its blocks. */
using RulesPerAdapter = std::vector<std::pair<std::string, std::set<int>>>;

/*
 * The blocks of the tables the dump of trace replaced (wrote4, wrote6): one
 * per entry that wrote its comment line, blocks of one name together, each
 * with the marks of the rules whose lines went into a replaced table. Empty
 * when neither table was replaced.
 */
RulesPerAdapter RulesPerAdapterOf(const qova::DumpTrace &trace, bool wrote4, bool wrote6);

} // namespace cli

#endif
