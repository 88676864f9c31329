/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The chains a device's mark lines are loaded into (see mark_chains.h). */
#include "mark_chains.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "apply_grammar.h"

namespace cli::apply {

const char *const kTopChain = "QOVATC";

namespace {

/* Names within iptables' 28 characters: a device name has at most 15. */
const std::string kOurs = "QOVATC_", kNew = "QOVATC-";

std::string ProtoChain(const std::string &dev, const std::string &proto)
{
	return kNew + (proto == "tcp" ? "T_" : "U_") + dev;
}

std::string SumChain(const std::string &dev)
{
	return kNew + "S_" + dev;
}

uint64_t Fnv(uint64_t h, const std::string &s)
{
	for (unsigned char c : s) {
		h ^= c;
		h *= 1099511628211ULL;
	}
	return h;
}

/* "0xV/0xM" as iptables-save prints a --set-xmark */
bool XMark(const std::vector<std::string> &w, unsigned long long *v, unsigned long long *m)
{
	for (size_t i = 0; i + 1 < w.size(); i++) {
		if (w[i] != "--set-xmark")
			continue;
		const std::string &a = w[i + 1];
		char *end = nullptr;
		*v = strtoull(a.c_str(), &end, 0);
		if (end == a.c_str())
			return false;
		*m = 0xffffffffULL;
		if (*end == '/') {
			const char *b = end + 1;
			*m = strtoull(b, &end, 0);
			if (end == b)
				return false;
		}
		return *end == '\0';
	}
	return false;
}

size_t Count(const SaveView &s, const std::string &chain)
{
	auto it = s.rules.find(chain);
	return it == s.rules.end() ? 0 : it->second.size();
}

} // namespace

std::string DeviceChain(const std::string &dev)
{
	return kOurs + dev;
}

std::string MarkChain(const std::string &mark)
{
	return kNew + "M_" + mark;
}

bool LayOut(const std::string &dev, const std::vector<std::string> &lines, int family, DeviceLayout *out)
{
	std::vector<MarkRule> r(lines.size());
	for (size_t i = 0; i < lines.size(); i++)
		if (!ParseMarkRule(lines[i], family, &r[i]))
			return false;
	return LayOut(dev, lines, r, out);
}

bool LayOut(const std::string &dev, const std::vector<std::string> &lines, const std::vector<MarkRule> &r,
	    DeviceLayout *out)
{
	struct Unit {
		std::string proto, text;
	};
	std::vector<Unit> units;
	DeviceLayout l;
	l.dev = dev;
	for (const MarkRule &m : r)
		if (m.dev != dev)
			return false;
	/* after "-o DEV": only DEV's packets reach its chains, the test is left out */
	for (size_t i = 0; i < lines.size(); i++) {
		std::string text;
		const std::string proto = r[i].proto;
		const size_t from = r[i].matches;
		if (r[i].mark && i + 1 < lines.size() && !r[i + 1].mark && r[i].SameMatch(r[i + 1])) {
			text = lines[i].substr(from, r[i].target - from) + "-g " + MarkChain(r[i].value);
			l.marks.insert(r[i].value);
			i++;
		} else {
			text = lines[i].substr(from);
		}
		size_t at = text.find_first_not_of(' ');
		units.push_back({proto, at == std::string::npos ? text : text.substr(at)});
	}
	std::vector<std::string> top;
	for (const char *p : {"tcp", "udp"}) {
		bool any = false;
		for (const Unit &u : units)
			any = any || u.proto == p;
		if (!any)
			continue;
		std::vector<std::string> rules;
		for (const Unit &u : units)
			if (u.proto == p || u.proto.empty())
				rules.push_back(u.text);
		l.chains.emplace_back(ProtoChain(dev, p), rules);
		top.push_back(std::string("-p ") + p + " -g " + ProtoChain(dev, p));
	}
	for (const Unit &u : units)
		if (u.proto.empty())
			top.push_back(u.text);
	l.chains.emplace_back(DeviceChain(dev), top);
	uint64_t h = 14695981039346656037ULL;
	for (const auto &[name, rules] : l.chains) {
		h = Fnv(h, name + "\n");
		for (const std::string &rule : rules)
			h = Fnv(h, rule + "\n");
	}
	l.sum = h;
	*out = std::move(l);
	return true;
}

std::string Declare(const DeviceLayout &l)
{
	std::string t;
	for (const auto &c : l.chains)
		t += ":" + c.first + " - [0:0]\n-F " + c.first + "\n";
	const std::string s = SumChain(l.dev);
	return t + ":" + s + " - [0:0]\n-F " + s + "\n";
}

std::string Fill(const DeviceLayout &l)
{
	std::string t;
	for (const auto &[name, rules] : l.chains)
		for (const std::string &rule : rules)
			t += "-A " + name + " " + rule + "\n";
	char sum[64];
	snprintf(sum, sizeof sum, "0x%" PRIx64 "/0x%" PRIx64, static_cast<uint64_t>(l.sum >> 32), static_cast<uint64_t>(l.sum & 0xffffffffu));
	return t + "-A " + SumChain(l.dev) + " -j MARK --set-xmark " + sum + "\n";
}

std::string MarkChainText(const std::string &mark)
{
	const std::string c = MarkChain(mark);
	return ":" + c + " - [0:0]\n-F " + c + "\n-A " + c + " -j MARK --set-xmark " + mark + "\n";
}

SaveView ReadSave(const std::vector<std::string> &save)
{
	SaveView s;
	const std::string top = kTopChain;
	for (const std::string &l : save) {
		std::vector<std::string> w = Fields(l);
		if (!w.empty() && w[0].size() > 1 && w[0][0] == '[')
			w.erase(w.begin()); /* counters, with -c */
		if (w.empty())
			continue;
		if (w[0].size() > 1 && w[0][0] == ':') {
			s.declared.insert(w[0].substr(1));
			s.top = s.top || w[0] == ":" + top;
			continue;
		}
		if (w.size() < 2 || w[0] != "-A")
			continue;
		const size_t n = w.size();
		if (w[1] == "POSTROUTING" && n >= 4 && w[n - 1] == top && w[n - 2] == "-j") {
			size_t at = l.find("POSTROUTING ");
			s.jumps.push_back(at == std::string::npos ? "" : l.substr(at + 12));
		}
		s.rules[w[1]].emplace_back(w.begin() + 2, w.end());
	}
	/* ours: what QOVATC reaches of our names, then any chain of the newer names */
	std::set<std::string> seen{top};
	std::vector<std::string> queue{top};
	for (size_t q = 0; q < queue.size(); q++) {
		auto it = s.rules.find(queue[q]);
		if (it == s.rules.end())
			continue;
		for (const std::vector<std::string> &w : it->second) {
			const size_t n = w.size();
			if (n < 2 || (w[n - 2] != "-g" && w[n - 2] != "-j"))
				continue;
			const std::string &to = w[n - 1];
			if ((to.rfind(kOurs, 0) != 0 && to.rfind(kNew, 0) != 0) || !s.declared.count(to))
				continue;
			if (queue[q] == top && w.size() >= 4 && w[0] == "-o" && to == DeviceChain(w[1]))
				s.gotos.push_back(w[1]);
			if (seen.insert(to).second) {
				queue.push_back(to);
				s.ours.push_back(to);
			}
		}
	}
	for (const std::string &c : s.declared)
		if (c.rfind(kNew, 0) == 0 && seen.insert(c).second)
			s.ours.push_back(c);
	return s;
}

bool InPlace(const SaveView &s, const DeviceLayout &l)
{
	auto it = s.rules.find(SumChain(l.dev));
	unsigned long long v, m;
	if (it == s.rules.end() || it->second.size() != 1 || !XMark(it->second[0], &v, &m) ||
	    v != (l.sum >> 32) || m != (l.sum & 0xffffffffULL))
		return false;
	for (const auto &[name, rules] : l.chains)
		if (!s.declared.count(name) || Count(s, name) != rules.size())
			return false;
	return true;
}

bool MarkInPlace(const SaveView &s, const std::string &mark)
{
	auto it = s.rules.find(MarkChain(mark));
	unsigned long long v, m;
	return it != s.rules.end() && it->second.size() == 1 && XMark(it->second[0], &v, &m) &&
	       v == strtoull(mark.c_str(), nullptr, 10) && m == 0xffffffffULL;
}

} // namespace cli::apply
