/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The exact line grammar of what a dump installs: mark rule lines of the
 * mangle tables (with their MARK/RETURN pairing and comment blocks), the tc
 * script and its reset script item by item, and the canary rules every
 * table must carry. A line the grammar takes cannot hold leaked rule text.
 */
#ifndef QOVA_TEST_OUTPUT_GRAMMAR_H
#define QOVA_TEST_OUTPUT_GRAMMAR_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostile_system.h"

namespace qova::test::hostile {

/* The pieces between each sep, empty ones included. */
std::vector<std::string> Split(const std::string &text, char sep);

/* One mark rule line, taken apart; ok false with the reason in why. */
struct MarkLine {
	bool ok = false;
	std::string why;
	bool mark = false; /* MARK, else RETURN */
	std::string dev, proto, ports, addr, markValue;
};

/* family: AF_INET or AF_INET6, the addresses the line may hold. */
MarkLine ParseMarkLine(const std::string &line, int family);

/* What a mangle table holds, per comment block. */
struct MangleFile {
	std::vector<std::string> adapters;                 /* comment lines, in order */
	std::map<std::string, std::set<std::string>> marks; /* adapter -> marks */
	std::map<std::string, std::vector<std::string>> lines;
	std::set<std::pair<std::string, std::string>> devMarks; /* (device, mark) */
	size_t ruleLines = 0;
};

/* Checks a whole mangle table; adds a failure per fault found. */
MangleFile CheckMangle(const System &s, const std::string &name, const std::string &text,
		       int family);

/* One interface block of the tc script. */
struct ScriptBlock {
	std::string dev;
	int handle = 0;
	unsigned long rate1 = 0; /* of the level-1 class */
	std::set<std::string> marks;
};

/*
 * Walks the script item by item in the order the format fixes; the first
 * line that does not fit is the fault. Class ids, marks, priorities and leaf
 * handles must follow the numbering of their position.
 * *fault gets the first fault ("" when none); the blocks read up to it.
 */
std::vector<ScriptBlock> CheckScript(const std::string &text, bool reset, bool ipv6,
				     std::string *fault);

/* The canary's MARK line of adapter on dev must be in the block of blockAdapter. */
void ExpectCanary(const System &s, const MangleFile &f, const std::string &fileName, int family,
		  const std::string &blockAdapter, const std::string &dev, const Canary &c,
		  const std::string &owner);

} // namespace qova::test::hostile

#endif
