/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A tree changed in place: the commands for each kind of one-rule change,
 * against a kernel tree as tc 6.1 prints it, and the cases that rebuild.
 */
#include <gtest/gtest.h>

#include "apply_inplace.h"

namespace cli::apply {
namespace {

std::vector<TcLine> Parse(const std::vector<std::string> &lines)
{
	std::vector<TcLine> out;
	for (const std::string &l : lines) {
		TcLine t;
		EXPECT_TRUE(ParseTcCommand(l, &t)) << l;
		out.push_back(t);
	}
	return out;
}

/* eth0 with three rules, as the dump writes it (without "tc "). */
std::vector<std::string> Three()
{
	return {"qdisc add dev eth0 root handle 11: htb default 500 r2q 1",
		"class add dev eth0 parent 11: classid 11:1 htb rate 364kbps ceil 364kbps quantum 2048",
		"class add dev eth0 parent 11:1 classid 11:101 htb rate 32kbps ceil 64kbps prio 0 quantum 2048",
		"class add dev eth0 parent 11:1 classid 11:102 htb rate 50kbps ceil 100kbps prio 1 quantum 2048",
		"class add dev eth0 parent 11:1 classid 11:103 htb rate 10kbps ceil 200kbps prio 2 quantum 2048",
		"qdisc add dev eth0 parent 11:101 handle 1001: sfq",
		"qdisc add dev eth0 parent 11:102 handle 1002: sfq",
		"qdisc add dev eth0 parent 11:103 handle 1003: sfq",
		"filter add dev eth0 parent 11: protocol ip handle 101 fw classid 11:101",
		"filter add dev eth0 parent 11: protocol ip handle 102 fw classid 11:102",
		"filter add dev eth0 parent 11: protocol ip handle 103 fw classid 11:103"};
}

/* What tc qdisc show, tc class show dev eth0 and tc filter show dev eth0 print for Three(). */
const std::vector<std::string> kQdiscs = {
	"qdisc htb 11: dev eth0 root refcnt 2 r2q 1 default 0x500 direct_packets_stat 3 direct_qlen 1000",
	"qdisc sfq 1001: dev eth0 parent 11:101 limit 127p quantum 1514b depth 127 divisor 1024",
	"qdisc sfq 1002: dev eth0 parent 11:102 limit 127p quantum 1514b depth 127 divisor 1024",
	"qdisc sfq 1003: dev eth0 parent 11:103 limit 127p quantum 1514b depth 127 divisor 1024",
	"qdisc ingress ffff: dev eth0 parent ffff:fff1 ----------------",
	"qdisc htb 12: dev eth1 root refcnt 2 r2q 1 default 0x500 direct_packets_stat 0 direct_qlen 1000",
	"qdisc sfq 1001: dev eth1 parent 12:101 limit 127p quantum 1514b depth 127 divisor 1024"};
const std::vector<std::string> kClasses = {
	"class htb 11:101 parent 11:1 leaf 1001: prio 0 rate 256Kbit ceil 512Kbit burst 1600b cburst 1600b ",
	"class htb 11:1 root rate 2912Kbit ceil 2912Kbit burst 1600b cburst 1600b ",
	"class htb 11:102 parent 11:1 leaf 1002: prio 1 rate 400Kbit ceil 800Kbit burst 1600b cburst 1600b ",
	"class htb 11:103 parent 11:1 leaf 1003: prio 2 rate 80Kbit ceil 1600Kbit burst 1600b cburst 1600b "};
const std::vector<std::string> kFilters = {
	"filter parent 11: protocol ip pref 49150 fw chain 0 ",
	"filter parent 11: protocol ip pref 49150 fw chain 0 handle 0x67 classid 11:103 ",
	"filter parent 11: protocol ip pref 49151 fw chain 0 ",
	"filter parent 11: protocol ip pref 49151 fw chain 0 handle 0x66 classid 11:102 ",
	"filter parent 11: protocol ip pref 49152 fw chain 0 ",
	"filter parent 11: protocol ip pref 49152 fw chain 0 handle 0x65 classid 11:101 "};

struct Case {
	const char *what;
	std::vector<std::string> next; /* the new tree */
	std::vector<std::string> before, after;
};

std::vector<std::string> Without(std::vector<std::string> v, const std::string &part)
{
	std::vector<std::string> out;
	for (const std::string &l : v)
		if (l.find(part) == std::string::npos)
			out.push_back(l);
	return out;
}

std::vector<std::string> Edit(std::vector<std::string> v, size_t i, const std::string &line)
{
	v[i] = line;
	return v;
}

TEST(Inplace, OneRuleChanges)
{
	/* the third rule in the middle's place, the last class gone */
	std::vector<std::string> shifted = Three();
	shifted[3] = "class add dev eth0 parent 11:1 classid 11:102 htb rate 10kbps ceil 200kbps prio 1 quantum 2048";
	shifted = Without(shifted, "11:103");
	std::vector<std::string> added = Three();
	added.insert(added.begin() + 5,
		     "class add dev eth0 parent 11:1 classid 11:104 htb rate 1kbps ceil 5kbps prio 3 quantum 2048");
	added.insert(added.begin() + 9, "qdisc add dev eth0 parent 11:104 handle 1004: sfq");
	added.push_back("filter add dev eth0 parent 11: protocol ip handle 104 fw classid 11:104");
	const Case cases[] = {
		{"nothing changed", Three(), {}, {}},
		{"a rate changed",
		 Edit(Three(), 2, "class add dev eth0 parent 11:1 classid 11:101 htb rate 32kbps ceil 80kbps prio 0 quantum 2048"),
		 {"class change dev eth0 parent 11:1 classid 11:101 htb rate 32kbps ceil 80kbps prio 0 quantum 2048"},
		 {}},
		{"a rule added",
		 added,
		 {"class add dev eth0 parent 11:1 classid 11:104 htb rate 1kbps ceil 5kbps prio 3 quantum 2048",
		  "qdisc add dev eth0 parent 11:104 handle 1004: sfq",
		  "filter add dev eth0 parent 11: protocol ip handle 104 fw classid 11:104"},
		 {}},
		{"the rule in the middle removed (or disabled)",
		 shifted,
		 {"class change dev eth0 parent 11:1 classid 11:102 htb rate 10kbps ceil 200kbps prio 1 quantum 2048"},
		 {"filter del dev eth0 parent 11: protocol ip pref 49150 fw",
		  "class del dev eth0 parent 11:1 classid 11:103"}},
		{"a link rate: level 1 and the default class",
		 [] {
			 std::vector<std::string> v = Edit(Three(), 1,
							   "class add dev eth0 parent 11: classid 11:1 htb rate 300kbps ceil 300kbps quantum 2048");
			 v.insert(v.begin() + 5, "class add dev eth0 parent 11:1 classid 11:500 htb rate 208kbps ceil 300kbps prio 7 quantum 2048");
			 v.insert(v.begin() + 9, "qdisc add dev eth0 parent 11:500 handle 500: sfq");
			 return v;
		 }(),
		 {"class change dev eth0 parent 11: classid 11:1 htb rate 300kbps ceil 300kbps quantum 2048",
		  "class add dev eth0 parent 11:1 classid 11:500 htb rate 208kbps ceil 300kbps prio 7 quantum 2048",
		  "qdisc add dev eth0 parent 11:500 handle 500: sfq"},
		 {}},
	};
	KernelTree k = ReadKernelTree("eth0", kQdiscs, kClasses, kFilters);
	for (const Case &c : cases) {
		std::vector<std::string> before, after;
		std::string why;
		ASSERT_TRUE(InplaceChange(Parse(Three()), Parse(c.next), k, &before, &after, &why)) << c.what << ": " << why;
		EXPECT_EQ(before, c.before) << c.what;
		EXPECT_EQ(after, c.after) << c.what;
		for (const std::string &l : before) {
			if (l.rfind("class change", 0) != 0) {
				EXPECT_TRUE(ParseTcCommand(l, nullptr)) << "not a line the dump writes: " << l;
			}
		}
	}
}

TEST(Inplace, RebuiltWhenTheTreeCannotBeChanged)
{
	std::vector<std::string> base = Three();
	struct Row {
		const char *what;
		std::vector<std::string> next;
		std::vector<std::string> qdiscs, classes, filters;
	};
	std::vector<std::string> otherHandle;
	for (std::string l : base) {
		for (size_t at; (at = l.find("11:")) != std::string::npos;)
			l.replace(at, 3, "14:");
		otherHandle.push_back(l);
	}
	const Row rows[] = {
		{"another leaf", [&] {
			 std::vector<std::string> v = base;
			 for (int i = 5; i < 8; i++)
				 v[i].replace(v[i].find("sfq"), 3, "fq_codel");
			 return v;
		 }(), kQdiscs, kClasses, kFilters},
		{"a size table", Edit(base, 0, "qdisc add dev eth0 root handle 11: stab overhead 34 htb default 500 r2q 1"),
		 kQdiscs, kClasses, kFilters},
		{"another handle", otherHandle, kQdiscs, kClasses, kFilters},
		{"the device made anew", base, {"qdisc noqueue 0: dev eth0 root refcnt 2"}, {}, {}},
		{"a class changed by hand", base, kQdiscs,
		 Edit(kClasses, 0, "class htb 11:101 parent 11:1 leaf 1001: prio 0 rate 256Kbit ceil 9Mbit burst 1600b cburst 1600b "),
		 kFilters},
		{"a class added by hand", base, kQdiscs,
		 [] { auto v = kClasses; v.push_back("class htb 11:900 parent 11:1 prio 0 rate 8bit ceil 8bit burst 1b cburst 1b"); return v; }(),
		 kFilters},
		{"a filter of another kind", base, kQdiscs, kClasses,
		 [] { auto v = kFilters; v.push_back("filter parent 11: protocol ip pref 1 u32 chain 0 fh 800::800 order 2048 key ht 800 bkt 0 flowid 11:101"); return v; }()},
		{"a leaf replaced by hand", base,
		 Edit(kQdiscs, 2, "qdisc pfifo 1002: dev eth0 parent 11:102 limit 1000p"), kClasses, kFilters},
	};
	for (const Row &r : rows) {
		std::vector<std::string> before, after;
		std::string why;
		KernelTree k = ReadKernelTree("eth0", r.qdiscs, r.classes, r.filters);
		EXPECT_FALSE(InplaceChange(Parse(base), Parse(r.next), k, &before, &after, &why)) << r.what;
		EXPECT_FALSE(why.empty()) << r.what;
	}
}

TEST(Inplace, PrioritiesAboveSevenAsHtbFilesThem)
{
	std::vector<std::string> t = Edit(Three(), 4,
					  "class add dev eth0 parent 11:1 classid 11:103 htb rate 10kbps ceil 200kbps prio 12 quantum 2048");
	std::vector<std::string> classes =
		Edit(kClasses, 3, "class htb 11:103 parent 11:1 leaf 1003: prio 7 rate 80Kbit ceil 1600Kbit burst 1600b cburst 1600b ");
	std::vector<std::string> before, after;
	std::string why;
	EXPECT_TRUE(InplaceChange(Parse(t), Parse(t), ReadKernelTree("eth0", kQdiscs, classes, kFilters), &before, &after, &why))
		<< why;
}

TEST(Inplace, LargeRatesAsTcCutsThem)
{
	/* 4294967kbps prints as 34359Mbit: the kernel's tree is still the one applied */
	std::vector<std::string> t = Edit(Three(), 1,
					  "class add dev eth0 parent 11: classid 11:1 htb rate 4294967kbps ceil 4294967kbps quantum 2048");
	std::vector<std::string> classes = Edit(kClasses, 1, "class htb 11:1 root rate 34359Mbit ceil 34359Mbit burst 0b cburst 0b ");
	std::vector<std::string> before, after;
	std::string why;
	EXPECT_TRUE(InplaceChange(Parse(t), Parse(t), ReadKernelTree("eth0", kQdiscs, classes, kFilters), &before, &after, &why))
		<< why;
	classes = Edit(kClasses, 1, "class htb 11:1 root rate 34358Mbit ceil 34359Mbit burst 0b cburst 0b ");
	EXPECT_FALSE(InplaceChange(Parse(t), Parse(t), ReadKernelTree("eth0", kQdiscs, classes, kFilters), &before, &after, &why));
}

} // namespace
} // namespace cli::apply
