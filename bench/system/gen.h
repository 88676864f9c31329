/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Router systems for the whole-process benchmark: a root tree with the
 * platform's files and one rule file per interface, in the mix a router
 * carries (all ports; port lists of one to three chunks; services; sources
 * "all", an address, a range, a /24 and an IPv6 network; TCP, UDP and both;
 * half the rules with a maximum).
 */
#ifndef QOVA_BENCH_SYSTEM_GEN_H
#define QOVA_BENCH_SYSTEM_GEN_H

#include <string>
#include <vector>

namespace qova::bench {

/*
 * The rule file of one adapter: rules sections, numbered from 1. The maxima
 * are divided by rate_divisor, so that four times the rules still leave
 * the rules without one their share.
 */
std::string RuleFileText(int rules, int seed, int rate_divisor = 1);

/*
 * Writes a system of `interfaces` interfaces with `rules` rules each under
 * root (created; an older tree there is replaced), plus one "upload" rule
 * that router topology adds to every interface. False with errno set when a
 * file cannot be written.
 */
bool WriteSystem(const std::string &root, int interfaces, int rules, int rate_divisor = 1);

/* Every file of root that the dump reads, for the floor program. */
std::vector<std::string> InputFiles(const std::string &root, int interfaces);

} // namespace qova::bench

#endif
