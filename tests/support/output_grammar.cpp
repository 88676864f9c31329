/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "output_grammar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

namespace qova::test::hostile {
namespace {

// Gives each number a single spelling: "80" and "0" pass, while "080", "+80" and the empty text do
// not. The limit of ten digits keeps v at 9999999999 or less, which a 64-bit unsigned long holds.
bool Canonical(const std::string &text, unsigned long max)
{
	if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
		return false;
	unsigned long v = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + static_cast<unsigned long>(c - '0');
	}
	return v <= max;
}

/* A multiport list: ports and lo:hi ranges (lo < hi), at most 15 slots. */
bool PortListOk(const std::string &list, bool multi)
{
	int slots = 0;
	// Split keeps empty items and Canonical refuses them, so "80,,90" fails.
	std::vector<std::string> items = Split(list, ',');
	for (const std::string &item : items) {
		size_t colon = item.find(':');
		if (colon == std::string::npos) {
			if (!Canonical(item, 65535))
				return false;
			slots += 1;
			continue;
		}
		std::string lo = item.substr(0, colon), hi = item.substr(colon + 1);
		// Ranges are accepted under multiport alone. Canonical comes before stoul, which therefore
		// sees nothing but a few digits and does not throw.
		if (!multi || !Canonical(lo, 65535) || !Canonical(hi, 65535) ||
		    std::stoul(lo) >= std::stoul(hi))
			return false;
		slots += 2;
	}
	// "80,1000:1010" takes 3 slots. Under multiport a lone port is refused, as the plain --sport
	// or --dport form covers it, while a lone range passes with its 2 slots.
	return slots <= 15 && (!multi || items.size() > 1 || slots == 2);
}

bool AddressOk(const std::string &text, int family, bool range)
{
	// Large enough for either family. The bytes are not used; what counts is whether inet_pton
	// accepts the text.
	unsigned char buf[sizeof(in6_addr)];
	// Both ends must be bare addresses of the same family. Whether the first is the lower one is
	// not checked.
	if (range) {
		size_t dash = text.find('-');
		return dash != std::string::npos &&
		       inet_pton(family, text.substr(0, dash).c_str(), buf) == 1 &&
		       inet_pton(family, text.substr(dash + 1).c_str(), buf) == 1;
	}
	// Without a slash, substr up to npos takes the whole text as the address.
	size_t slash = text.find('/');
	if (inet_pton(family, text.substr(0, slash).c_str(), buf) != 1)
		return false;
	if (slash == std::string::npos)
		return true;
	std::string suffix = text.substr(slash + 1);
	if (Canonical(suffix, family == AF_INET ? 32 : 128))
		return true;
	in_addr mask;
	if (family != AF_INET || inet_pton(AF_INET, suffix.c_str(), &mask) != 1)
		return false;
	uint32_t inv = ~ntohl(mask.s_addr);
	return (inv & (inv + 1)) == 0;
}

const std::regex kBegin(R"(######## Begin of ([A-Za-z0-9._-]{1,12}) #######)");
const std::regex kEnd(R"(######## End of ([A-Za-z0-9._-]{1,12}) #######)");
const std::regex kReset(R"(#reset ([A-Za-z0-9._-]{1,12}))");
const std::regex kDel(R"(tc qdisc del dev ([A-Za-z0-9._-]{1,12}) root)");
/* a link's size table, when it has overhead or linklayer settings: " stab[ overhead N][ linklayer L]" */
const std::regex kRoot(R"(tc qdisc add dev ([A-Za-z0-9._-]{1,12}) root handle ([1-9][0-9]*):( stab( overhead (0|[1-9][0-9]{0,2}))?( linklayer (ethernet|atm))?)? htb default 500 r2q 1)");
const std::regex kLevel1(R"(tc class add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*): classid ([1-9][0-9]*):1 htb rate ([1-9][0-9]{0,9})kbps ceil ([1-9][0-9]{0,9})kbps quantum 2048)");
const std::regex kLevel2(R"(tc class add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*):1 classid ([1-9][0-9]*):([1-9][0-9]*) htb rate ([1-9][0-9]{0,9})kbps ceil ([1-9][0-9]{0,9})kbps prio (0|[1-9][0-9]*) quantum 2048)");
const std::regex kLeaf(R"(tc qdisc add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*):([1-9][0-9]*) handle ([1-9][0-9]*): (sfq|fq_codel|cake besteffort))");
/* a link rate's default class and its leaf */
const std::regex kDefault(R"(tc class add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*):1 classid ([1-9][0-9]*):500 htb rate ([1-9][0-9]{0,9})kbps ceil ([1-9][0-9]{0,9})kbps prio 7 quantum 2048)");
const std::regex kDefaultLeaf(R"(tc qdisc add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*):500 handle 500: (sfq|fq_codel|cake besteffort))");
const std::regex kFilter(R"(tc filter add dev ([A-Za-z0-9._-]{1,12}) parent ([1-9][0-9]*): protocol (ip|ipv6) handle ([1-9][0-9]*) fw classid ([1-9][0-9]*):([1-9][0-9]*))");

} // namespace

// Gives one part more than there are separators and keeps empty ones: "a,,b" makes three parts and
// the empty text makes one. PortListOk, CheckMangle and CheckScript rely on this.
std::vector<std::string> Split(const std::string &text, char sep)
{
	std::vector<std::string> out;
	size_t pos = 0;
	for (;;) {
		size_t end = text.find(sep, pos);
		out.push_back(text.substr(pos, end == std::string::npos ? end : end - pos));
		if (end == std::string::npos)
			return out;
		pos = end + 1;
	}
}

// Reads the line as a MARK rule first and, if its ending does not fit, goes back and reads it as a
// RETURN rule. m.ok becomes true as the last step; the early returns leave their reason in m.why.
MarkLine ParseMarkLine(const std::string &line, int family)
{
	MarkLine m;
	for (unsigned char c : line)
		if (c < 0x20 || c > 0x7e) {
			m.why = "control or non-ASCII byte";
			return m;
		}
	// Empty words are dropped, so the number of blanks between words does not matter here.
	std::vector<std::string> t;
	for (const std::string &w : Split(line, ' '))
		if (!w.empty())
			t.push_back(w);
	size_t i = 0;
	auto take = [&](const char *word) {
		if (i < t.size() && t[i] == word) {
			i++;
			return true;
		}
		return false;
	};
	// True with i unmoved means there is no port match, which is allowed; false means there is one
	// but it is malformed. addrMatch works the same way.
	auto portMatch = [&]() -> bool {
		if (i + 1 < t.size() && (t[i] == "--sport" || t[i] == "--dport")) {
			// With multi false, PortListOk would still accept "80,443", hence the separate test
			// for a comma.
			if (!PortListOk(t[i + 1], false) || t[i + 1].find(',') != std::string::npos)
				return false;
			m.ports = t[i] + " " + t[i + 1];
			i += 2;
			return true;
		}
		if (i + 3 < t.size() && t[i] == "-m" && t[i + 1] == "multiport" &&
		    (t[i + 2] == "--sports" || t[i + 2] == "--dports")) {
			if (!PortListOk(t[i + 3], true))
				return false;
			m.ports = t[i + 2] + " " + t[i + 3];
			i += 4;
			return true;
		}
		return true; /* none */
	};
	auto addrMatch = [&]() -> bool {
		if (i + 1 < t.size() && (t[i] == "-s" || t[i] == "-d")) {
			if (!AddressOk(t[i + 1], family, false))
				return false;
			m.addr = t[i] + " " + t[i + 1];
			i += 2;
			return true;
		}
		if (i + 3 < t.size() && t[i] == "-m" && t[i + 1] == "iprange" &&
		    (t[i + 2] == "--src-range" || t[i + 2] == "--dst-range")) {
			if (!AddressOk(t[i + 3], family, true))
				return false;
			m.addr = t[i + 2] + " " + t[i + 3];
			i += 4;
			return true;
		}
		return true;
	};
	if (!take("-A") || !take("POSTROUTING") || !take("-o") || i >= t.size() || !DevName(t[i])) {
		m.why = "not \"-A POSTROUTING -o <device>\"";
		return m;
	}
	m.dev = t[i++];
	if (take("-p")) {
		if (i >= t.size() || (t[i] != "tcp" && t[i] != "udp")) {
			m.why = "bad protocol";
			return m;
		}
		m.proto = t[i++];
	}
	// The place to return to if the line turns out to be a RETURN rule.
	size_t before = i;
	m.mark = true;
	/* MARK: ports then address; RETURN: address then ports */
	if (!portMatch() || !addrMatch()) {
		m.why = "bad port or address match";
		return m;
	}
	if (!take("-j") || !take("MARK") || !take("--set-xmark")) {
		i = before;
		m = MarkLine{false, "", false, m.dev, m.proto, "", "", ""};
		if (!addrMatch() || !portMatch()) {
			m.why = "bad port or address match";
			return m;
		}
		if (!take("-j") || !take("RETURN") || i != t.size()) {
			m.why = "does not end in \"-j MARK --set-xmark <mark>\" or \"-j RETURN\"";
			return m;
		}
		m.mark = false;
	} else {
		// The mark must be the last word and plain decimal, so "0x50" or a value followed by a
		// mask fails.
		if (i + 1 != t.size() || !Canonical(t[i], 0xffffffffUL)) {
			m.why = "bad mark";
			return m;
		}
		m.markValue = t[i];
	}
	// iptables accepts port matches only together with a protocol that has ports.
	if (!m.ports.empty() && m.proto.empty()) {
		m.why = "port match without protocol";
		return m;
	}
	m.ok = true;
	return m;
}

MangleFile CheckMangle(const System &s, const std::string &name, const std::string &text,
		       int family)
{
	MangleFile f;
	const std::string head = "*mangle\n:PREROUTING ACCEPT\n:INPUT ACCEPT\n:FORWARD ACCEPT\n"
				 ":OUTPUT ACCEPT\n:POSTROUTING ACCEPT\n";
	// 7 is the length of "COMMIT" with its line feed. The size test comes before the comparison at
	// the end, so that size() - 7 cannot wrap and the two parts cannot overlap.
	if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + 7 ||
	    text.compare(text.size() - 7, 7, "COMMIT\n") != 0) {
		ADD_FAILURE() << name << ": header or COMMIT line wrong\n" << Visible(text) << "\n" << Describe(s);
		return f;
	}
	std::string body = text.substr(head.size(), text.size() - head.size() - 7);
	std::vector<std::string> lines = Split(body, '\n');
	lines.pop_back(); /* after the last line feed */
	std::string adapter;
	// Points to last while a MARK line waits for its RETURN line, and is null otherwise.
	const MarkLine *pending = nullptr;
	MarkLine last;
	for (const std::string &line : lines) {
		if (!line.empty() && line[0] == '#') {
			if (pending) {
				ADD_FAILURE() << name << ": MARK line without its RETURN line\n" << Describe(s);
				pending = nullptr;
			}
			// A block starts with "#", the adapter and one blank: "#eth0 " opens the block of
			// eth0, and the rule lines below are filed under that name.
			adapter = line.substr(1);
			if (adapter.empty() || adapter.back() != ' ') {
				ADD_FAILURE() << name << ": bad comment line [" << Visible(line) << "]\n" << Describe(s);
				continue;
			}
			adapter.pop_back();
			f.adapters.push_back(adapter);
			continue;
		}
		MarkLine m = ParseMarkLine(line, family);
		if (!m.ok || adapter.empty()) {
			ADD_FAILURE() << name << ": line outside the grammar (" << (m.ok ? "before any comment line" : m.why)
				      << ") in the block of " << adapter << " (rule file /etc/tc/" << adapter
				      << ".conf" << (s.router ? " or upload.conf" : "") << "):\n[" << Visible(line)
				      << "]\n" << Describe(s);
			continue;
		}
		f.ruleLines++;
		f.lines[adapter].push_back(line);
		if (m.mark) {
			if (pending)
				ADD_FAILURE() << name << ": two MARK lines in a row\n" << Describe(s);
			// A copy is kept because m ends with this pass of the loop, while pending is read in
			// the next one.
			last = m;
			pending = &last;
			f.marks[adapter].insert(m.markValue);
			f.devMarks.insert({m.dev, m.markValue});
			continue;
		}
		/* the RETURN line repeats the matches of its MARK line */
		if (!pending || pending->dev != m.dev || pending->proto != m.proto ||
		    pending->ports != m.ports || pending->addr != m.addr)
			ADD_FAILURE() << name << ": RETURN line does not repeat its MARK line:\n["
				      << Visible(line) << "]\n" << Describe(s);
		pending = nullptr;
	}
	if (pending)
		ADD_FAILURE() << name << ": MARK line without its RETURN line at the end\n" << Describe(s);
	return f;
}

/* The minor (and mark) of the n-th class: tc reads "500" as the default class. */
int ClassMinor(int n)
{
	// 101 + 398 is 499, but 101 + 399 would be 500, so class 399 gets 501 and those after it stay
	// shifted by one.
	return 101 + n >= 500 ? 102 + n : 101 + n;
}

std::vector<ScriptBlock> CheckScript(const std::string &text, bool reset, bool ipv6,
				     std::string *fault)
{
	std::vector<ScriptBlock> blocks;
	std::vector<std::string> l = Split(text, '\n');
	size_t i = 0;
	std::smatch m;
	auto fail = [&](const std::string &why) {
		std::ostringstream o;
		o << (reset ? "reset script" : "tc script") << " line " << i + 1 << ": " << why << ": ["
		  << (i < l.size() ? Visible(l[i]) : "<end>") << "]";
		*fault = o.str();
		return blocks;
	};
	auto next = [&](const std::regex &re) {
		return i < l.size() && std::regex_match(l[i], m, re) ? (i++, true) : false;
	};
	auto literal = [&](const char *want) { return i < l.size() && l[i] == want ? (i++, true) : false; };
	if (!literal(""))
		return fail("must begin with an empty line");
	while (i < l.size()) {
		ScriptBlock b;
		if (!next(kBegin))
			return fail("expected the Begin line");
		b.dev = m[1];
		auto sameDev = [&] { return m[1] == b.dev; };
		if (!next(kReset) || !sameDev())
			return fail("expected #reset of the device");
		if (!next(kDel) || !sameDev())
			return fail("expected the root qdisc removal");
		if (!reset) {
			if (!literal("") || !literal("#add root qdisc"))
				return fail("expected #add root qdisc");
			if (!next(kRoot) || !sameDev())
				return fail("expected the root qdisc");
			if (m[3].matched && !m[4].matched && !m[6].matched)
				return (i--, fail("a size table without overhead or linklayer"));
			b.handle = std::stoi(m[2]);
			std::string h = m[2];
			if (!literal("") || !literal("#add level 1 class"))
				return fail("expected #add level 1 class");
			if (!next(kLevel1) || !sameDev() || m[2] != h || m[3] != h || m[4] != m[5] ||
			    std::stoul(m[4]) > 4294967)
				return fail("expected the level-1 class");
			b.rate1 = std::stoul(m[4]);
			if (!literal("") || !literal("#add level 2 class"))
				return fail("expected #add level 2 class");
			int n = 0;
			unsigned long guaranteed = 0;
			std::vector<unsigned long> ceils;
			/* the default class reads as a level-2 class too: it ends them */
			auto defaultNext = [&] { return i < l.size() && std::regex_match(l[i], kDefault); };
			while (!defaultNext() && next(kLevel2)) {
				if (!sameDev() || m[2] != h || m[3] != h || std::stoi(m[4]) != ClassMinor(n) ||
				    std::stoi(m[7]) != n || std::stoul(m[5]) > 2147483647UL ||
				    std::stoul(m[6]) > 4294967)
					return (i--, fail("level-2 class out of numbering or range"));
				guaranteed += std::stoul(m[5]);
				ceils.push_back(std::stoul(m[6]));
				n++;
			}
			/* with a link rate: the default class gets what the guarantees leave, under the link */
			bool link = next(kDefault);
			if (link) {
				unsigned long rate = std::stoul(m[4]);
				if (!sameDev() || m[2] != h || m[3] != h || m[5] != std::to_string(b.rate1) ||
				    guaranteed > b.rate1 ||
				    rate != std::max(1UL, b.rate1 - guaranteed))
					return (i--, fail("default class out of numbering or the link's rates"));
				for (unsigned long c : ceils)
					if (c > b.rate1)
						return (i--, fail("a ceiling above the link rate"));
			}
			if (n == 0 && !link)
				return fail("an interface block without level-2 classes");
			if (!literal("") || !literal("#add leaf qdisc"))
				return fail("expected #add leaf qdisc");
			std::string kind;
			for (int k = 0; k < n; k++) {
				if (!next(kLeaf) || !sameDev() || m[2] != h || std::stoi(m[3]) != ClassMinor(k) ||
				    m[4] != std::to_string(1001 + k) || (k > 0 && m[5] != kind))
					return fail("expected the leaf of class " + std::to_string(k));
				kind = m[5];
			}
			if (link && (!next(kDefaultLeaf) || !sameDev() || m[2] != h || (n > 0 && m[3] != kind)))
				return fail("expected the leaf of the default class");
			if (!literal("") || !literal("#add filter"))
				return fail("expected #add filter");
			for (int k = 0; k < n; k++) {
				for (const char *proto : {"ip", "ipv6"}) {
					if (std::string(proto) == "ipv6" && !ipv6)
						continue;
					std::string mark = std::to_string(ClassMinor(k));
					if (!next(kFilter) || !sameDev() || m[2] != h || m[3] != proto ||
					    m[4] != mark || m[5] != h || m[6] != mark)
						return fail(std::string("expected the ") + proto +
							    " filter of class " + std::to_string(k));
					b.marks.insert(mark);
				}
			}
		}
		if (!next(kEnd) || !sameDev())
			return fail("expected the End line");
		if (!literal(""))
			return fail("expected a line feed after the End line");
		blocks.push_back(b);
	}
	if (blocks.empty())
		return fail("a script without any block");
	return blocks;
}

// Looks in the block of blockAdapter for the line that one of the canary's rules must become on
// dev; owner serves the message alone. The expected text stops before the mark value, which is
// left open. Unlike ParseMarkLine, this compares the characters exactly, blanks included.
void ExpectCanary(const System &s, const MangleFile &f, const std::string &fileName, int family,
		  const std::string &blockAdapter, const std::string &dev, const Canary &c,
		  const std::string &owner)
{
	char want[160];
	if (family == AF_INET)
		snprintf(want, sizeof want,
			 "-A POSTROUTING -o %s -p tcp --dport %d -d 198.18.0.%d -j MARK --set-xmark ",
			 dev.c_str(), c.port4, c.host);
	else
		snprintf(want, sizeof want,
			 "-A POSTROUTING -o %s -p udp --sport %d -s 2001:db8:ca::%d -j MARK --set-xmark ",
			 dev.c_str(), c.port6, c.host);
	// A block that is missing altogether leaves found false and is reported like a missing line.
	auto it = f.lines.find(blockAdapter);
	bool found = false;
	if (it != f.lines.end())
		for (const std::string &line : it->second)
			found = found || line.compare(0, strlen(want), want) == 0;
	EXPECT_TRUE(found) << fileName << ": the clean rule of " << owner << " is missing in the block of "
			   << blockAdapter << "; expected a line beginning\n" << want << "\n" << Describe(s);
}

} // namespace qova::test::hostile
