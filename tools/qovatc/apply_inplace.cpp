/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A device's tree changed in place (see apply_inplace.h). */
#include "apply_inplace.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace cli::apply {
namespace {

/* The word after key, or "". */
std::string After(const std::vector<std::string> &w, const std::string &key)
{
	for (size_t i = 0; i + 1 < w.size(); i++)
		if (w[i] == key)
			return w[i + 1];
	return "";
}

/* "7600Kbit" -> 7600 and 1000 */
void KernelRate(const std::string &text, unsigned long long *n, unsigned long long *unit)
{
	size_t digits = text.find_first_not_of("0123456789");
	*n = digits == 0 ? 0 : std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
	std::string u = digits == std::string::npos ? "" : text.substr(digits);
	*unit = 0; /* unknown: never matches */
	for (auto [name, mult] : {std::pair{"bit", 1ULL}, {"Kbit", 1000ULL}, {"Mbit", 1000000ULL},
				  {"Gbit", 1000000000ULL}, {"Tbit", 1000000000000ULL}})
		if (u == name)
			*unit = mult;
}

bool RateIs(unsigned long long n, unsigned long long unit, unsigned long kbps)
{
	const unsigned long long bits = static_cast<unsigned long long>(kbps) * 8000ULL;
	return unit != 0 && n * unit <= bits && bits < (n + 1) * unit;
}

struct Tree {
	const TcLine *root = nullptr, *level1 = nullptr;
	std::map<unsigned, const TcLine *> classes, leaves; /* by minor */
	std::vector<const TcLine *> classOrder, leafOrder, filterOrder;
	std::set<std::tuple<bool, unsigned, unsigned>> filters; /* ipv6, mark, minor */
	std::string dev;
};

Tree Build(const std::vector<TcLine> &lines)
{
	Tree t;
	for (const TcLine &l : lines) {
		t.dev = l.dev;
		switch (l.kind) {
		case TcKind::kRoot:
			t.root = &l;
			break;
		case TcKind::kLevel1:
			t.level1 = &l;
			break;
		case TcKind::kClass:
			t.classes[l.minor] = &l;
			t.classOrder.push_back(&l);
			break;
		case TcKind::kLeaf:
			t.leaves[l.minor] = &l;
			t.leafOrder.push_back(&l);
			break;
		case TcKind::kFilter:
			t.filters.insert({l.ipv6, l.leaf, l.minor});
			t.filterOrder.push_back(&l);
			break;
		case TcKind::kRootDel:
			break;
		}
	}
	return t;
}

std::string Word(unsigned v)
{
	return std::to_string(v);
}

std::string ClassLine(const char *verb, const TcLine &c)
{
	const std::string h = Word(c.handle);
	return std::string("class ") + verb + " dev " + c.dev + " parent " + h + ":1 classid " + h + ":" +
	       Word(c.minor) + " htb rate " + std::to_string(c.rate) + "kbps ceil " + std::to_string(c.ceil) +
	       "kbps prio " + std::to_string(c.prio) + " quantum 2048";
}

std::string LeafWord(const std::string &kind)
{
	return kind.substr(0, kind.find(' '));
}

} // namespace

KernelTree ReadKernelTree(const std::string &dev, const std::vector<std::string> &qdiscs,
			  const std::vector<std::string> &classes, const std::vector<std::string> &filters)
{
	KernelTree k;
	for (const std::string &l : qdiscs) {
		std::vector<std::string> w = Fields(l);
		if (w.size() < 4 || w[0] != "qdisc")
			continue;
		std::string on = After(w, "dev");
		if (!on.empty() && on != dev)
			continue;
		const bool isRoot = std::find(w.begin(), w.end(), "root") != w.end();
		if (isRoot) {
			k.root = w[1] == "htb" && w[2].size() > 1 && w[2].back() == ':';
			k.handle = k.root ? w[2].substr(0, w[2].size() - 1) : "";
		} else {
			k.leaves.push_back(w[1] + " " + w[2] + " " + After(w, "parent"));
		}
	}
	/* qdiscs of others (ingress, clsact) hang elsewhere: only those under our root count */
	std::vector<std::string> ours;
	for (const std::string &l : k.leaves) {
		std::string parent = l.substr(l.rfind(' ') + 1);
		if (parent.rfind(k.handle + ":", 0) == 0)
			ours.push_back(l);
	}
	k.leaves = ours;
	/* classes and filters may come as one listing: each line split only by its own loop */
	auto is = [](const std::string &l, std::string_view kind) {
		size_t at = l.find_first_not_of(" \t");
		return at != std::string::npos && l.compare(at, kind.size(), kind) == 0;
	};
	for (const std::string &l : classes) {
		if (!is(l, "class"))
			continue;
		std::vector<std::string> w = Fields(l);
		if (w.size() < 4 || w[0] != "class" || w[1] != "htb")
			continue;
		KernelClass c;
		c.id = w[2];
		c.parent = w[3] == "root" ? "root" : After(w, "parent");
		c.prio = std::strtoul(After(w, "prio").c_str(), nullptr, 10);
		KernelRate(After(w, "rate"), &c.rate, &c.rateUnit);
		KernelRate(After(w, "ceil"), &c.ceil, &c.ceilUnit);
		k.classes.push_back(c);
	}
	for (const std::string &l : filters) {
		if (!is(l, "filter"))
			continue;
		std::vector<std::string> w = Fields(l);
		if (w.empty() || w[0] != "filter")
			continue;
		std::string handle = After(w, "handle");
		bool fw = std::find(w.begin(), w.end(), "fw") != w.end();
		if (fw && handle.empty())
			continue; /* the line of the classifier itself, before its filters */
		std::string what = "?"; /* a filter of another kind: not ours */
		if (fw)
			what = After(w, "protocol") + " " + std::to_string(std::strtoul(handle.c_str(), nullptr, 0)) + " " +
			       After(w, "classid");
		k.filters.push_back(what);
		k.prefs.push_back(After(w, "pref"));
	}
	return k;
}

bool SameShape(const std::vector<TcLine> &oldTree, const std::vector<TcLine> &newTree, std::string *why)
{
	Tree o = Build(oldTree), n = Build(newTree);
	if (!o.root || !n.root || !o.level1 || !n.level1) {
		*why = "no tree to change";
		return false;
	}
	if (o.root->handle != n.root->handle) {
		*why = "another handle";
		return false;
	}
	if (o.root->stab != n.root->stab) {
		*why = "another size table";
		return false;
	}
	std::set<std::string> kinds;
	for (const auto *t : {&o, &n})
		for (const auto &[minor, leaf] : t->leaves)
			kinds.insert(leaf->leafKind);
	if (kinds.size() > 1) {
		*why = "another leaf";
		return false;
	}
	for (const auto &[minor, leaf] : n.leaves)
		if (o.leaves.count(minor) && o.leaves[minor]->leaf != leaf->leaf) {
			*why = "another leaf handle";
			return false;
		}
	return true;
}

bool InplaceChange(const std::vector<TcLine> &oldTree, const std::vector<TcLine> &newTree, const KernelTree &kernel,
		   std::vector<std::string> *before, std::vector<std::string> *after, std::string *why)
{
	before->clear();
	after->clear();
	if (!SameShape(oldTree, newTree, why))
		return false;
	Tree o = Build(oldTree), n = Build(newTree);
	const std::string h = Word(o.root->handle), dev = o.dev;

	/* the kernel holds the old tree, and nothing else under its root */
	if (!kernel.root || kernel.handle != h) {
		*why = "the kernel has no such tree";
		return false;
	}
	std::map<std::string, const KernelClass *> kc;
	for (const KernelClass &c : kernel.classes)
		kc[c.id] = &c;
	auto classOk = [&](const TcLine &c, const std::string &id, const std::string &parent) {
		auto it = kc.find(id);
		return it != kc.end() && it->second->parent == parent && RateIs(it->second->rate, it->second->rateUnit, c.rate) &&
		       RateIs(it->second->ceil, it->second->ceilUnit, c.ceil) &&
		       (c.kind == TcKind::kLevel1 || it->second->prio == std::min(c.prio, 7UL)); /* HTB files 8 and up as 7 */
	};
	bool match = kernel.classes.size() == o.classes.size() + 1 && classOk(*o.level1, h + ":1", "root");
	for (const auto &[minor, c] : o.classes)
		match = match && classOk(*c, h + ":" + Word(minor), h + ":1");
	std::vector<std::string> leaves, kleaves = kernel.leaves;
	for (const auto &[minor, l] : o.leaves)
		leaves.push_back(LeafWord(l->leafKind) + " " + Word(l->leaf) + ": " + h + ":" + Word(minor));
	std::sort(leaves.begin(), leaves.end());
	std::sort(kleaves.begin(), kleaves.end());
	match = match && leaves == kleaves;
	std::map<std::string, std::string> prefOf;
	std::vector<std::string> filters, kfilters = kernel.filters;
	for (const auto &[v6, mark, minor] : o.filters)
		filters.push_back(std::string(v6 ? "ipv6 " : "ip ") + Word(mark) + " " + h + ":" + Word(minor));
	for (size_t i = 0; i < kernel.filters.size(); i++)
		prefOf[kernel.filters[i]] = kernel.prefs[i];
	std::sort(filters.begin(), filters.end());
	std::sort(kfilters.begin(), kfilters.end());
	match = match && filters == kfilters;
	if (!match) {
		*why = "the kernel's tree is not the one applied";
		return false;
	}

	if (n.level1->rate != o.level1->rate || n.level1->ceil != o.level1->ceil)
		before->push_back("class change dev " + dev + " parent " + h + ": classid " + h + ":1 htb rate " +
				  std::to_string(n.level1->rate) + "kbps ceil " + std::to_string(n.level1->ceil) +
				  "kbps quantum 2048");
	for (const TcLine *c : n.classOrder) {
		auto it = o.classes.find(c->minor);
		if (it == o.classes.end())
			before->push_back(ClassLine("add", *c));
		else if (it->second->rate != c->rate || it->second->ceil != c->ceil || it->second->prio != c->prio)
			before->push_back(ClassLine("change", *c));
	}
	for (const TcLine *l : n.leafOrder)
		if (!o.leaves.count(l->minor))
			before->push_back("qdisc add dev " + dev + " parent " + h + ":" + Word(l->minor) + " handle " +
					  Word(l->leaf) + ": " + l->leafKind);
	for (const TcLine *f : n.filterOrder)
		if (!o.filters.count({f->ipv6, f->leaf, f->minor}))
			before->push_back("filter add dev " + dev + " parent " + h + ": protocol " + (f->ipv6 ? "ipv6" : "ip") +
					  " handle " + Word(f->leaf) + " fw classid " + h + ":" + Word(f->minor));
	/* what goes, once the marks no longer name it: filters first, as a class with filters cannot go */
	for (const TcLine *f : o.filterOrder)
		if (!n.filters.count({f->ipv6, f->leaf, f->minor})) {
			std::string key = std::string(f->ipv6 ? "ipv6 " : "ip ") + Word(f->leaf) + " " + h + ":" + Word(f->minor);
			after->push_back("filter del dev " + dev + " parent " + h + ": protocol " + (f->ipv6 ? "ipv6" : "ip") +
					 " pref " + prefOf[key] + " fw");
		}
	for (const TcLine *c : o.classOrder)
		if (!n.classes.count(c->minor))
			after->push_back("class del dev " + dev + " parent " + h + ":1 classid " + h + ":" + Word(c->minor));
	return true;
}

} // namespace cli::apply
