/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The dump in two steps: a plan of what each entry of the interface list
 * becomes (its device or why it is skipped, its handle, its tree with the
 * rates and the link's settings, and per rule its verdict and the port
 * chunks of its mark lines), then the writing of that plan. The exported
 * dump plans an entry, writes it and lets it go, so memory holds one
 * interface; the tool's reading commands keep what they need of the plan.
 */
#ifndef QOVA_DUMP_PLAN_H
#define QOVA_DUMP_PLAN_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "internal/raii.h"
#include "qovatc.h"
#include "trace.h"

namespace qova {

/*
 * The mark lines of an entry in one mangle table: runs of MARK/RETURN pairs
 * that share the options of one rule and protocol and differ only in their
 * port match, in the order the table gets them.
 */
class MarkLines {
public:
	/* A run of pairs with the rule's interface, protocol and address options and the class's mark. */
	void Begin(const QOVA_FW_TC_IPTABLES_RULE *rule, const QOVA_FW_TC_CLASS *cls);
	/* One pair of the run begun last. */
	void Add(std::string_view match);
	/* The pairs, in order, as the table holds them. */
	void Write(FILE *fp) const;
	size_t pairs() const { return pairs_; }
	void Clear();

private:
	struct Text {
		uint32_t at = 0, size = 0;
	};
	struct Run {
		Text iface, proto, addr, mark;
		uint32_t first = 0; /* its matches in text_, each ended by a NUL */
		uint32_t count = 0;
	};
	Text Keep(std::string_view piece, Text previous);
	std::string_view View(Text t) const { return {text_.data() + t.at, t.size}; }

	std::string text_;
	std::vector<Run> runs_;
	size_t pairs_ = 0;
};

/* What one entry of the interface list becomes. */
struct EntryPlan {
	EntryTrace decision;   /* device or skip, link, rates, rules (when kept) */
	bool comment = false;  /* its "#<adapter> " line goes into the tables */
	MarkLines marks4, marks6;
	int count4 = 0, count6 = 0; /* rules with lines in each table */
	/* the root with its classes, when the entry gets a tree (classes or a link rate) */
	QdiscPtr tree;
	TreeLink link;
	bool HasTree() const { return tree && (tree->class_count > 0 || link.settings.rate > 0); }
};

/*
 * Plans every entry in list order and hands each one that succeeds to take,
 * which may move from it. decisions, when given, receives every entry's
 * decision, also of those that fail (planning then goes on to the end);
 * without it the first failure ends the plan; its rules flag asks for a
 * decision per rule (else only the entries and their rules' marks). begin, when given,
 * runs once the interface list is known; false from it ends the plan. The number of rules
 * with lines in both tables together, or -1, -2 or -3.
 */
int DumpPlan(const char *rulesDir, bool ipv6, DumpTrace *decisions,
	     const std::function<void(EntryPlan &)> &take,
	     const std::function<bool()> &begin = {});

/*
 * The decisions of a dump that writes nothing: what RulesDumpTraced records
 * and returns, without an output file. take, when given, sees each entry
 * that DumpPlan hands on, before its decision joins the others.
 */
int DumpDecide(const char *rulesDir, bool ipv6, DumpTrace *decisions,
	       const std::function<void(EntryPlan &)> &take = {});

/* The mangle tables' header and their end. */
extern const char kMangleHeader[];
extern const char kMangleEnd[];

/* The tc script and its reset script of one tree. */
void TreeWrite(FILE *cmd, FILE *reset, const QOVA_FW_TC_QDISC *q, bool ipv6,
	       const TreeLink *link);

/*
 * The four outputs rendered in memory from the plan by the writer of the
 * dump; each flag tells whether the dump would install that file.
 */
struct RenderedOutputs {
	bool rules = false, rules6 = false, scripts = false;
	std::string rules_text, rules6_text, cmd_text, reset_text;
};
/* DumpPlan with every entry written into out; its result. */
int DumpRender(const char *rulesDir, bool ipv6, DumpTrace *decisions, RenderedOutputs *out);

} // namespace qova

#endif
