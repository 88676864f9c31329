/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Counters from tc and iptables-save output, and rates between two readings. */
#include "counters.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "json.h"

namespace cli {

// Turns the text printed by tc and iptables-save into counters, and two readings of a counter into
// rates, shares and display text. The tc parsers try JSON first and fall back to lines, which
// Tokens splits and SentLine interprets. A missing number counts as zero, whereas tc output of
// unknown shape gives nullopt, so an idle class differs from a failed reading. Nothing is kept
// between calls: the caller holds both readings and the time between them.
std::vector<std::string> Tokens(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	std::string t;
	while (in >> t)
		out.push_back(t);
	return out;
}

namespace {

// A missing member, another type or a negative number counts as 0.
uint64_t Count(const json::Value *v)
{
	return v && v->type == json::Value::kNumber && v->number > 0 ? static_cast<uint64_t>(v->number) : 0;
}

// Reading stops at the first non-digit, which the callers rely on: "2," gives 2 and "1500]" gives
// 1500.
uint64_t Count(const std::string &text)
{
	return strtoull(text.c_str(), nullptr, 10);
}

/* Statistics are members of the entry itself or of its "stats" object, as tc versions differ. */
const json::Value &StatsOf(const json::Value &entry)
{
	const json::Value *stats = entry.Get("stats");
	return stats && stats->type == json::Value::kObject ? *stats : entry;
}

/* " Sent B bytes P pkt (dropped D, overlimits O requeues R)" */
bool SentLine(const std::vector<std::string> &t, uint64_t *bytes, uint64_t *packets, uint64_t *drops,
	      uint64_t *overlimits)
{
	// "Sent 1500 bytes 10 pkt (dropped 2, overlimits 5 requeues 0)" gives 1500, 10, 2 and 5. On
	// other lines nothing is stored, so callers may pass every line of a block.
	if (t.size() < 5 || t[0] != "Sent" || t[2] != "bytes")
		return false;
	*bytes = Count(t[1]);
	*packets = Count(t[3]);
	for (size_t i = 0; i + 1 < t.size(); i++) {
		if (t[i] == "(dropped" && drops)
			*drops = Count(t[i + 1]);
		if (t[i] == "overlimits" && overlimits)
			*overlimits = Count(t[i + 1]);
	}
	return true;
}

bool Blank(const std::string &out)
{
	return out.find_first_not_of(" \t\n") == std::string::npos;
}

} // namespace

std::optional<std::map<std::string, ClassCounters>> ParseTcClasses(const std::string &out)
{
	std::map<std::string, ClassCounters> classes;
	if (auto doc = json::Parse(out)) {
		if (doc->type != json::Value::kArray)
			return std::nullopt;
		for (const json::Value &c : doc->items) {
			const json::Value *handle = c.Get("handle");
			if (c.type != json::Value::kObject || !handle || handle->type != json::Value::kString)
				continue;
			const json::Value &s = StatsOf(c);
			classes[handle->text] = ClassCounters{Count(s.Get("bytes")), Count(s.Get("packets")),
							      Count(s.Get("drops")), Count(s.Get("overlimits"))};
		}
		return classes;
	}
	std::istringstream in(out);
	std::string line, current;
	while (std::getline(in, line)) {
		std::vector<std::string> t = Tokens(line);
		if (t.empty())
			continue;
		if (t[0] == "class" && t.size() >= 3) {
			// In "class htb 1:10 parent 1:1" the third word is the class id; the lines up to the
			// next "class" belong to it.
			current = t[2];
			classes[current] = ClassCounters{};
		} else if (!current.empty()) {
			ClassCounters &c = classes[current];
			SentLine(t, &c.bytes, &c.packets, &c.drops, &c.overlimits);
		}
	}
	// Blank output means a device without classes and gives an empty map; text without a single
	// class line is not tc's listing.
	if (classes.empty() && !Blank(out))
		return std::nullopt;
	return classes;
}

std::optional<RootCounters> ParseTcRoot(const std::string &out, const std::string &handle)
{
	std::string want = handle + ":";
	if (auto doc = json::Parse(out)) {
		if (doc->type != json::Value::kArray)
			return std::nullopt;
		for (const json::Value &q : doc->items) {
			const json::Value *h = q.Get("handle");
			if (q.type != json::Value::kObject || !h || h->type != json::Value::kString || h->text != want)
				continue;
			const json::Value &s = StatsOf(q);
			const json::Value *opts = q.Get("options");
			RootCounters r{Count(s.Get("bytes")), Count(s.Get("packets")), 0};
			if (opts)
				r.direct_packets = Count(opts->Get("direct_packets_stat"));
			return r;
		}
		return std::nullopt;
	}
	std::istringstream in(out);
	std::string line;
	bool inside = false;
	std::optional<RootCounters> root;
	while (std::getline(in, line)) {
		std::vector<std::string> t = Tokens(line);
		if (t.empty())
			continue;
		if (t[0] == "qdisc") {
			// Set anew at each qdisc line, so the "Sent" line of a child qdisc is not taken for
			// the root's.
			inside = t.size() >= 3 && t[2] == want;
			if (inside) {
				root = RootCounters{};
				for (size_t i = 0; i + 1 < t.size(); i++)
					if (t[i] == "direct_packets_stat")
						root->direct_packets = Count(t[i + 1]);
			}
		} else if (inside) {
			SentLine(t, &root->bytes, &root->packets, nullptr, nullptr);
		}
	}
	return root;
}

std::map<MarkKey, MarkCounters> ParseSaveCounters(const std::string &out)
{
	std::map<MarkKey, MarkCounters> marks;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		/* "[packets:bytes] -A CHAIN ..." */
		if (line.empty() || line[0] != '[')
			continue;
		std::vector<std::string> t = Tokens(line);
		std::string dev, mark;
		bool is_mark = false;
		for (size_t i = 0; i + 1 < t.size(); i++) {
			if (t[i] == "-o")
				dev = t[i + 1];
			else if (t[i] == "-j" && t[i + 1] == "MARK")
				is_mark = true;
			else if (t[i] == "--set-xmark" || t[i] == "--set-mark")
				mark = t[i + 1];
			else if (t[i] == "-g" && t[i + 1].rfind("QOVATC-M_", 0) == 0) {
				/* a rule of ours in one line: the goto to the chain that sets its mark */
				is_mark = true;
				mark = t[i + 1].substr(9);
			}
		}
		/* the lines in a device's chains of ours leave out its "-o" */
		if (dev.empty() && t.size() > 2 && t[1] == "-A") {
			const std::string &chain = t[2];
			if (chain.rfind("QOVATC_", 0) == 0)
				dev = chain.substr(7);
			else if (chain.rfind("QOVATC-T_", 0) == 0 || chain.rfind("QOVATC-U_", 0) == 0)
				dev = chain.substr(9);
		}
		if (!is_mark || dev.empty() || mark.empty())
			continue;
		char *end = nullptr;
		long value = strtol(mark.c_str(), &end, 0); /* "0x65/0xffffffff" or "101" */
		if (end == mark.c_str())
			continue;
		size_t colon = t[0].find(':');
		if (colon == std::string::npos)
			continue;
		MarkCounters &m = marks[{dev, static_cast<int>(value)}];
		m.packets += Count(t[0].substr(1, colon - 1));
		m.bytes += Count(t[0].substr(colon + 1));
	}
	return marks;
}

std::optional<double> RateKBps(uint64_t before, uint64_t after, double seconds)
{
	// The counters are unsigned, so a smaller second reading would wrap to a huge difference. The
	// negated comparison also turns away a NaN time.
	if (!(seconds > 0) || after < before)
		return std::nullopt;
	// From 1000000 to 3500000 bytes in 2 seconds is 1250 kB/s.
	return static_cast<double>(after - before) / 1000.0 / seconds;
}

std::optional<double> CeilShare(double rate_kBps, uint32_t ceil_kBps)
{
	if (ceil_kBps == 0)
		return std::nullopt;
	return rate_kBps * 100.0 / ceil_kBps;
}

// The width must be at least 1, because the smallest visible share takes one cell. With width 10,
// 25 percent is 2.5 cells, rounded to 3, and 150 percent fills all 10.
std::string Bar(double pct, int width)
{
	double filled = std::min(std::max(pct, 0.0), 100.0) * width / 100.0;
	int n = static_cast<int>(std::lround(filled));
	/* a class that moves anything shows at least one mark */
	if (n == 0 && pct > 0)
		n = 1;
	std::string bar(1, '[');
	bar.append(static_cast<size_t>(n), '#').append(static_cast<size_t>(width - n), '.');
	return bar.append(1, ']');
}

// A measured rate of zero prints as "0.0 kB/s", which keeps it apart from no measurement.
std::string RateText(const std::optional<double> &kBps)
{
	if (!kBps)
		return "-";
	char buf[48];
	snprintf(buf, sizeof buf, "%.1f kB/s", *kBps);
	return buf;
}

} // namespace cli
