/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The kernel's counters as tc and iptables-save print them, and the rates
 * between two readings. Pure functions over text, so fixtures test them.
 */
#ifndef QOVATC_COUNTERS_H
#define QOVATC_COUNTERS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

/* The words of a line, split at white space. */
std::vector<std::string> Tokens(const std::string &line);

struct ClassCounters {
	uint64_t bytes = 0, packets = 0, drops = 0, overlimits = 0;
};

/* The root qdisc: all it sent, and the packets no class took (HTB's direct queue). */
struct RootCounters {
	uint64_t bytes = 0, packets = 0, direct_packets = 0;
};

/*
 * tc -s -j class show dev D, as JSON or as the text that tc releases
 * without JSON for classes print: class id -> counters. nullopt when the
 * output is neither.
 */
std::optional<std::map<std::string, ClassCounters>> ParseTcClasses(const std::string &out);

/* tc -s -j qdisc show dev D (JSON or text): the root qdisc with handle "H:". */
std::optional<RootCounters> ParseTcRoot(const std::string &out, const std::string &handle);

struct MarkCounters {
	uint64_t packets = 0, bytes = 0;
};
using MarkKey = std::pair<std::string, int>; /* out device, mark */

/*
 * iptables-save -c -t mangle (or ip6tables-save): the counters of every MARK
 * rule per out device and mark, summed over its lines, in whatever chain.
 */
std::map<MarkKey, MarkCounters> ParseSaveCounters(const std::string &out);

/*
 * kB/s (1000 bytes/s, the rule files' unit) from two readings of a byte
 * counter taken seconds apart; nullopt when no time passed or the counter
 * went back (the class was made anew in between).
 */
std::optional<double> RateKBps(uint64_t before, uint64_t after, double seconds);

/* Percent of the ceiling, or nullopt without a ceiling. */
std::optional<double> CeilShare(double rate_kBps, uint32_t ceil_kBps);

/* "[####......]": width cells, filled in proportion to pct (cut at 100). */
std::string Bar(double pct, int width);

/* A measured rate for people: "12.3 kB/s", or "-" without one. */
std::string RateText(const std::optional<double> &kBps);

} // namespace cli

#endif
