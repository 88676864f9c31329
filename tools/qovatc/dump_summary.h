/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rules per adapter that `dump` reports: the marks of the MARK lines in
 * each "#<adapter> " block of the mangle tables it wrote, taken from what
 * the compilation recorded rather than read back from the tables.
 */
#ifndef QOVATC_DUMP_SUMMARY_H
#define QOVATC_DUMP_SUMMARY_H

#include <functional>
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

/*
 * What a dump left out that its rule files ask for: an enabled rule that
 * wrote no line, a section the reader dropped, the rules of an entry that
 * got no tree (a device name that cannot be shaped, a port of a shaped
 * bridge, a device that another entry's tree already has). Each is told
 * against the device it concerns: the entry's device, or the entry's own
 * name when it has none. Devices that are merely absent, down or without a
 * PPPoE connection are no such thing: applying them later brings their rules.
 */
struct LeftOut {
	std::string device;
	/* what is left out and why: "rule 3 of eth0.conf: why", "the 2 rules of eth1.conf: why" */
	std::string text;
};
struct LeftOutSources {
	/* the enabled rules of an adapter's rule file (0 without one) */
	std::function<int(const std::string &adapter)> enabled;
	/* the reader's dropped sections of an adapter's rule file, in words */
	std::function<std::vector<std::string>(const std::string &adapter)> dropped;
	/* a verdict in words */
	std::function<std::string(const qova::Verdict &)> words;
};
std::vector<LeftOut> LeftOutOf(const qova::DumpTrace &trace, const LeftOutSources &src);

/*
 * The report the control script reads: one line per item, the device, a
 * tab and the text. Anything a line or a word could be broken by is
 * written as '?': the device is one word of printable characters, the text
 * printable characters.
 */
std::string LeftOutLines(const std::vector<LeftOut> &items);

} // namespace cli

#endif
