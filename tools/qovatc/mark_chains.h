/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * How a device's mark lines are laid out in the mangle table, so that a
 * packet meets few rules where the lines allow it, with the same rule
 * marking it as when every line stood in one chain:
 *
 *   QOVATC          -o DEV -g QOVATC_DEV        one per device, in file order
 *   QOVATC_DEV      -p tcp -g QOVATC-T_DEV      when DEV has TCP lines
 *                   -p udp -g QOVATC-U_DEV      when DEV has UDP lines
 *                   the lines without a protocol, in file order
 *   QOVATC-T_DEV    the TCP lines and those without a protocol, in file order
 *   QOVATC-U_DEV    the same for UDP
 *   QOVATC-M_N      -j MARK --set-xmark N       one per mark, shared
 *   QOVATC-S_DEV    a fingerprint of DEV's chains (never reached)
 *
 * The lines lose their "-o DEV" (their chains are reached for DEV alone).
 * A MARK line followed by a RETURN line of the same match is one rule,
 * "... -g QOVATC-M_N": the goto and the end of QOVATC-M_N leave QOVATC as
 * the RETURN did (every chain below QOVATC is reached by goto). Other
 * lines stay as they are. The fingerprint lets a load leave a device whose
 * chains are as wanted (and their counters) alone.
 */
#ifndef QOVATC_MARK_CHAINS_H
#define QOVATC_MARK_CHAINS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apply_grammar.h"

namespace cli::apply {

extern const char *const kTopChain; /* QOVATC */

std::string DeviceChain(const std::string &dev);
std::string MarkChain(const std::string &mark);

struct DeviceLayout {
	std::string dev;
	/* in the order they are filled (a chain before those that reach it); rules without "-A CHAIN" */
	std::vector<std::pair<std::string, std::vector<std::string>>> chains;
	std::set<std::string> marks; /* the mark chains it reaches */
	uint64_t sum = 0;
};

/* The layout of device dev from its lines of a mangle file of family 4 or 6, in file order. */
bool LayOut(const std::string &dev, const std::vector<std::string> &lines, int family, DeviceLayout *out);
/* The same from lines already parsed (rules[i] of lines[i]). */
bool LayOut(const std::string &dev, const std::vector<std::string> &lines, const std::vector<MarkRule> &rules,
	    DeviceLayout *out);

/* Declares (which empties) and fills the chains of a layout, fingerprint included. */
std::string Declare(const DeviceLayout &l);
std::string Fill(const DeviceLayout &l);

/* What a family's mangle table holds of ours, from iptables-save -t mangle. */
struct SaveView {
	std::set<std::string> declared;
	std::map<std::string, std::vector<std::vector<std::string>>> rules; /* chain -> words after "-A CHAIN" */
	std::vector<std::string> jumps;    /* POSTROUTING rules to QOVATC, after "-A POSTROUTING" */
	std::vector<std::string> ours;     /* every chain of ours but QOVATC, those that reach others first */
	std::vector<std::string> gotos;    /* devices QOVATC reaches their chain for, in order */
	bool top = false;                  /* QOVATC is there */
};
SaveView ReadSave(const std::vector<std::string> &save);

/* The layout's chains in the kernel are as it wants them (by fingerprint and rule counts). */
bool InPlace(const SaveView &s, const DeviceLayout &l);
/* Mark chain of mark holds the one rule that sets it. */
bool MarkInPlace(const SaveView &s, const std::string &mark);

/* Declares and fills a mark chain. */
std::string MarkChainText(const std::string &mark);

} // namespace cli::apply

#endif
