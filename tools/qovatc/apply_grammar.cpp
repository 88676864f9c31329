/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The line shapes of the tc script and the mangle files, parsed by hand (no regex: S2 has 128k lines). */
#include "apply_grammar.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sstream>
#include <vector>

namespace cli {

std::vector<std::string> Fields(const std::string &line)
{
	/* by hand, as a stream's >> splits (the C locale's blanks): a stream per line costs more than the words */
	auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
	std::vector<std::string> w;
	/* one allocation for the words of a line of tc's or a save's (some twenty) */
	w.reserve(24);
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && blank(line[i]))
			i++;
		size_t from = i;
		while (i < line.size() && !blank(line[i]))
			i++;
		if (i > from)
			w.emplace_back(line, from, i - from);
	}
	return w;
}

namespace {

/* Words split at single blanks; false when two blanks meet or the line starts or ends with one. */
bool Words(std::string_view s, std::vector<std::string_view> *w, bool loose)
{
	w->clear();
	size_t at = 0;
	while (at <= s.size()) {
		size_t sp = s.find(' ', at);
		if (sp == std::string_view::npos)
			sp = s.size();
		if (sp == at) {
			if (!loose)
				return false;
		} else {
			w->push_back(s.substr(at, sp - at));
		}
		at = sp + 1;
	}
	return !w->empty();
}

/* A decimal without leading zeros, at most digits long, into *v. */
bool Number(std::string_view s, size_t digits, unsigned long *v, bool zero_ok = false)
{
	if (s.empty() || s.size() > digits || (s[0] == '0' && (s.size() > 1 || !zero_ok)))
		return false;
	unsigned long n = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return false;
		n = n * 10 + static_cast<unsigned long>(c - '0');
	}
	*v = n;
	return true;
}

bool Handle(std::string_view s, unsigned *v)
{
	unsigned long n;
	if (!Number(s, 5, &n) || n > 65535)
		return false;
	*v = static_cast<unsigned>(n);
	return true;
}

/* "H:" */
bool Major(std::string_view s, unsigned *h)
{
	return s.size() > 1 && s.back() == ':' && Handle(s.substr(0, s.size() - 1), h);
}

/* "H:M" */
bool ClassId(std::string_view s, unsigned *h, unsigned *m)
{
	size_t c = s.find(':');
	return c != std::string_view::npos && Handle(s.substr(0, c), h) && Handle(s.substr(c + 1), m);
}

/* "Nkbps" */
bool Rate(std::string_view s, unsigned long *v)
{
	return s.size() > 4 && s.substr(s.size() - 4) == "kbps" && Number(s.substr(0, s.size() - 4), 10, v) &&
	       *v <= 4294967295UL;
}

bool PortOk(std::string_view s)
{
	unsigned long v;
	return Number(s, 5, &v, true) && v <= 65535;
}

/* A multiport list: ports and lo:hi ranges, at most 15 slots. */
bool PortListOk(std::string_view s)
{
	int slots = 0;
	size_t at = 0;
	while (at <= s.size()) {
		size_t comma = s.find(',', at);
		if (comma == std::string_view::npos)
			comma = s.size();
		std::string_view item = s.substr(at, comma - at);
		size_t colon = item.find(':');
		if (colon == std::string_view::npos) {
			if (!PortOk(item))
				return false;
			slots += 1;
		} else {
			unsigned long lo, hi;
			if (!Number(item.substr(0, colon), 5, &lo, true) ||
			    !Number(item.substr(colon + 1), 5, &hi, true) || lo >= hi || hi > 65535)
				return false;
			slots += 2;
		}
		at = comma + 1;
	}
	return slots <= 15;
}

bool AddressOk(std::string_view text, int family, bool range)
{
	const int af = family == 6 ? AF_INET6 : AF_INET;
	unsigned char buf[sizeof(in6_addr)];
	auto ok = [&](std::string_view a) {
		std::string s(a);
		return !s.empty() && inet_pton(af, s.c_str(), buf) == 1;
	};
	if (range) {
		size_t dash = text.find('-');
		return dash != std::string_view::npos && ok(text.substr(0, dash)) && ok(text.substr(dash + 1));
	}
	size_t slash = text.find('/');
	if (!ok(text.substr(0, slash)))
		return false;
	if (slash == std::string_view::npos)
		return true;
	std::string_view suffix = text.substr(slash + 1);
	unsigned long bits;
	if (Number(suffix, 3, &bits, true))
		return bits <= (family == 6 ? 128UL : 32UL);
	/* IPv4/DOTTED.MASK, as iptables takes it */
	return family == 4 && ok(suffix);
}

} // namespace

bool DevNameOk(std::string_view name)
{
	if (name.empty() || name.size() > 15)
		return false;
	for (char c : name)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
		      c == '_' || c == '-'))
			return false;
	return true;
}

bool ParseTcCommand(std::string_view cmd, TcLine *out)
{
	/* kept between calls: a reload parses some hundred thousand lines */
	thread_local std::vector<std::string_view> w;
	if (!Words(cmd, &w, false) || w.size() < 5 || w[2] != "dev" || !DevNameOk(w[3]))
		return false;
	TcLine t;
	t.dev = std::string(w[3]);
	const size_t n = w.size();
	auto at = [&](size_t i, std::string_view word) { return i < n && w[i] == word; };
	if (w[0] == "qdisc" && w[1] == "del") {
		t.kind = TcKind::kRootDel;
		if (n != 5 || w[4] != "root")
			return false;
	} else if (w[0] == "qdisc" && w[1] == "add" && at(4, "root")) {
		t.kind = TcKind::kRoot;
		if (!at(5, "handle") || n < 7 || !Major(w[6], &t.handle))
			return false;
		size_t i = 7;
		if (at(i, "stab")) {
			i++;
			bool any = false;
			unsigned long v;
			if (at(i, "overhead")) {
				if (i + 1 >= n || !Number(w[i + 1], 3, &v, true) || v > 256)
					return false;
				i += 2;
				any = true;
			}
			if (at(i, "linklayer")) {
				if (!at(i + 1, "ethernet") && !at(i + 1, "atm"))
					return false;
				i += 2;
				any = true;
			}
			if (!any)
				return false;
			for (size_t k = 7; k < i; k++)
				t.stab += " " + std::string(w[k]);
		}
		if (n != i + 5 || w[i] != "htb" || w[i + 1] != "default" || w[i + 2] != "500" ||
		    w[i + 3] != "r2q" || w[i + 4] != "1")
			return false;
	} else if (w[0] == "qdisc" && w[1] == "add") {
		t.kind = TcKind::kLeaf;
		unsigned h2;
		if (!at(4, "parent") || n < 9 || !ClassId(w[5], &t.handle, &t.minor) || !at(6, "handle") ||
		    !Major(w[7], &h2))
			return false;
		t.leaf = h2;
		if (n == 9 && (w[8] == "sfq" || w[8] == "fq_codel"))
			t.leafKind = std::string(w[8]);
		else if (n == 10 && w[8] == "cake" && w[9] == "besteffort")
			t.leafKind = "cake besteffort";
		else
			return false;
	} else if (w[0] == "class" && w[1] == "add") {
		unsigned ph, cm;
		if (!at(4, "parent") || n < 14)
			return false;
		if (Major(w[5], &t.handle)) {
			t.kind = TcKind::kLevel1;
			if (n != 15 || !at(6, "classid") || !ClassId(w[7], &ph, &t.minor) || ph != t.handle ||
			    t.minor != 1 || !at(8, "htb") || !at(9, "rate") || !Rate(w[10], &t.rate) ||
			    !at(11, "ceil") || !Rate(w[12], &t.ceil) || !at(13, "quantum") || w[14] != "2048")
				return false;
		} else {
			t.kind = TcKind::kClass;
			if (!ClassId(w[5], &t.handle, &cm) || cm != 1 || n != 17 || !at(6, "classid") ||
			    !ClassId(w[7], &ph, &t.minor) || ph != t.handle || t.minor <= 1 || !at(8, "htb") ||
			    !at(9, "rate") || !Rate(w[10], &t.rate) || !at(11, "ceil") || !Rate(w[12], &t.ceil) ||
			    !at(13, "prio") || !Number(w[14], 10, &t.prio, true) || !at(15, "quantum") ||
			    w[16] != "2048")
				return false;
		}
	} else if (w[0] == "filter" && w[1] == "add") {
		t.kind = TcKind::kFilter;
		unsigned ch;
		unsigned long mark;
		if (n != 13 || !at(4, "parent") || !Major(w[5], &t.handle) || !at(6, "protocol") ||
		    !(at(7, "ip") || at(7, "ipv6")) || !at(8, "handle") || !Number(w[9], 10, &mark) ||
		    mark > 4294967295UL || !at(10, "fw") || !at(11, "classid") || !ClassId(w[12], &ch, &t.minor) ||
		    ch != t.handle)
			return false;
		t.ipv6 = w[7] == "ipv6";
		t.leaf = static_cast<unsigned>(mark);
	} else {
		return false;
	}
	if (out)
		*out = t;
	return true;
}

bool ParseTcScriptLine(std::string_view line, TcLine *out, bool *comment)
{
	*comment = false;
	if (line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#') {
		*comment = true;
		return true;
	}
	return line.size() > 3 && line.substr(0, 3) == "tc " && ParseTcCommand(line.substr(3), out);
}

bool ParseMarkRule(std::string_view line, int family, MarkRule *out)
{
	for (unsigned char c : line)
		if (c < 0x20 || c > 0x7e)
			return false;
	/* kept between calls: a reload parses some hundred thousand lines */
	thread_local std::vector<std::string_view> w;
	if (!Words(line, &w, true) || w.size() < 6 || w[0] != "-A" || w[1] != "POSTROUTING" || w[2] != "-o" ||
	    !DevNameOk(w[3]))
		return false;
	MarkRule r;
	const size_t n = w.size();
	size_t i = 4;
	auto join = [&](size_t from, size_t count) {
		std::string s;
		for (size_t k = from; k < from + count; k++) {
			if (!s.empty())
				s += ' ';
			s.append(w[k]);
		}
		return s;
	};
	if (i + 1 < n && w[i] == "-p") {
		if (w[i + 1] != "tcp" && w[i + 1] != "udp")
			return false;
		r.proto = std::string(w[i + 1]);
		i += 2;
	}
	while (i < n && w[i] != "-j") {
		if ((w[i] == "--sport" || w[i] == "--dport") && i + 1 < n && r.ports.empty()) {
			if (!PortOk(w[i + 1]))
				return false;
			r.ports = join(i, 2);
			i += 2;
		} else if (w[i] == "-m" && i + 3 < n && w[i + 1] == "multiport" &&
			   (w[i + 2] == "--sports" || w[i + 2] == "--dports") && r.ports.empty()) {
			if (!PortListOk(w[i + 3]))
				return false;
			r.ports = join(i, 4);
			i += 4;
		} else if ((w[i] == "-s" || w[i] == "-d") && i + 1 < n && r.addr.empty()) {
			if (!AddressOk(w[i + 1], family, false))
				return false;
			r.addr = join(i, 2);
			i += 2;
		} else if (w[i] == "-m" && i + 3 < n && w[i + 1] == "iprange" &&
			   (w[i + 2] == "--src-range" || w[i + 2] == "--dst-range") && r.addr.empty()) {
			if (!AddressOk(w[i + 3], family, true))
				return false;
			r.addr = join(i, 4);
			i += 4;
		} else {
			return false;
		}
	}
	if (!r.ports.empty() && r.proto.empty())
		return false;
	unsigned long mark;
	if (n == i + 4 && w[i + 1] == "MARK" && w[i + 2] == "--set-xmark" && Number(w[i + 3], 10, &mark) &&
	    mark <= 4294967295UL) {
		r.mark = true;
		r.value = std::string(w[i + 3]);
	} else if (n != i + 2 || w[i + 1] != "RETURN") {
		return false;
	}
	r.dev = std::string(w[3]);
	r.matches = static_cast<size_t>(w[3].data() + w[3].size() - line.data());
	r.target = static_cast<size_t>(w[i].data() - line.data());
	if (out)
		*out = r;
	return true;
}

bool ParseMarkLine(std::string_view line, int family, std::string *dev)
{
	MarkRule r;
	if (!ParseMarkRule(line, family, &r))
		return false;
	if (dev)
		*dev = r.dev;
	return true;
}

} // namespace cli
