/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * check: a dry run of the dump that says, per rule, what it becomes or why
 * it gives nothing. The numbering, the verdicts and where the upload rules
 * land come from the library's traced dump and the rule model; the tool adds
 * its own warnings (bridge ports, unknown adapters, shadowed rules).
 * Steps: Gather (run), Decide (report), Print (text or JSON, one printer).
 */
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <unordered_map>

#include "cli.h"
#include "root.h"
#include "json.h"
#include "firewall_tc_rule_dump/internal.h"
#include "outputs.h"

namespace cli {

namespace {

/* --- what traffic a rule's lines catch, for the shadow warning ------- */

struct Match {
	bool every_port = false;
	bool source_ports = true;
	qova::AddrSpan addr;
	bool as_source = false;
	/* the port spans, in the adapter's arena of them, once asked for */
	bool ready = false;
	uint32_t tcp_at = 0, tcp_n = 0, udp_at = 0, udp_n = 0;
};

/* Spans from at on sorted and joined where they touch, so containment is one look each. */
void Merge(std::vector<qova::PortSpan> &spans, size_t at)
{
	std::sort(spans.begin() + static_cast<long>(at), spans.end(),
		  [](const qova::PortSpan &x, const qova::PortSpan &y) { return x.lo < y.lo; });
	size_t kept = at;
	for (size_t i = at; i < spans.size(); i++) {
		qova::PortSpan s = spans[i];
		if (kept > at && s.lo <= spans[kept - 1].hi + 1)
			spans[kept - 1].hi = std::max(spans[kept - 1].hi, s.hi);
		else
			spans[kept++] = s;
	}
	spans.resize(kept);
}

/* The port spans of each service, looked up once per check rather than once per rule. */
class ServiceSpans {
public:
	struct Spans {
		bool usable = false;
		int protocol = 0;
		std::vector<qova::PortSpan> spans;
	};
	explicit ServiceSpans(const Catalogue &cat) : cat_(cat) {}
	const Spans &Of(const std::string &name)
	{
		if (auto it = cache_.find(name); it != cache_.end())
			return it->second;
		Spans s;
		qova::ServiceView v = cat_.Find(name);
		s.usable = v.known && v.usable;
		s.protocol = v.protocol;
		for (const std::string &item : v.ports)
			s.spans.push_back(qova::PortItemSpan(item));
		return cache_.emplace(name, std::move(s)).first->second;
	}

private:
	const Catalogue &cat_;
	std::unordered_map<std::string, Spans> cache_;
};

bool Within(std::span<const qova::PortSpan> inner, std::span<const qova::PortSpan> merged)
{
	for (const qova::PortSpan &s : inner) {
		bool in = false;
		for (const qova::PortSpan &o : merged)
			in = in || (o.lo <= s.lo && s.hi <= o.hi);
		if (!in)
			return false;
	}
	return true;
}

/* A rule's port text as the model parses it: its kind, its side and its list (a view of the text). */
struct PortHead {
	qova::PortKind kind = qova::kPortAll;
	bool sport = true;
	std::string_view list;
};

PortHead PortHeadOf(const qova::PortText &p, const std::string &ports)
{
	PortHead h;
	h.kind = p.kind;
	h.sport = p.sport;
	/* the list as it stands in the ports, after "SELF:" or "SYS:" */
	size_t at = p.kind == qova::kPortSelf ? 5 : 4;
	if (p.kind != qova::kPortAll && !p.list.empty())
		h.list = std::string_view(ports).substr(at, p.list.size());
	return h;
}

/*
 * What the lines of an adapter's enabled rules catch: the source and the
 * kind of port match of each at once, its ports only when a comparison
 * needs them (most rules are settled by an earlier one that takes every port).
 */
class Matches {
public:
	Matches(const std::vector<const qova::RuleTrace *> &traced, const std::vector<qova::AddrSpan> &sources,
		const std::vector<PortHead> &heads, ServiceSpans &services)
		: traced_(traced), heads_(heads), services_(services)
	{
		matches_.reserve(traced.size());
		for (size_t k = 0; k < traced.size(); k++) {
			Match m;
			m.every_port = heads[k].kind == qova::kPortAll;
			/* services always match their own ports */
			m.source_ports = heads[k].kind == qova::kPortSelf ? heads[k].sport : true;
			m.addr = sources[k];
			m.as_source = traced[k]->ip_direction != 0;
			matches_.push_back(m);
		}
	}
	const Match &operator[](size_t k) const { return matches_[k]; }
	std::span<const qova::PortSpan> Tcp(const Match &m) const { return {arena_.data() + m.tcp_at, m.tcp_n}; }
	std::span<const qova::PortSpan> Udp(const Match &m) const { return {arena_.data() + m.udp_at, m.udp_n}; }

	/* Rule k's port spans worked out (once). */
	const Match &Ready(size_t k)
	{
		Match &m = matches_[k];
		if (m.ready)
			return m;
		m.ready = true;
		const qova::RuleTrace &r = *traced_[k];
		auto [kind, sport, list] = heads_[k];
		udp_.clear();
		auto add = [&](int protocol, const qova::PortSpan &span) {
			if (protocol & 1)
				arena_.push_back(span);
			if (protocol & 2)
				udp_.push_back(span);
		};
		size_t tcp_at = arena_.size();
		if (kind == qova::kPortSelf) {
			qova::ListEach(list, [&](std::string_view item) { add(r.protocol, qova::PortItemSpan(item)); });
		} else if (kind == qova::kPortSys) {
			qova::ListEach(list, [&](std::string_view name) {
				const ServiceSpans::Spans &s = services_.Of(std::string(name));
				if (!s.usable)
					return;
				for (const qova::PortSpan &span : s.spans)
					add(s.protocol, span);
			});
		}
		Merge(arena_, tcp_at);
		size_t udp_at = arena_.size();
		arena_.insert(arena_.end(), udp_.begin(), udp_.end());
		Merge(arena_, udp_at);
		m.tcp_at = static_cast<uint32_t>(tcp_at);
		m.tcp_n = static_cast<uint32_t>(udp_at - tcp_at);
		m.udp_at = static_cast<uint32_t>(udp_at);
		m.udp_n = static_cast<uint32_t>(arena_.size() - udp_at);
		return m;
	}

	/*
	 * Whether every packet that b's lines mark was already taken by a's lines
	 * (both ready when they name ports). Where "all" stands for the LAN
	 * subnet it covers nothing but another "all".
	 */
	bool Covers(const Match &a, const Match &b, bool lan_limited) const
	{
		bool a_all = a.addr.family == qova::AddrFamily::kAny;
		bool b_all = b.addr.family == qova::AddrFamily::kAny;
		if (a_all) {
			if (lan_limited && !b_all)
				return false;
		} else if (b_all || a.addr.family != b.addr.family || a.as_source != b.as_source ||
			   a.addr.lo > b.addr.lo || b.addr.hi > a.addr.hi) {
			return false;
		}
		if (a.every_port)
			return true;
		if (b.every_port || a.source_ports != b.source_ports)
			return false;
		if (b.tcp_n == 0 && b.udp_n == 0)
			return false;
		return Within(Tcp(b), Tcp(a)) && Within(Udp(b), Udp(a));
	}

private:
	const std::vector<const qova::RuleTrace *> &traced_;
	const std::vector<PortHead> &heads_;
	ServiceSpans &services_;
	std::vector<Match> matches_;
	std::vector<qova::PortSpan> arena_, udp_;
};

/* --- the report -------------------------------------------------------- */

enum class State { kOk, kRefused, kNever, kDisabled, kNotCompiled };

// These words go into the JSON records, and RuleText compares against them, so a changed word must
// be changed there too. The switch has no default, which lets a compiler warn about a state left
// out.
const char *StateName(State s)
{
	switch (s) {
	case State::kOk:
		return "ok";
	case State::kRefused:
		return "refused";
	case State::kNever:
		return "never-matches";
	case State::kDisabled:
		return "disabled";
	case State::kNotCompiled:
		return "not-compiled";
	}
	return "";
}

struct RuleLine {
	std::string origin; /* "" for the adapter's own rules, else "upload" */
	int32_t id = 0;
	State state = State::kOk;
	bool has_class = false;
	std::string classid;
	int32_t max = 0;   /* the rule's maximum: 0 is a share of what is left */
	uint32_t ceil = 0; /* the class's ceiling: the maximum, or the share */
	long long mark = 0;
	int lines4 = 0, lines6 = 0;
	std::string why;  /* refused, in words */
	/* never matching: the earlier rule that takes its traffic */
	std::string cover_origin;
	int32_t cover_id = 0;
	/* for ok rules: why a table gets no lines (one of NoteText's, or none) */
	enum class Note : uint8_t { kNone, kNoIpv4, kNoIpv6, kAllIsIpv4 } note = Note::kNone;
};

struct Warning {
	std::string text;
	int32_t rule = 0; /* 0: the adapter as a whole */
};

struct AdapterReport {
	std::string adapter;
	bool readable = true;
	std::string note; /* how the adapter was compiled, when not plainly */
	std::vector<Finding> findings;
	std::vector<RuleLine> rules;
	std::vector<Warning> warnings;
	/* its link ([ADAPTER] section): what it does, or why it is refused */
	std::vector<std::pair<std::string, std::string>> link; /* key, text of the JSON record */
	std::string link_text;
	std::string link_refusal;
	std::string hint;
};

struct Report {
	std::string dir;
	size_t adapters = 0;
	std::vector<std::string> messages;
	int result = 0;
	int refused = 0, warnings = 0;
};

/* --- Gather ------------------------------------------------------------ */

struct CheckRun {
	DumpRun dump;
};

/* The dump's decisions, in memory: a dry run writes no file */
CheckRun Gather(const Options &o, const std::string &dir)
{
	CheckRun run;
	run.dump = PlanDump(o, dir, true);
	return run;
}

/* --- Decide ------------------------------------------------------------ */

/*
 * The device of the kernel's default route: the WAN side, which the platform
 * does not name. Only on the real system; a root of its own is another one.
 */
std::string DefaultRouteDevice()
{
	if (!qova::RootDir().empty())
		return "";
	std::ifstream in("/proc/net/route");
	std::string line;
	std::getline(in, line);
	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string dev, dest, gateway, mask;
		unsigned flags = 0, refs = 0, use = 0, metric = 0;
		if ((f >> dev >> dest >> gateway >> std::hex >> flags >> std::dec >> refs >> use >> metric >>
		     mask) &&
		    dest == "00000000" && mask == "00000000" && (flags & 1u))
			return dev;
	}
	return "";
}

const qova::EntryTrace *EntryOf(const qova::DumpTrace &t, const std::string &name)
{
	for (const qova::EntryTrace &e : t.entries)
		if (e.name == name)
			return &e;
	return nullptr;
}

void WhoTo(const std::string &origin, int32_t id, std::string *out)
{
	if (!origin.empty())
		out->append(origin).push_back(' ');
	out->append("rule ");
	char buf[16];
	auto r = std::to_chars(buf, buf + sizeof buf, id);
	out->append(buf, static_cast<size_t>(r.ptr - buf));
}

std::string Who(const RuleLine &r)
{
	std::string out;
	WhoTo(r.origin, r.id, &out);
	return out;
}

/* Why a rule gives nothing, in words: refused, or never matching. */
void WhyTo(const RuleLine &r, std::string *out)
{
	if (r.state != State::kNever) {
		out->append(r.why);
		return;
	}
	WhoTo(r.cover_origin, r.cover_id, out);
	out->append(" before it already catches all its traffic");
}

const std::string &NoteText(RuleLine::Note n)
{
	static const std::string texts[] = {
		"", "no IPv4 lines (IPv6 source)", "no IPv6 lines (IPv4 source)",
		"no IPv6 lines (\"all\" is the IPv4 subnet of " + std::string(qova::kLanInterface) + " here)"};
	return texts[static_cast<int>(n)];
}

/* A rule the dump compiled onto an entry. */
RuleLine FromTrace(const qova::RuleTrace &t, const std::string &adapter, bool ipv6,
		   const qova::AddrSpan &span)
{
	RuleLine r;
	r.origin = t.adapter == adapter ? "" : t.adapter;
	r.id = t.id;
	if (!t.enabled) {
		r.state = State::kDisabled;
		return r;
	}
	r.has_class = true;
	r.classid = t.numbers.classid();
	r.max = t.maxrate;
	r.ceil = t.ceil;
	r.mark = t.numbers.mark;
	r.lines4 = t.pairs4;
	r.lines6 = t.pairs6;
	if (!t.verdict.ok() || t.pairs4 + t.pairs6 == 0) {
		r.state = State::kRefused;
		r.why = t.verdict.ok() ? "writes no line" : ReasonText(t.verdict);
		return r;
	}
	/* a source has one family, so at most one of them */
	if (t.pairs4 == 0 && span.family == qova::AddrFamily::kIPv6)
		r.note = RuleLine::Note::kNoIpv4;
	if (t.pairs6 == 0 && span.family == qova::AddrFamily::kIPv4)
		r.note = RuleLine::Note::kNoIpv6;
	if (t.pairs6 == 0 && span.family == qova::AddrFamily::kAny && ipv6)
		r.note = RuleLine::Note::kAllIsIpv4;
	return r;
}

/* A rule of an adapter the dump did not compile: the model's verdict alone. */
RuleLine FromModel(const Rule &rule, const Catalogue &cat, const std::string &refusal)
{
	RuleLine r;
	r.id = rule.id;
	if (rule.enabled != 1) {
		r.state = State::kDisabled;
		return r;
	}
	qova::Verdict v = RuleLines(rule, cat);
	// The adapter's refusal goes first, as it holds for each of its rules whatever the rule itself
	// says.
	if (!refusal.empty()) {
		r.state = State::kRefused;
		r.why = refusal;
	} else if (!v.ok()) {
		r.state = State::kRefused;
		r.why = ReasonText(v);
	} else {
		r.state = State::kNotCompiled;
	}
	return r;
}

/*
 * The earlier rules that still mark traffic, filed by what Covers asks
 * first: the source's family and direction (or "all") and whether every
 * port or which side's ports; rules with ports also by each single port
 * they name, apart from those with a range. A rule is compared only with the
 * earlier rules that can cover it, and the first of them that does is the
 * one a walk over all earlier rules meets first.
 */
class CoverIndex {
public:
	CoverIndex(Matches &matches, bool lan_limited) : matches_(matches), lan_limited_(lan_limited) {}

	/* The first earlier rule that catches all of rule j's traffic, or -1. */
	long FirstCovering(size_t j)
	{
		const Match &b = matches_[j];
		bool b_all = b.addr.family == qova::AddrFamily::kAny;
		long best = -1;
		auto scan = [&](const std::vector<size_t> &list) {
			for (size_t i : list) {
				if (best >= 0 && i >= static_cast<size_t>(best))
					return;
				if (matches_.Covers(matches_[i], b, lan_limited_)) {
					best = static_cast<long>(i);
					return;
				}
			}
		};
		/* b's ports only when a rule before the best so far may cover them */
		auto ports = [&](const Bucket &bucket) {
			if (b.every_port || bucket.first == kNone ||
			    (best >= 0 && bucket.first >= static_cast<size_t>(best)))
				return;
			matches_.Ready(j);
			if (b.tcp_n == 0 && b.udp_n == 0)
				return;
			int proto = b.tcp_n == 0 ? 1 : 0;
			const qova::PortSpan &first = proto == 0 ? matches_.Tcp(b).front() : matches_.Udp(b).front();
			/* a rule that covers b holds b's first port in a span of its own */
			if (first.lo == first.hi)
				if (auto it = bucket.single[proto].find(first.lo); it != bucket.single[proto].end())
					scan(it->second);
			scan(bucket.ranged[proto]);
		};
		int side = b.source_ports ? 1 : 2;
		if (!lan_limited_ || b_all) {
			scan(buckets_[Key(0, 0)].rules);
			ports(buckets_[Key(0, side)]);
		}
		if (!b_all) {
			int addr = AddrClass(b);
			scan(buckets_[Key(addr, 0)].rules);
			ports(buckets_[Key(addr, side)]);
		}
		return best;
	}

	void Add(size_t i)
	{
		const Match &a = matches_[i];
		int side = a.every_port ? 0 : a.source_ports ? 1 : 2;
		Bucket &bucket = buckets_[Key(AddrClass(a), side)];
		if (bucket.first == kNone)
			bucket.first = i;
		if (side == 0) {
			bucket.rules.push_back(i);
			return;
		}
		matches_.Ready(i);
		const std::span<const qova::PortSpan> spans[] = {matches_.Tcp(a), matches_.Udp(a)};
		for (int proto = 0; proto < 2; proto++) {
			bool ranged = false;
			for (const qova::PortSpan &s : spans[proto]) {
				if (s.lo != s.hi)
					ranged = true;
				else
					bucket.single[proto][s.lo].push_back(i);
			}
			if (ranged)
				bucket.ranged[proto].push_back(i);
		}
	}

private:
	static constexpr size_t kNone = static_cast<size_t>(-1);
	struct Bucket {
		size_t first = kNone;      /* the earliest rule filed here */
		std::vector<size_t> rules; /* every port: all of them */
		std::unordered_map<long, std::vector<size_t>> single[2]; /* TCP, UDP */
		std::vector<size_t> ranged[2];
	};
	static int AddrClass(const Match &m)
	{
		if (m.addr.family == qova::AddrFamily::kAny)
			return 0;
		return 1 + (m.addr.family == qova::AddrFamily::kIPv6 ? 2 : 0) + (m.as_source ? 1 : 0);
	}
	static int Key(int addr, int side) { return addr * 3 + side; }

	Matches &matches_;
	bool lan_limited_;
	Bucket buckets_[15];
};

void ShadowsMark(std::vector<RuleLine> &lines, const std::vector<const qova::RuleTrace *> &traced,
		 const std::vector<qova::AddrSpan> &sources, const std::vector<PortHead> &heads,
		 ServiceSpans &services, bool lan_limited)
{
	/* a packet keeps the first mark it meets */
	Matches matches(traced, sources, heads, services);
	CoverIndex index(matches, lan_limited);
	for (size_t j = 0; j < traced.size(); j++) {
		RuleLine &later = lines[j];
		if (later.state != State::kOk)
			continue;
		if (long i = index.FirstCovering(j); i >= 0) {
			later.state = State::kNever;
			later.cover_origin = lines[static_cast<size_t>(i)].origin;
			later.cover_id = lines[static_cast<size_t>(i)].id;
			continue;
		}
		index.Add(j);
	}
}

/* Why the script cannot give a rule the guarantee it asks for, or "". */
std::string GuaranteeProblem(int32_t minrate, int32_t maxrate)
{
	uint32_t min = static_cast<uint32_t>(minrate);
	uint32_t max = static_cast<uint32_t>(maxrate);
	char buf[160];
	if (minrate > 0 && min > qova::kTcValueMax)
		snprintf(buf, sizeof buf, "guarantees %ukbps, above the limit of %ukbps", min, qova::kTcValueMax);
	else if (minrate > 0 && max != 0 && min > max)
		snprintf(buf, sizeof buf, "guarantees %ukbps, above its own maximum of %ukbps", min, max);
	else
		return "";
	return buf;
}

void BridgeWarning(AdapterReport &a, const std::string &device)
{
	if (std::string bridge = BridgeOf(device); !bridge.empty())
		a.warnings.push_back({device + " is a port of the bridge " + bridge +
				      ": its -o " + device + " mark rules do not see the traffic bridged "
				      "through it; put these rules on the adapter " + bridge +
				      " (the ports of a bridge with rules of its own then get no tree "
				      "of their own)", 0});
}

/* The warnings of an enabled rule of the adapter's own. */
void RuleWarning(std::vector<Warning> &warnings, int32_t id, const qova::PortText &p, int32_t minrate,
		 int32_t maxrate)
{
	if (p.reason == qova::Reason::kNone && p.kind == qova::kPortSys && !p.sport)
		warnings.push_back({"names services with ':" + p.direction + "', which is ignored: "
				    "services always match their own (source) ports", id});
	if (std::string why = GuaranteeProblem(minrate, maxrate); !why.empty())
		warnings.push_back({why, id});
}

void RuleWarnings(std::vector<Warning> &warnings, const std::vector<Rule> &rules)
{
	for (const Rule &r : rules)
		if (r.enabled == 1)
			RuleWarning(warnings, r.id, qova::PortTextParse(r.ports), r.minrate, r.maxrate);
}

std::string RuleName(const qova::RuleTrace &t)
{
	return t.adapter + " " + std::to_string(t.id);
}

/*
 * What the link of a compiled entry does: the rate the tree is capped at,
 * the guarantees against it, the ceilings it lowers and the default class.
 */
void LinkOf(AdapterReport &a, const qova::EntryTrace &e)
{
	const qova::LinkSettings &s = e.link;
	if (!s.any())
		return;
	std::string text = "link:";
	std::string leaf = qova::LeafName(s.leaf);
	a.link = {{"adapter", a.adapter}, {"device", e.device}, {"leaf", leaf}};
	if (s.rate > 0) {
		std::string guaranteed, lowered;
		for (const qova::RuleTrace &t : e.rules) {
			if (!t.enabled)
				continue;
			uint32_t min = qova::GuaranteeOf(static_cast<uint32_t>(t.minrate));
			guaranteed += (guaranteed.empty() ? "" : ", ") + RuleName(t) + " " + std::to_string(min);
			uint32_t max = static_cast<uint32_t>(t.maxrate);
			if (max == 0 || max > s.rate)
				lowered += (lowered.empty() ? "" : ", ") + RuleName(t) + " (" +
					   (max == 0 ? std::string("shared") : std::to_string(max)) + ")";
		}
		uint64_t sum = e.link_split.guaranteed;
		bool over = e.link_over;
		text += " " + std::to_string(s.rate) + " kB/s on " + e.device + "; guarantees " +
			std::to_string(sum) + " kB/s of it" +
			(guaranteed.empty() ? "" : " (" + guaranteed + ")");
		if (over)
			text += ", more than the link: the dump refuses it";
		else
			text += "; the default class " + e.device + " " + std::to_string(e.index + 11) + ":" +
				std::to_string(qova::kDefaultClassMinor) + " gets " +
				std::to_string(e.link_split.default_rate) +
				" kB/s for the traffic no rule catches";
		if (!lowered.empty())
			text += "; ceilings lowered to the link: " + lowered;
		a.link.push_back({"link_rate_kBps", std::to_string(s.rate)});
		a.link.push_back({"guaranteed_kBps", std::to_string(sum)});
		a.link.push_back({"default_kBps", over ? "" : std::to_string(e.link_split.default_rate)});
		a.link.push_back({"lowered", lowered});
	}
	text += std::string(s.rate > 0 ? "; " : " ") + "leaf " + leaf;
	if (s.overhead >= 0) {
		text += ", overhead " + std::to_string(s.overhead) + " bytes";
		a.link.push_back({"overhead", std::to_string(s.overhead)});
	}
	if (s.linklayer != qova::Linklayer::kNone) {
		text += ", linklayer " + std::string(qova::LinklayerName(s.linklayer));
		a.link.push_back({"linklayer", qova::LinklayerName(s.linklayer)});
	}
	a.link_text = text;
}

/* A rule as the reader gave it, from the dump's trace of it. */
Rule RuleOf(const qova::RuleTrace &t)
{
	Rule r;
	r.id = t.id;
	r.enabled = t.enabled ? 1 : 0;
	r.ports = t.ports;
	r.source = t.source;
	r.protocol = t.protocol;
	r.minrate = t.minrate;
	r.maxrate = t.maxrate;
	r.ip_direction = t.ip_direction;
	return r;
}

/* The rules the dump read from the adapter's own file, as the reader gave them. */
std::vector<Rule> OwnRules(const qova::EntryTrace &e, const std::string &adapter)
{
	std::vector<Rule> out;
	out.reserve(e.rules.size());
	for (const qova::RuleTrace &t : e.rules)
		if (t.adapter == adapter)
			out.push_back(RuleOf(t));
	return out;
}

/* What the rules of a compiled entry give, from its trace alone. */
struct EntryRules {
	int index = -1;              /* of the entry in the interface list */
	std::vector<RuleLine> lines; /* in file order, with the rules that never match */
	size_t classes = 0;          /* its enabled rules, the upload rules with them */
	std::vector<Warning> warnings; /* of the adapter's own rules */
	bool findings = false;       /* its file has some: own holds its rules for them */
	std::vector<Rule> own;
};

/* Whether the entry's rules are worked out from its trace (the file the dump just read). */
bool FromItsTrace(const qova::EntryTrace &e, const std::string &adapter)
{
	return adapter != qova::kUploadAdapter && e.compiled && e.status >= 0 && e.keep_rules;
}

EntryRules WorkOut(const qova::EntryTrace &e, const std::string &dir, bool ipv6, ServiceSpans &services)
{
	EntryRules out;
	out.index = e.index;
	const std::string &adapter = e.name;
	/* the writer's records of the adapter's own rules, their texts where the trace holds them */
	std::vector<QOVA_FW_RULES> records;
	std::vector<RuleLine> lines;
	std::vector<const qova::RuleTrace *> traced;
	std::vector<qova::AddrSpan> sources;
	std::vector<PortHead> heads;
	records.reserve(e.rules.size());
	for (const qova::RuleTrace &t : e.rules) {
		if (t.enabled) {
			qova::PortText p = qova::PortTextParse(t.ports);
			if (t.adapter == adapter)
				RuleWarning(out.warnings, t.id, p, t.minrate, t.maxrate);
			traced.push_back(&t);
			sources.push_back(qova::SourceSpan(t.source));
			heads.push_back(PortHeadOf(p, t.ports));
			lines.push_back(FromTrace(t, adapter, ipv6, sources.back()));
		}
		if (t.adapter != adapter)
			continue;
		QOVA_FW_RULES rec{};
		rec.id = t.id;
		rec.enabled = t.enabled ? 1 : 0;
		size_t n = strnlen(t.source.c_str(), sizeof rec.source - 1);
		memcpy(rec.source, t.source.c_str(), n);
		rec.ports = const_cast<char *>(t.ports.c_str());
		rec.protocol = t.protocol;
		rec.minrate = t.minrate;
		rec.maxrate = t.maxrate;
		rec.ip_direction = t.ip_direction;
		records.push_back(rec);
	}
	out.findings = RuleFileHasFindings(dir, adapter, records);
	if (out.findings)
		out.own = OwnRules(e, adapter);
	ShadowsMark(lines, traced, sources, heads, services, e.membership != 0);
	out.classes = traced.size();
	/* disabled rules make no class: shown in file order among the others */
	out.lines.reserve(e.rules.size());
	size_t next = 0;
	for (const qova::RuleTrace &t : e.rules) {
		if (!t.enabled) {
			out.lines.push_back(FromTrace(t, adapter, ipv6, {}));
			continue;
		}
		out.lines.push_back(std::move(lines[next++]));
	}
	return out;
}

AdapterReport DecideAdapter(const std::string &adapter, const std::string &dir,
			    const qova::DumpTrace &trace, const Catalogue &cat, ServiceSpans &services,
			    std::map<std::string, EntryRules> &early)
{
	AdapterReport a;
	a.adapter = adapter;
	const qova::EntryTrace *compiled = EntryOf(trace, adapter);
	AdapterRules rules;
	EntryRules worked;
	bool traced = trace.rules && compiled && FromItsTrace(*compiled, adapter);
	if (traced) {
		/* the dump read the file a moment ago: its rules, not a second read */
		auto it = early.find(adapter);
		if (it != early.end() && it->second.index == compiled->index)
			worked = std::move(it->second);
		else
			worked = WorkOut(*compiled, dir, trace.ipv6, services);
		rules.ok = true;
		if (worked.findings)
			rules.findings = RuleFileFindings(dir, adapter, worked.own, cat);
	} else {
		rules = LoadRules(dir, adapter, cat);
	}
	if (!rules.ok) {
		a.readable = false;
		return a;
	}
	a.findings = rules.findings;
	if (adapter == qova::kUploadAdapter && trace.router) {
		std::string where;
		for (const qova::EntryTrace &e : trace.entries)
			if (e.upload)
				where += (where.empty() ? "" : ", ") + e.name;
		a.note = "compiled after the own rules of each interface that lists \"upload rule\" "
			 "(router topology): " + (where.empty() ? std::string("none here") : where);
		bool enabled = false;
		for (const Rule &r : rules.rules) {
			enabled = enabled || r.enabled == 1;
			if (RuleLine l = FromModel(r, cat, ""); l.state == State::kRefused)
				a.rules.push_back(l);
		}
		if (where.empty() && enabled)
			a.warnings.push_back({"the upload rules land on no interface here: none of the "
					      "shaped interfaces is one the platform lists for them", 0});
		qova::LinkRead link = qova::LinkSettingsRead(dir.c_str(), adapter.c_str());
		if (link.settings.any() || !link.verdict.ok())
			a.link_refusal = ReasonText({qova::Reason::kLinkUpload, ""});
		return a;
	}
	if (adapter == qova::kUploadAdapter) {
		qova::LinkRead link = qova::LinkSettingsRead(dir.c_str(), adapter.c_str());
		if (link.settings.any() || !link.verdict.ok())
			a.link_refusal = ReasonText({qova::Reason::kLinkUpload, ""});
	}
	const qova::EntryTrace *e = EntryOf(trace, adapter);
	bool known = false;
	std::string refusal = AdapterRefusal(adapter, &known);
	std::string device = e && !e->device.empty() ? e->device : adapter;
	BridgeWarning(a, device);
	if (traced)
		a.warnings.insert(a.warnings.end(), worked.warnings.begin(), worked.warnings.end());
	else
		RuleWarnings(a.warnings, rules.rules);
	if (e && !e->link_verdict.ok())
		a.link_refusal = ReasonText(e->link_verdict) + " (the [ADAPTER] section of " +
				 e->link_file + "); the dump refuses the whole configuration";
	if (e && e->compiled && e->link_verdict.ok())
		LinkOf(a, *e);
	/* the uplink is where queues build when nothing caps it below the modem's rate */
	static const std::string wan = DefaultRouteDevice();
	if (e && e->compiled && trace.router && adapter == qova::kPppoeAdapter && e->link.rate == 0)
		a.hint = "pppoe is the uplink (" + e->device + ") and has no link rate: without one "
			 "the queue builds in the modem and no guarantee holds against other traffic "
			 "(qovatc link pppoe --rate RATE, a little under the modem's rate)";
	else if (e && e->compiled && trace.router && adapter != qova::kUploadAdapter &&
		 !wan.empty() && e->device == wan && e->link.rate == 0) {
		a.hint = adapter;
		a.hint += " is the uplink (" + wan + " holds the default route) and has no link rate: "
			  "without one the queue builds in the modem and no guarantee holds against "
			  "other traffic (qovatc link " + adapter + " --rate RATE, a little under the "
			  "modem's rate)";
	}
	if (!e || !e->compiled || e->status < 0) {
		if (e && e->status < 0)
			a.note = "not compiled: the dump fails (below)";
		else if (e && e->skipped.reason != qova::Reason::kNone)
			a.note = "not compiled: " + ReasonText(e->skipped);
		else if (!refusal.empty())
			a.note = "not compiled: " + refusal;
		else
			a.warnings.insert(a.warnings.begin(),
					  {adapter + " is not an interface of this system: its rules are never compiled", 0});
		bool never = e && (e->skipped.reason == qova::Reason::kDeviceLong ||
				   e->skipped.reason == qova::Reason::kDeviceChars ||
				   e->skipped.reason == qova::Reason::kDevicePpp ||
				   e->skipped.reason == qova::Reason::kDeviceBridgePort);
		std::string why = !refusal.empty() ? refusal : never ? ReasonText(e->skipped) : "";
		for (const Rule &r : rules.rules)
			a.rules.push_back(FromModel(r, cat, why));
		if (e && e->status < 0)
			if (std::string rates = RateProblem(*e); !rates.empty())
				a.warnings.push_back({rates, 0});
		return a;
	}
	if (!traced)
		worked = WorkOut(*e, dir, trace.ipv6, services);
	/* the dump refuses more classes than tc's leaf handles read back; warn as it nears */
	constexpr size_t kClassWarnFrom = qova::kMaxClasses - qova::kMaxClasses / 10;
	if (worked.classes >= kClassWarnFrom)
		a.warnings.push_back({std::to_string(worked.classes) + " classes on " + device +
					      (e->upload ? " (with the upload rules)" : "") +
					      "; the dump refuses more than " + std::to_string(qova::kMaxClasses) +
					      " on one interface",
				      0});
	a.rules = std::move(worked.lines);
	return a;
}

/* Every adapter decided in turn and handed to each as it is complete; the totals in the report. */
/*
 * The dump's decisions, each compiled entry's rules worked out as soon as it
 * is planned and its rules then let go: memory holds the rules of one
 * interface at a time, as in the dump itself.
 */
CheckRun GatherWorked(const Options &o, const std::string &dir, ServiceSpans &services,
		      std::map<std::string, EntryRules> &early)
{
	constexpr bool kIpv6 = true;
	CheckRun run;
	run.dump = PlanDumpEach(o, dir, kIpv6, [&](qova::EntryPlan &p) {
		qova::EntryTrace &e = p.decision;
		if (!FromItsTrace(e, e.name) || early.count(e.name))
			return;
		early.emplace(e.name, WorkOut(e, dir, kIpv6, services));
		/* what the report still reads of them: the link's guarantees */
		if (!e.link.any())
			std::vector<qova::RuleTrace>().swap(e.rules);
	});
	return run;
}

template <class Each>
Report Decide(const CheckRun &run, const std::string &dir, const Options &o, const Catalogue &cat,
	      ServiceSpans &services, std::map<std::string, EntryRules> &early, Each each)
{
	Report rep;
	rep.dir = dir;
	rep.result = run.dump.result;
	if (!o.verbose)
		rep.messages = run.dump.messages;
	for (const std::string &adapter : AdaptersIn(dir)) {
		AdapterReport a = DecideAdapter(adapter, dir, run.dump.trace, cat, services, early);
		if (!a.readable)
			rep.refused++;
		for (const Finding &f : a.findings)
			(f.drops ? rep.refused : rep.warnings)++;
		for (const RuleLine &r : a.rules)
			if (r.state == State::kRefused || r.state == State::kNever)
				rep.refused++;
		if (!a.link_refusal.empty())
			rep.refused++;
		rep.warnings += static_cast<int>(a.warnings.size());
		rep.adapters++;
		each(a);
	}
	return rep;
}

/* --- Print ------------------------------------------------------------- */

Record RuleRecord(const AdapterReport &a, const RuleLine &l)
{
	Record r;
	r.Str("adapter", a.adapter).Num("id", l.id).Str("origin", l.origin.empty() ? a.adapter : l.origin);
	r.Str("state", StateName(l.state));
	if (l.has_class)
		r.Str("class", l.classid)
			.Num("max_kBps", l.max)
			.Num("ceil_kBps", l.ceil)
			.Num("mark", static_cast<double>(l.mark))
			.Num("ipv4_lines", l.lines4 * 2)
			.Num("ipv6_lines", l.lines6 * 2);
	if (std::string why; WhyTo(l, &why), !why.empty())
		r.Str("reason", why);
	if (l.note != RuleLine::Note::kNone)
		r.Str("note", NoteText(l.note));
	return r;
}

/* A whole number as its record gives it, appended. */
void NumberTo(double value, std::string *out)
{
	json::Number(value, out);
}

void LinesTo(int pairs, std::string *out)
{
	NumberTo(pairs * 2, out);
	out->append(pairs * 2 == 1 ? " line" : " lines");
}

/* The rule's line for people: the fields of its record, in words. */
std::string RuleText(const RuleLine &l)
{
	std::string out;
	out.reserve(192);
	out.append("  ");
	WhoTo(l.origin, l.id, &out);
	if (l.state == State::kDisabled)
		return out.append(": ignored: disabled");
	if (l.state == State::kNotCompiled)
		return out.append(": not compiled");
	auto where = [&] {
		out.append("class ");
		if (l.has_class) {
			out.append(l.classid).append(" (ceil ");
			NumberTo(l.ceil, &out);
			out.append(" kB/s), mark ");
			NumberTo(static_cast<double>(l.mark), &out);
		} else {
			out.append(" (ceil  kB/s), mark ");
		}
	};
	if (l.state == State::kRefused) {
		out.append(": refused: ");
		WhyTo(l, &out);
		if (l.has_class) {
			out.append("; ");
			where();
			out.append(" made, no lines");
		}
		return out;
	}
	if (l.state == State::kNever) {
		out.append(": can never match: ");
		WhyTo(l, &out);
		out.append("; ");
	} else {
		out.append(": ");
	}
	where();
	out.append(", ");
	if (l.lines4 == 0 && l.note == RuleLine::Note::kNoIpv4) {
		out.append(NoteText(l.note));
	} else {
		LinesTo(l.lines4, &out);
		out.append(" (IPv4)");
	}
	out.append(", ");
	if (l.lines6 == 0 && (l.note == RuleLine::Note::kNoIpv6 || l.note == RuleLine::Note::kAllIsIpv4)) {
		out.append(NoteText(l.note));
	} else {
		LinesTo(l.lines6, &out);
		out.append(" (IPv6)");
	}
	return out;
}

/*
 * Every record said once: its line for people (under "messages" with
 * --json) and the same fields in one of the command's JSON arrays, kept as
 * text while the adapters come.
 */
class Out {
public:
	explicit Out(Printer &pr) : pr_(pr) {}
	bool json() const { return pr_.json(); }
	void Text(const std::string &line) { pr_.Say(line); }
	void Item(const char *array, const Record &r, const std::string &text)
	{
		pr_.Say(text);
		if (pr_.json())
			arrays_[array].Add(r);
	}
	void Finish()
	{
		for (const char *name : {"adapters", "rules", "findings", "notices", "links", "hints"})
			pr_.data().Set(name, arrays_[name].Take());
	}

private:
	Printer &pr_;
	std::map<std::string, Items> arrays_;
};

void PrintAdapter(const AdapterReport &a, Out &out)
{
	out.Item("adapters", Record().Str("adapter", a.adapter).Bool("readable", a.readable).Str("note", a.note),
		 a.adapter + ":");
	if (!a.readable)
		out.Text("  cannot be read: the whole dump fails on it (see the messages below)");
	if (!a.note.empty())
		out.Text("  " + a.note);
	for (const Finding &f : a.findings)
		out.Item("findings",
			 Record()
				 .Str("adapter", a.adapter)
				 .Str("section", f.section)
				 .Num("line", f.line)
				 .Str("text", f.text)
				 .Bool("drops", f.drops),
			 std::string(f.drops ? "  ignored: " : "  warning: ") + f.text);
	if (!a.link_refusal.empty())
		out.Item("links", Record().Str("adapter", a.adapter).Str("refused", a.link_refusal),
			 "  refused: link settings: " + a.link_refusal);
	if (!a.link_text.empty()) {
		/* keys live in a.link, which outlives the record */
		Record lr;
		for (const auto &[key, text] : a.link) {
			bool number = key.size() > 5 && key.compare(key.size() - 5, 5, "_kBps") == 0;
			number = number || key == "overhead";
			if (!number)
				lr.Str(key.c_str(), text);
			else if (!text.empty())
				lr.Num(key.c_str(), std::stod(text));
		}
		out.Item("links", lr, "  " + a.link_text);
	}
	if (!a.hint.empty())
		out.Item("hints", Record().Str("adapter", a.adapter).Str("text", a.hint), "  hint: " + a.hint);
	for (const Warning &w : a.warnings)
		if (w.rule == 0)
			out.Item("notices", Record().Str("adapter", a.adapter).Str("text", w.text), "  warning: " + w.text);
	/* each rule's warnings found at once, not by a search of them all per rule */
	std::multimap<int32_t, const Warning *> byRule;
	for (const Warning &w : a.warnings)
		if (w.rule != 0)
			byRule.emplace(w.rule, &w);
	for (const RuleLine &l : a.rules) {
		/* people read the line alone: the record only for --json */
		if (out.json())
			out.Item("rules", RuleRecord(a, l), RuleText(l));
		else
			out.Text(RuleText(l));
		if (!l.origin.empty())
			continue;
		for (auto [it, end] = byRule.equal_range(l.id); it != end; ++it)
			out.Item("notices",
				 Record().Str("adapter", a.adapter).Num("id", it->second->rule).Str("text", it->second->text),
				 "  warning: " + Who(l) + " " + it->second->text);
	}
}

void PrintTotals(const Report &rep, Printer &pr, Out &out)
{
	if (!rep.messages.empty())
		out.Text("messages of the compiler:");
	for (const std::string &m : rep.messages)
		out.Text("  " + m);
	std::string verdict = rep.result < 0 ? "failed" : rep.refused ? "refused" : rep.warnings ? "check" : "ok";
	pr.data().Set("verdict", json::Value::Str(verdict));
	pr.data().Set("mark_rules", rep.result < 0 ? json::Value{} : json::Value::Num(rep.result));
	pr.data().Set("warnings", json::Value::Num(rep.warnings));
	pr.data().Set("refused", json::Value::Num(rep.refused));
	out.Finish();
	std::string counts = std::to_string(rep.refused) + " refused or never matching, " +
			     std::to_string(rep.warnings) + " warning(s)";
	if (rep.result >= 0)
		out.Text(verdict + ": " + std::to_string(rep.result) + " mark rule(s) would be written, " + counts);
	else
		out.Text("failed: the dump would fail, " + counts);
}

} // namespace

std::map<std::string, MarkOwners> RuleOwners(const Options &o, const std::string &dir)
{
	std::map<std::string, MarkOwners> out;
	CheckRun run = Gather(o, dir);
	for (const qova::EntryTrace &e : run.dump.trace.entries) {
		if (!e.compiled)
			continue;
		MarkOwners &m = out[e.device];
		m.adapter = e.name;
		for (const qova::RuleTrace &r : e.rules) {
			if (!r.enabled)
				continue;
			m.rules[r.numbers.mark] = MarkOwner{r.adapter, RuleOf(r)};
		}
	}
	return out;
}

int CmdCheck(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {"--rules-dir"}, {});
	if (!a.Positional().empty())
		throw UsageError{"check takes no arguments besides --rules-dir"};
	std::string dir = a.Value("--rules-dir").value_or(DefaultRulesDir());
	Printer pr(o, "check");
	Catalogue cat;
	ServiceSpans services(cat);
	std::map<std::string, EntryRules> early;
	CheckRun run = GatherWorked(o, dir, services, early);
	Out out(pr);
	Report rep = Decide(run, dir, o, cat, services, early, [&](const AdapterReport &a) { PrintAdapter(a, out); });
	if (rep.adapters == 0)
		out.Text("no rule files in " + dir);
	PrintTotals(rep, pr, out);
	if (rep.result < 0) {
		DumpRun failed = run.dump;
		failed.messages.clear();
		return pr.Done(ExplainDumpFailure(failed, dir));
	}
	if (rep.refused > 0)
		pr.Because(std::to_string(rep.refused) + " refused or never matching (see rules and findings)");
	return pr.Done(rep.refused > 0 ? kRefused : kOk);
}

} // namespace cli
