/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The line shapes the dump writes, and nothing else: the control script
 * hands the tc script and the mangle files to tc and to the loaders only
 * when every line is one of them. Lines are parsed into their values, so
 * the apply decides from numbers, not from text.
 */
#ifndef QOVATC_APPLY_GRAMMAR_H
#define QOVATC_APPLY_GRAMMAR_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class TcKind {
	kRootDel,  /* qdisc del dev D root */
	kRoot,     /* qdisc add dev D root handle H: [stab ...] htb default 500 r2q 1 */
	kLevel1,   /* class add dev D parent H: classid H:1 htb rate .. ceil .. quantum 2048 */
	kClass,    /* class add dev D parent H:1 classid H:M htb rate .. ceil .. prio P quantum 2048 */
	kLeaf,     /* qdisc add dev D parent H:M handle L: sfq|fq_codel|cake besteffort */
	kFilter,   /* filter add dev D parent H: protocol ip|ipv6 handle N fw classid H:M */
};

struct TcLine {
	TcKind kind = TcKind::kRootDel;
	std::string dev;
	unsigned handle = 0;      /* the tree's major */
	unsigned minor = 0;       /* class: its minor; leaf: its parent's; filter: its class's */
	unsigned long rate = 0, ceil = 0, prio = 0;
	unsigned leaf = 0;        /* leaf: its handle; filter: its mark */
	std::string stab;         /* root: " stab ..." as written, or empty */
	std::string leafKind;     /* leaf: sfq, fq_codel or cake besteffort */
	bool ipv6 = false;        /* filter */
};

/* The blank-separated words of a line. */
std::vector<std::string> Fields(const std::string &line);

/* A tc script line without "tc " (e.g. "qdisc add dev eth0 ..."); false when not a shape we write. */
bool ParseTcCommand(std::string_view cmd, TcLine *out);

/* A line of the tc script: true and *comment for empty lines and comments. */
bool ParseTcScriptLine(std::string_view line, TcLine *out, bool *comment);

/*
 * A "-A POSTROUTING -o DEV ..." line of a mangle file of family 4 or 6:
 * the matches we write (protocol, one port match, one address match) and
 * "-j MARK --set-xmark N" or "-j RETURN". *dev gets the device.
 */
bool ParseMarkLine(std::string_view line, int family, std::string *dev);

/* The same line parsed into its parts; two lines match alike when these are equal. */
struct MarkRule {
	std::string dev;
	std::string proto;  /* tcp, udp, or empty: any */
	std::string ports;  /* the port match's words, joined by single blanks, or empty */
	std::string addr;   /* the address match's words, likewise */
	bool mark = false;  /* MARK, else RETURN */
	std::string value;  /* MARK: the mark, as written */
	size_t matches = 0; /* where the line goes on after the device */
	size_t target = 0;  /* where "-j" starts in the line */

	bool SameMatch(const MarkRule &o) const
	{
		return dev == o.dev && proto == o.proto && ports == o.ports && addr == o.addr;
	}
};
bool ParseMarkRule(std::string_view line, int family, MarkRule *out);

/* A device name as the lines carry it. */
bool DevNameOk(std::string_view name);

} // namespace cli

#endif
