/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A device's tree changed in place: from the tree in force (the applied
 * copy's lines, checked against what the kernel shows) to the new lines,
 * as tc commands in two steps around the load of the marks. Before it: the
 * changed classes, the new classes with their leaves and filters; after
 * it, when no packet carries their marks any more: the filters and classes
 * that go. At no moment does a marked packet miss its class, so nothing
 * goes through HTB's direct queue that did not before.
 */
#ifndef QOVATC_APPLY_INPLACE_H
#define QOVATC_APPLY_INPLACE_H

#include <string>
#include <vector>

#include "apply_grammar.h"

namespace cli::apply {

/* What the kernel shows of one device: tc qdisc show (every device), tc class show dev D, tc filter show dev D. */
struct KernelClass {
	std::string id, parent; /* parent "root" for the level-1 class */
	unsigned long prio = 0;
	/* rates as tc prints them: a number and the bits/s of its unit (it cuts, never rounds) */
	unsigned long long rate = 0, rateUnit = 1, ceil = 0, ceilUnit = 1;
};
struct KernelTree {
	bool root = false;      /* an HTB root */
	std::string handle;     /* its major, as tc prints it */
	/* "kind handle parent" of every qdisc under the root, e.g. "sfq 1001: 11:101" */
	std::vector<std::string> leaves;
	std::vector<KernelClass> classes; /* HTB ones */
	/* "protocol mark classid" of every filter under the root ("?" for one of another kind), with its pref */
	std::vector<std::string> filters;
	std::vector<std::string> prefs;
};

KernelTree ReadKernelTree(const std::string &dev, const std::vector<std::string> &qdiscs,
			  const std::vector<std::string> &classes, const std::vector<std::string> &filters);

/*
 * The commands (without "tc ") that take the device from old to new, or
 * false with why when it must be rebuilt: another handle or size table,
 * another leaf kind, or a kernel tree that is not the old one.
 */
bool InplaceChange(const std::vector<TcLine> &oldTree, const std::vector<TcLine> &newTree, const KernelTree &kernel,
		   std::vector<std::string> *before, std::vector<std::string> *after, std::string *why);

/* Whether old and new could be changed in place at all, from their lines alone. */
bool SameShape(const std::vector<TcLine> &oldTree, const std::vector<TcLine> &newTree, std::string *why);

} // namespace cli::apply

#endif
