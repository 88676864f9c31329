/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * check: a dry run of the dump that says, per rule, what it becomes or why
 * it gives nothing. The numbering, the verdicts and where the upload rules
 * land come from the library's traced dump and the rule model; the tool adds
 * its own warnings (bridge ports, unknown adapters, shadowed rules).
 * Steps: Gather (run), Decide (report), Print (text or JSON, one printer).
 */
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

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
	std::vector<qova::PortSpan> tcp, udp;
	qova::AddrSpan addr;
	bool as_source = false;
};

/* Spans sorted and joined where they touch, so containment is one look each. */
std::vector<qova::PortSpan> Merged(std::vector<qova::PortSpan> spans)
{
	std::sort(spans.begin(), spans.end(),
		  [](const qova::PortSpan &x, const qova::PortSpan &y) { return x.lo < y.lo; });
	std::vector<qova::PortSpan> merged;
	for (const qova::PortSpan &s : spans) {
		if (!merged.empty() && s.lo <= merged.back().hi + 1)
			merged.back().hi = std::max(merged.back().hi, s.hi);
		else
			merged.push_back(s);
	}
	return merged;
}

Match MatchOf(const qova::RuleTrace &r, const Catalogue &cat)
{
	Match m;
	qova::PortText p = qova::PortTextParse(r.ports);
	if (p.kind == qova::kPortAll) {
		m.every_port = true;
	} else if (p.kind == qova::kPortSelf) {
		m.source_ports = p.sport;
		for (const std::string &item : qova::ListItems(p.list)) {
			if (r.protocol & 1)
				m.tcp.push_back(qova::PortItemSpan(item));
			if (r.protocol & 2)
				m.udp.push_back(qova::PortItemSpan(item));
		}
	} else {
		m.source_ports = true; /* services always match their own ports */
		for (const std::string &name : qova::ListItems(p.list)) {
			qova::ServiceView s = cat.Find(name);
			if (!s.known || !s.usable)
				continue;
			for (const std::string &item : s.ports) {
				if (s.protocol & 1)
					m.tcp.push_back(qova::PortItemSpan(item));
				if (s.protocol & 2)
					m.udp.push_back(qova::PortItemSpan(item));
			}
		}
	}
	m.addr = qova::SourceSpan(r.source);
	m.as_source = r.ip_direction != 0;
	m.tcp = Merged(m.tcp);
	m.udp = Merged(m.udp);
	return m;
}

bool Within(const std::vector<qova::PortSpan> &inner, const std::vector<qova::PortSpan> &merged)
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

/*
 * Whether every packet that b's lines mark was already taken by a's lines.
 * Where "all" stands for the LAN subnet it covers nothing but another "all".
 */
bool Covers(const Match &a, const Match &b, bool lan_limited)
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
	if (b.tcp.empty() && b.udp.empty())
		return false;
	return Within(b.tcp, a.tcp) && Within(b.udp, a.udp);
}

/* --- the report -------------------------------------------------------- */

enum class State { kOk, kRefused, kNever, kDisabled, kNotCompiled };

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
	std::string why;  /* refused or never matching, in words */
	std::string note; /* for ok rules: why a table gets no lines */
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

std::string Who(const RuleLine &r)
{
	return (r.origin.empty() ? "" : r.origin + " ") + "rule " + std::to_string(r.id);
}

std::string Lines(int pairs)
{
	return std::to_string(pairs * 2) + (pairs * 2 == 1 ? " line" : " lines");
}

/* A rule the dump compiled onto an entry. */
RuleLine FromTrace(const qova::RuleTrace &t, const std::string &adapter, const qova::DumpTrace &trace)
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
	qova::AddrSpan span = qova::SourceSpan(t.source);
	std::vector<std::string> notes;
	if (t.pairs4 == 0 && span.family == qova::AddrFamily::kIPv6)
		notes.push_back("no IPv4 lines (IPv6 source)");
	if (t.pairs6 == 0 && span.family == qova::AddrFamily::kIPv4)
		notes.push_back("no IPv6 lines (IPv4 source)");
	if (t.pairs6 == 0 && span.family == qova::AddrFamily::kAny && trace.ipv6)
		notes.push_back("no IPv6 lines (\"all\" is the IPv4 subnet of " +
				std::string(qova::kLanInterface) + " here)");
	for (const std::string &n : notes)
		r.note += (r.note.empty() ? "" : ", ") + n;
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

void ShadowsMark(AdapterReport &a, const std::vector<const qova::RuleTrace *> &traced,
		 const Catalogue &cat, bool lan_limited)
{
	/* a packet keeps the first mark it meets */
	std::vector<Match> matches;
	for (const qova::RuleTrace *t : traced)
		matches.push_back(MatchOf(*t, cat));
	for (size_t j = 0; j < traced.size(); j++) {
		RuleLine &later = a.rules[j];
		if (later.state != State::kOk)
			continue;
		for (size_t i = 0; i < j; i++) {
			if (a.rules[i].state != State::kOk)
				continue;
			if (Covers(matches[i], matches[j], lan_limited)) {
				later.state = State::kNever;
				later.why = Who(a.rules[i]) + " before it already catches all its traffic";
				break;
			}
		}
	}
}

/* Why the script cannot give a rule the guarantee it asks for, or "". */
std::string GuaranteeProblem(const Rule &r)
{
	uint32_t min = static_cast<uint32_t>(r.minrate);
	uint32_t max = static_cast<uint32_t>(r.maxrate);
	char buf[160];
	if (r.minrate > 0 && min > qova::kTcValueMax)
		snprintf(buf, sizeof buf, "guarantees %ukbps, above the limit of %ukbps", min, qova::kTcValueMax);
	else if (r.minrate > 0 && max != 0 && min > max)
		snprintf(buf, sizeof buf, "guarantees %ukbps, above its own maximum of %ukbps", min, max);
	else
		return "";
	return buf;
}

void AdapterWarnings(AdapterReport &a, const std::string &device, const std::vector<Rule> &rules)
{
	if (std::string bridge = BridgeOf(device); !bridge.empty())
		a.warnings.push_back({device + " is a port of the bridge " + bridge +
				      ": its -o " + device + " mark rules do not see the traffic bridged "
				      "through it; put these rules on the adapter " + bridge +
				      " (the ports of a bridge with rules of its own then get no tree "
				      "of their own)", 0});
	for (const Rule &r : rules) {
		if (r.enabled != 1)
			continue;
		qova::PortText p = qova::PortTextParse(r.ports);
		if (p.reason == qova::Reason::kNone && p.kind == qova::kPortSys && !p.sport)
			a.warnings.push_back({"names services with ':" + p.direction + "', which is ignored: "
					      "services always match their own (source) ports", r.id});
		if (std::string why = GuaranteeProblem(r); !why.empty())
			a.warnings.push_back({why, r.id});
	}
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

AdapterReport DecideAdapter(const std::string &adapter, const std::string &dir,
			    const qova::DumpTrace &trace, const Catalogue &cat)
{
	AdapterReport a;
	a.adapter = adapter;
	AdapterRules rules = LoadRules(dir, adapter, cat);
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
	AdapterWarnings(a, device, rules.rules);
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
	std::vector<const qova::RuleTrace *> traced;
	for (const qova::RuleTrace &t : e->rules)
		if (t.enabled) {
			traced.push_back(&t);
			a.rules.push_back(FromTrace(t, adapter, trace));
		}
	ShadowsMark(a, traced, cat, e->membership != 0);
	/* the dump refuses more classes than tc's leaf handles read back; warn as it nears */
	constexpr size_t kClassWarnFrom = qova::kMaxClasses - qova::kMaxClasses / 10;
	if (traced.size() >= kClassWarnFrom)
		a.warnings.push_back({std::to_string(traced.size()) + " classes on " + device +
					      (e->upload ? " (with the upload rules)" : "") +
					      "; the dump refuses more than " + std::to_string(qova::kMaxClasses) +
					      " on one interface",
				      0});
	/* disabled rules make no class: shown in file order among the others */
	std::vector<RuleLine> ordered;
	size_t next = 0;
	for (const qova::RuleTrace &t : e->rules) {
		if (!t.enabled) {
			ordered.push_back(FromTrace(t, adapter, trace));
			continue;
		}
		ordered.push_back(a.rules[next++]);
	}
	a.rules = ordered;
	return a;
}

/* Every adapter decided in turn and handed to each as it is complete; the totals in the report. */
template <class Each> Report Decide(const CheckRun &run, const std::string &dir, const Options &o, Each each)
{
	Report rep;
	rep.dir = dir;
	rep.result = run.dump.result;
	if (!o.verbose)
		rep.messages = run.dump.messages;
	Catalogue cat;
	for (const std::string &adapter : AdaptersIn(dir)) {
		AdapterReport a = DecideAdapter(adapter, dir, run.dump.trace, cat);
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
	if (!l.why.empty())
		r.Str("reason", l.why);
	if (!l.note.empty())
		r.Str("note", l.note);
	return r;
}

/* The rule's line for people, from its record. */
std::string RuleText(const RuleLine &l, const Record &r)
{
	std::string who = Who(l);
	std::string where = "class " + r.Get("class") + " (ceil " + r.Get("ceil_kBps") + " kB/s), mark " +
			    r.Get("mark");
	const std::string &state = r.Get("state");
	if (state == "disabled")
		return "  " + who + ": ignored: disabled";
	if (state == "not-compiled")
		return "  " + who + ": not compiled";
	if (state == "refused")
		return "  " + who + ": refused: " + r.Get("reason") +
		       (l.has_class ? "; " + where + " made, no lines" : "");
	std::string v4 = Lines(l.lines4) + " (IPv4)", v6 = Lines(l.lines6) + " (IPv6)";
	const std::string &note = r.Get("note");
	if (l.lines4 == 0 && note.find("no IPv4 lines") != std::string::npos)
		v4 = "no IPv4 lines (IPv6 source)";
	if (l.lines6 == 0 && note.find("no IPv6 lines") != std::string::npos)
		v6 = note.substr(note.find("no IPv6 lines"));
	if (state == "never-matches")
		return "  " + who + ": can never match: " + r.Get("reason") + "; " + where + ", " + v4 +
		       ", " + v6;
	return "  " + who + ": " + where + ", " + v4 + ", " + v6;
}

/*
 * Every record said once: its line for people (under "messages" with
 * --json) and the same fields in one of the command's JSON arrays, kept as
 * text while the adapters come.
 */
class Out {
public:
	explicit Out(Printer &pr) : pr_(pr) {}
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
		Record r = RuleRecord(a, l);
		out.Item("rules", r, RuleText(l, r));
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
			Rule rule;
			rule.id = r.id;
			rule.enabled = 1;
			rule.ports = r.ports;
			rule.source = r.source;
			rule.protocol = r.protocol;
			rule.ip_direction = r.ip_direction;
			rule.minrate = r.minrate;
			rule.maxrate = r.maxrate;
			m.rules[r.numbers.mark] = MarkOwner{r.adapter, rule};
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
	CheckRun run = Gather(o, dir);
	Out out(pr);
	Report rep = Decide(run, dir, o, [&](const AdapterReport &a) { PrintAdapter(a, out); });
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
