/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * status: what runs, read from the applied configuration, and what the
 * kernel's classes and mark rules counted for it.
 */
#include "status.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "internal/control.h"
#include "outputs.h"
#include "qovatc.h"

namespace cli::status {

namespace {

// The monotonic clock is not moved when the wall clock is set, so the difference between two
// readings is real elapsed time. A single value means nothing as a date.
double Now()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/* "200kbps" of a tc script line: the kB/s the rule file gave. */
uint32_t ScriptRate(const std::string &text)
{
	// strtoul stops at the first character that is not a digit, so "200kbps" gives 200 with the
	// unit left unread, and text without a leading number gives 0.
	return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
}

// Returns 0 for a path that cannot be examined. ReadApplied keeps that value in when, and Document
// then reports the time as null instead of as 1970.
time_t MTime(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

/* Rule files (names) that differ between the applied snapshot and the live directory. */
std::vector<std::string> ChangedSince(const std::string &snapshot, const std::string &live)
{
	// The union of both sides is compared, so a rule file added or removed since the apply is
	// found as well as an edited one. The set also drops names present in both and fixes the order
	// of the result.
	std::set<std::string> names;
	for (const std::string &a : AdaptersIn(snapshot))
		names.insert(a);
	for (const std::string &a : AdaptersIn(live))
		names.insert(a);
	std::vector<std::string> out;
	for (const std::string &a : names)
		if (ReadWhole(snapshot + "/" + a + ".conf") != ReadWhole(live + "/" + a + ".conf"))
			out.push_back(a + ".conf");
	return out;
}

/* Without a snapshot: the rule files (or the directory, for removals) newer than the apply. */
std::vector<std::string> NewerThan(const std::string &live, time_t when)
{
	std::vector<std::string> out;
	for (const std::string &a : AdaptersIn(live))
		if (MTime(live + "/" + a + ".conf") > when)
			out.push_back(a + ".conf");
	// The directory is consulted only when no file is newer, and then its path stands in the list
	// in place of a file name, because the name of a removed file is no longer known.
	if (out.empty() && MTime(live) > when)
		out.push_back(live);
	return out;
}

/*
 * The address of the first MARK line of dev and mark in a mangle file, as
 * the rule's own source/direction would give it ("-s X": from, "-d X": to).
 * In router topology an upload rule for "all" is compiled for the LAN only.
 */
std::optional<std::pair<std::string, int>> LineAddress(const std::string &mangle, const std::string &dev,
						       int mark)
{
	std::istringstream in(mangle);
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> t = Tokens(line);
		// Gives the word after the first occurrence of key, or an empty string when key is absent
		// or is the last word. The tests below therefore need no bounds checks of their own.
		auto after = [&](const char *key) {
			auto it = std::find(t.begin(), t.end(), key);
			return it != t.end() && it + 1 != t.end() ? *(it + 1) : std::string();
		};
		// The mark is compared as decimal text: mark 10 matches the word "10" and not "0xa" or
		// "10/0xff".
		if (after("-o") != dev || after("--set-xmark") != std::to_string(mark))
			continue;
		// A source address wins when a line has both. The number is what Matches reads as
		// ip_direction: 1 prints "from", 0 prints "to".
		if (std::string a = after("-s"); !a.empty())
			return std::pair{a, 1};
		if (std::string a = after("-d"); !a.empty())
			return std::pair{a, 0};
		// The first line for this device and mark decides even when it carries no address; later
		// lines are not searched.
		return std::nullopt;
	}
	return std::nullopt;
}

/*
 * Names every class by the numbering of a dump of the rule files that
 * named them: the library's own, upload rules and all.
 */
void Label(Applied *a, const std::vector<MangleBlock> &v4, const std::vector<MangleBlock> &v6,
	   const std::vector<TcBlock> &tc, const std::string &mangle4)
{
	std::map<std::string, MarkOwners> owners = RuleOwners(Options{}, a->labels_dir);
	std::map<std::string, std::string> adapter_of; /* device -> adapter, as the tables say */
	for (const auto *blocks : {&v4, &v6})
		for (const MangleBlock &b : *blocks)
			if (!b.device.empty() && !adapter_of.count(b.device))
				adapter_of[b.device] = b.adapter;
	for (const TcBlock &b : tc) {
		a->devices.emplace_back(b.dev, b.handle);
		auto own = owners.find(b.dev);
		std::string adapter = own != owners.end() ? own->second.adapter
				      : adapter_of.count(b.dev) ? adapter_of[b.dev] : "";
		for (const TcClass &c : b.classes) {
			/* the default class of a link: what no rule caught, a row of its own */
			if (c.mark < 0 && c.classid == b.handle + ":" + std::to_string(qova::kDefaultClassMinor)) {
				AppliedClass dc;
				dc.dev = b.dev;
				dc.handle = b.handle;
				dc.classid = c.classid;
				dc.min_kBps = ScriptRate(c.rate);
				dc.ceil_kBps = ScriptRate(c.ceil);
				a->default_classes[b.dev] = dc;
				continue;
			}
			AppliedClass ac;
			ac.dev = b.dev;
			ac.handle = b.handle;
			ac.classid = c.classid;
			ac.mark = c.mark;
			ac.min_kBps = ScriptRate(c.rate);
			ac.ceil_kBps = ScriptRate(c.ceil);
			ac.adapter = adapter;
			if (own != owners.end())
				if (auto it = own->second.rules.find(c.mark); it != own->second.rules.end()) {
					ac.origin = it->second.origin;
					ac.rule = it->second.rule;
					if (ac.origin == qova::kUploadAdapter && ac.rule->source == "all")
						if (auto lan = LineAddress(mangle4, b.dev, c.mark)) {
							ac.rule->source = lan->first;
							ac.rule->ip_direction = lan->second;
						}
				}
			a->classes.push_back(ac);
		}
	}
}

// Rounds to the nearest multiple of unit: 12.3456 with unit 0.001 gives 12.346. unit must not be
// 0.
double Round(double v, double unit)
{
	return std::round(v / unit) * unit;
}

} // namespace

std::string Matches(const Rule &r)
{
	qova::PortText p = qova::PortTextParse(r.ports);
	auto join = [](const std::vector<std::string> &items) {
		std::string s;
		for (const std::string &i : items)
			s += (s.empty() ? "" : ",") + i;
		return s;
	};
	std::string what;
	if (p.reason != qova::Reason::kNone)
		what = "ports " + r.ports;
	else if (p.kind == qova::kPortAll)
		what = "all traffic";
	else if (p.kind == qova::kPortSelf)
		what = std::string((r.protocol & 3) == 3 ? "tcp+udp" : (r.protocol & 3) == 2 ? "udp" : "tcp") +
		       (p.sport ? " src port " : " dst port ") + join(qova::ListItems(p.list));
	else
		what = "services " + join(qova::ListItems(p.list));
	// A source of "all" or an empty one is no restriction, so no address is added.
	if (r.source != "all" && !r.source.empty())
		what += (r.ip_direction ? " from " : " to ") + r.source;
	return what;
}

Applied ReadApplied(const std::string &rules_dir)
{
	Applied a;
	a.running = QOVAFwTcIsRun() != 0;
	std::string copy = AppliedDir();
	DumpFiles f = FilesIn(copy);
	a.copy = Exists(f.cmd) || Exists(f.rules) || Exists(f.rules6);
	if (!a.copy)
		f = StandardFiles();
	a.dir = a.copy ? copy : Root("/etc");
	a.when = MTime(Exists(f.cmd) ? f.cmd : f.rules);
	a.ipv6 = Exists(f.rules6);
	std::vector<MangleBlock> v4, v6;
	std::vector<TcBlock> tc;
	std::string mangle4 = ReadWhole(f.rules).value_or("");
	v4 = ParseMangle(mangle4);
	if (auto t = ReadWhole(f.rules6))
		v6 = ParseMangle(*t);
	if (auto t = ReadWhole(f.cmd))
		tc = ParseTcScript(*t);

	std::string snapshot = copy + "/rules";
	struct stat st;
	a.labels_applied = a.copy && stat(snapshot.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
	a.labels_dir = a.labels_applied ? snapshot : rules_dir;
	if (a.running || a.copy)
		a.changed = a.labels_applied ? ChangedSince(snapshot, rules_dir) : NewerThan(rules_dir, a.when);
	Label(&a, v4, v6, tc, mangle4);
	if (auto t = ReadWhole(copy + "/state"))
		for (const qova::DeviceState &d : qova::DeviceStatesParse(*t))
			a.states[d.dev] = {d.state, d.why};
	if (auto t = ReadWhole(copy + "/left_out"))
		for (size_t at = 0; at < t->size();) {
			size_t end = t->find('\n', at);
			std::string line = t->substr(at, end - at);
			at = end == std::string::npos ? t->size() : end + 1;
			if (size_t tab = line.find('\t'); tab != std::string::npos && tab > 0)
				a.left_out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
		}
	return a;
}

Reading Sample(const Applied &a)
{
	Reading r;
	if (!a.running)
		return r;
	/* a device the control script skipped or refused has no tree to read */
	auto given = [&](const std::string &dev) {
		auto it = a.states.find(dev);
		return it == a.states.end() || it->second.first == "applied" || it->second.first == "kept";
	};
	/* an applied device with a reason had rules left out by the compile */
	for (const auto &[dev, st] : a.states)
		if (st.first != "applied" || !st.second.empty()) {
			r.notes.push_back("partly applied: " + dev + " " + st.first +
					  (st.second.empty() ? "" : " (" + st.second + ")"));
			r.partly = true;
		}
	if (!OnPath("tc")) {
		r.notes.push_back("tc is not on PATH: no class counters");
		r.failed = true;
	} else {
		for (const auto &[dev, handle] : a.devices) {
			if (!given(dev))
				continue;
			DeviceReading d;
			RunResult cls = Run({"tc", "-s", "-j", "class", "show", "dev", dev});
			/* starting tc takes most of the call; the kernel reads the counters at its end */
			d.t = Now();
			RunResult root = Run({"tc", "-s", "-j", "qdisc", "show", "dev", dev});
			std::optional<std::map<std::string, ClassCounters>> parsed;
			if (cls.status != 0 && cls.err.find("Cannot find device") != std::string::npos) {
				/* a device that went away took its tree with it: no failure to read */
				d.gone = true;
				r.notes.push_back(dev + " is gone: its tree went with it; it is applied again when it "
							"comes back (qovatc_common apply " + dev + ")");
				r.partly = true;
				r.devices[dev] = d;
				continue;
			} else if (cls.status != 0) {
				r.notes.push_back("tc cannot show the classes of " + dev + ": " +
						  (cls.err.empty() ? "exit " + std::to_string(cls.status) : cls.err));
			} else if (!(parsed = ParseTcClasses(cls.out))) {
				r.notes.push_back("tc gave output for " + dev + " that cannot be read");
			} else {
				d.ok = true;
				d.classes = *parsed;
				if (root.status == 0)
					d.root = ParseTcRoot(root.out, handle);
			}
			r.failed = r.failed || !d.ok;
			r.devices[dev] = d;
		}
	}
	struct Family {
		const char *tool;
		bool wanted;
		std::optional<std::map<MarkKey, MarkCounters>> *into;
	} families[] = {{"iptables-save", true, &r.v4}, {"ip6tables-save", a.ipv6, &r.v6}};
	for (const Family &fam : families) {
		if (!fam.wanted)
			continue;
		RunResult s = Run({fam.tool, "-c", "-t", "mangle"});
		if (!s.found) {
			r.notes.push_back(std::string(fam.tool) + " is not on PATH: no mark counters");
			r.failed = true;
		} else if (s.status != 0) {
			r.notes.push_back(std::string(fam.tool) + " failed (" + std::to_string(s.status) + "): " + s.err);
			r.failed = true;
		} else {
			*fam.into = ParseSaveCounters(s.out);
		}
	}
	for (const AppliedClass &c : a.classes) {
		auto it = r.devices.find(c.dev);
		if (it != r.devices.end() && it->second.ok && !it->second.classes.count(c.classid)) {
			r.notes.push_back("class " + c.classid + " of " + c.dev + " is not in the kernel");
			r.failed = true;
		}
	}
	return r;
}

namespace {

/* A counter of the kernel, or null when it could not be read; people read it whole or "-". */
void Count(Record &r, const char *key, const std::optional<uint64_t> &v)
{
	if (!v) {
		r.Null(key);
		return;
	}
	double n = static_cast<double>(*v);
	char buf[32];
	/* what %.15g says differently only from 10^15 on */
	if (n >= 1e15)
		snprintf(buf, sizeof buf, "%.0f", n);
	r.Num(key, n, n >= 1e15 ? buf : "");
}

/* A rate in kB/s to the byte per second, people read it to a tenth. */
void Rate(Record &r, const char *key, const std::optional<double> &v)
{
	if (!v) {
		r.Null(key);
		return;
	}
	double kBps = Round(*v, 0.001);
	char buf[32];
	snprintf(buf, sizeof buf, "%.1f", kBps);
	r.Num(key, kBps, buf);
}

/* A share in percent to a hundredth, people read it to a tenth; bar: its bar beside it. */
void Share(Record &r, const char *key, const std::optional<double> &v, const char *bar = nullptr)
{
	if (!v) {
		r.Null(key);
		if (bar)
			r.Text(bar, "");
		return;
	}
	double pct = Round(*v, 0.01);
	char buf[32];
	snprintf(buf, sizeof buf, "%.1f%%", pct);
	r.Num(key, pct, buf);
	if (bar)
		r.Text(bar, Bar(pct, 10));
}

std::optional<MarkCounters> Marks(const std::optional<std::map<MarkKey, MarkCounters>> &fam, const std::string &dev,
				  int mark)
{
	if (!fam)
		return std::nullopt;
	auto it = fam->find({dev, mark});
	return it == fam->end() ? MarkCounters{} : it->second;
}

const DeviceReading *Read(const Reading &r, const std::string &dev)
{
	auto it = r.devices.find(dev);
	return it != r.devices.end() && it->second.ok ? &it->second : nullptr;
}

/* One class of a rule: its JSON object, and its row of the table with the flag after it. */
Record ClassRow(const AppliedClass &c, const Applied &a, const Reading &now, const Reading *before)
{
	Record row;
	row.Str("device", c.dev);
	std::string adapter = !c.origin.empty() ? c.origin : c.adapter;
	if (adapter.empty())
		row.Null("adapter", "?");
	else
		row.Str("adapter", adapter);
	if (c.rule)
		row.Num("id", c.rule->id).Text("rule", (adapter.empty() ? "?" : adapter) + " " + std::to_string(c.rule->id));
	else
		row.Null("id").Text("rule", "?");
	if (c.rule)
		row.Str("matches", Matches(*c.rule));
	else
		row.Null("matches", "(no rule file names this class)");
	row.Str("class", c.classid);
	row.Num("mark", c.mark);
	row.Num("min_kBps", c.min_kBps);
	/* as in the rule file (0: a share of what is left); unknown without one */
	if (c.rule)
		row.Num("max_kBps", c.rule->maxrate, c.rule->maxrate == 0 ? "shared" : "");
	else
		row.Null("max_kBps");
	row.Num("ceil_kBps", c.ceil_kBps);
	const DeviceReading *cur = Read(now, c.dev);
	std::optional<ClassCounters> k;
	if (cur && cur->classes.count(c.classid))
		k = cur->classes.at(c.classid);
	Count(row, "bytes", k ? std::optional(k->bytes) : std::nullopt);
	Count(row, "packets", k ? std::optional(k->packets) : std::nullopt);
	Count(row, "drops", k ? std::optional(k->drops) : std::nullopt);
	Count(row, "overlimits", k ? std::optional(k->overlimits) : std::nullopt);
	/* matched_*: both families together, null when neither could be read */
	std::optional<MarkCounters> both;
	bool none = true, read = false; /* no mark of a family read caught anything */
	for (auto [fam, wanted, packets, bytes] :
	     {std::tuple{&now.v4, true, "marked_ipv4_packets", "marked_ipv4_bytes"},
	      std::tuple{&now.v6, a.ipv6, "marked_ipv6_packets", "marked_ipv6_bytes"}}) {
		std::optional<MarkCounters> m = wanted ? Marks(*fam, c.dev, c.mark) : std::nullopt;
		Count(row, packets, m ? std::optional(m->packets) : std::nullopt);
		Count(row, bytes, m ? std::optional(m->bytes) : std::nullopt);
		if (m) {
			both = MarkCounters{m->packets + (both ? both->packets : 0), m->bytes + (both ? both->bytes : 0)};
			read = true;
			none = none && m->packets == 0;
		}
	}
	Count(row, "matched_packets", both ? std::optional(both->packets) : std::nullopt);
	Count(row, "matched_bytes", both ? std::optional(both->bytes) : std::nullopt);
	std::optional<double> rate, share;
	const DeviceReading *old = before ? Read(*before, c.dev) : nullptr;
	if (k && old && old->classes.count(c.classid))
		rate = RateKBps(old->classes.at(c.classid).bytes, k->bytes, cur->t - old->t);
	if (rate)
		share = CeilShare(*rate, c.ceil_kBps);
	Rate(row, "rate_kBps", rate);
	Share(row, "ceil_share_pct", share, "bar");
	row.Text("flag", read && none ? "  <- no match" : "");
	return row;
}

/*
 * One device: its JSON object (with its link's use and its default class,
 * when it has a link rate), and its rows of the table after its classes'.
 */
Record DeviceRow(const Applied &a, const std::string &dev, const std::string &handle, const Reading &now,
		 const Reading *before, Report &rep)
{
	Record d;
	d.Str("device", dev).Str("handle", handle + ":");
	auto read = now.devices.find(dev);
	bool gone = read != now.devices.end() && read->second.gone;
	d.Bool("gone", gone);
	std::optional<uint64_t> pkts, bytes;
	std::optional<double> rate;
	const DeviceReading *cur = Read(now, dev);
	const DeviceReading *old = before ? Read(*before, dev) : nullptr;
	auto unclassified = [&](const DeviceReading &r) -> std::optional<uint64_t> {
		auto l1 = r.classes.find(handle + ":1");
		if (!r.root || l1 == r.classes.end())
			return std::nullopt;
		return r.root->bytes > l1->second.bytes ? r.root->bytes - l1->second.bytes : 0;
	};
	if (cur && cur->root) {
		pkts = cur->root->direct_packets;
		bytes = unclassified(*cur);
		if (old && bytes)
			if (auto b0 = unclassified(*old))
				rate = RateKBps(*b0, *bytes, cur->t - old->t);
	}
	Count(d, "unclassified_packets", pkts);
	Count(d, "unclassified_bytes", bytes);
	Rate(d, "unclassified_rate_kBps", rate);

	bool rates = before != nullptr;
	auto dc = a.default_classes.find(dev);
	if (dc == a.default_classes.end()) {
		d.Null("link_kBps").Null("link_use_kBps").Null("link_use_pct").Null("default_class");
	} else {
		/* a link rate (its default class's ceiling): the level-1 class's rate against it */
		const AppliedClass &c = dc->second;
		auto rateOf = [&](const std::string &classid) -> std::optional<double> {
			if (!cur || !old || !cur->classes.count(classid) || !old->classes.count(classid))
				return std::nullopt;
			return RateKBps(old->classes.at(classid).bytes, cur->classes.at(classid).bytes, cur->t - old->t);
		};
		std::optional<double> use = rateOf(handle + ":1");
		d.Num("link_kBps", c.ceil_kBps);
		Rate(d, "link_use_kBps", use);
		Share(d, "link_use_pct", use ? std::optional(CeilShare(*use, c.ceil_kBps)) : std::nullopt, "link_bar");
		std::optional<ClassCounters> k;
		if (cur && cur->classes.count(c.classid))
			k = cur->classes.at(c.classid);
		std::optional<double> crate = rateOf(c.classid);
		Record row;
		row.Str("class", c.classid).Num("min_kBps", c.min_kBps).Num("ceil_kBps", c.ceil_kBps);
		Count(row, "bytes", k ? std::optional(k->bytes) : std::nullopt);
		Count(row, "packets", k ? std::optional(k->packets) : std::nullopt);
		Count(row, "drops", k ? std::optional(k->drops) : std::nullopt);
		Count(row, "overlimits", k ? std::optional(k->overlimits) : std::nullopt);
		Rate(row, "rate_kBps", crate);
		Share(row, "link_share_pct", crate ? std::optional(CeilShare(*crate, c.ceil_kBps)) : std::nullopt, "bar");
		d.Value("default_class", json::Value::Raw(row.Json()));
		/* what no rule caught, shaped in the default class; then the whole link */
		std::vector<std::string> cells = {dev, "-", "default class " + c.classid + " (traffic no rule caught)",
						  row.Get("min_kBps"), row.Get("ceil_kBps")};
		if (rates)
			cells.insert(cells.end(), {row.Get("rate_kBps"), row.Get("link_share_pct"), row.Get("bar")});
		for (const char *key : {"bytes", "packets", "drops", "overlimits"})
			cells.push_back(row.Get(key));
		rep.table.AddText(cells);
		rep.flags.push_back("");
		cells = {dev, "-", "the link, all classes", "", d.Get("link_kBps")};
		if (rates)
			cells.insert(cells.end(), {d.Get("link_use_kBps"), d.Get("link_use_pct"), d.Get("link_bar")});
		rep.table.AddText(cells);
		rep.flags.push_back("");
	}
	std::vector<std::string> cells = {dev, "-",
					  gone ? "device is gone (its tree went with it)"
					  : dc != a.default_classes.end() ? "traffic in no class (unshaped)"
									  : "traffic no rule caught (unshaped)",
					  "", ""};
	if (rates)
		cells.insert(cells.end(), {d.Get("unclassified_rate_kBps"), "", ""});
	cells.insert(cells.end(), {gone ? "" : d.Get("unclassified_bytes"), gone ? "" : d.Get("unclassified_packets")});
	rep.table.AddText(cells);
	rep.flags.push_back("");
	return d;
}

} // namespace

std::vector<Column> StatusColumns(bool rates)
{
	std::vector<Column> c = {{"device", "DEVICE"},
				 {"rule", "RULE"},
				 {"matches", "MATCHES"},
				 {"min_kBps", "MIN kB/s", true},
				 {"max_kBps", "MAX kB/s", true}};
	if (rates)
		c.insert(c.end(), {{"rate_kBps", "RATE kB/s", true}, {"ceil_share_pct", "CEIL%", true}, {"bar", ""}});
	c.insert(c.end(), {{"bytes", "BYTES", true},
			   {"packets", "PACKETS", true},
			   {"drops", "DROPS", true},
			   {"overlimits", "OVERLIMITS", true},
			   {"marked_ipv4_packets", "IPV4 PKTS", true},
			   {"marked_ipv6_packets", "IPV6 PKTS", true}});
	return c;
}

Report Document(const Applied &a, const Reading &now, const Reading *before, double interval, bool json)
{
	using json::Value;
	Report rep(json, before != nullptr);
	Value &doc = rep.doc;
	doc.Set("running", Value::Bool(a.running));
	Value applied = Value::Object();
	applied.Set("dir", a.copy || a.running ? Value::Str(a.dir) : Value{});
	applied.Set("time", a.when ? Value::Str(json::IsoTime(a.when)) : Value{});
	applied.Set("rules_dir", Value::Str(a.labels_dir));
	applied.Set("rules_as_applied", Value::Bool(a.labels_applied));
	doc.Set("applied", applied);
	Value changed = Value::Array();
	for (const std::string &c : a.changed)
		changed.Push(Value::Str(c));
	doc.Set("changed_since_apply", changed);
	doc.Set("interval_s", before ? Value::Num(interval) : Value{});
	rep.classes = a.classes.size();

	/* each record goes where its form wants it as it is made: JSON text, or a row of the table */
	Items devices, rules;
	for (const auto &[dev, handle] : a.devices) {
		if (!json)
			for (const AppliedClass &c : a.classes)
				if (c.dev == dev) {
					Record row = ClassRow(c, a, now, before);
					rep.table.Add(row);
					rep.flags.push_back(row.Get("flag"));
				}
		Record d = DeviceRow(a, dev, handle, now, before, rep);
		if (json)
			devices.Add(d);
	}
	if (json)
		for (const AppliedClass &c : a.classes)
			rules.Add(ClassRow(c, a, now, before));
	doc.Set("devices", devices.Take());
	doc.Set("rules", rules.Take());
	Value left = Value::Array();
	for (const auto &[dev, text] : a.left_out)
		left.Push(Value::Object().Set("device", Value::Str(dev)).Set("text", Value::Str(text)));
	doc.Set("left_out", left);
	Value notes = Value::Array();
	for (const std::string &n : now.notes)
		notes.Push(Value::Str(n));
	doc.Set("notes", notes);
	return rep;
}

} // namespace cli::status

namespace cli {

namespace {

/* SECONDS of --watch/--interval: a positive number up to a day. */
double Seconds(const std::string &option, const std::string &text)
{
	char *end = nullptr;
	double v = strtod(text.c_str(), &end);
	// The test is written as !(v >= 0.1) because strtod accepts "nan", for which v < 0.1 would be
	// false. Trailing text such as the "s" of "5s" is refused through *end.
	if (text.empty() || *end || !(v >= 0.1) || v > 86400)
		throw UsageError{option + ": '" + text + "' is not a number of seconds (0.1 to 86400)"};
	return v;
}

} // namespace

int CmdStatus(const Options &o, const std::vector<std::string> &words)
{
	/* --watch takes an optional SECONDS, which Args cannot express */
	std::vector<std::string> rest;
	std::optional<double> watch;
	for (size_t i = 0; i < words.size(); i++) {
		const std::string &w = words[i];
		if (w == "--watch") {
			watch = 2;
			// The next word is taken only if it starts with a digit or a dot. "--watch 5 --count
			// 3" gives 5 seconds and leaves "--count 3" for Args, while "--watch --count 3" keeps
			// the default of 2.
			if (i + 1 < words.size() && !words[i + 1].empty() &&
			    (isdigit(static_cast<unsigned char>(words[i + 1][0])) || words[i + 1][0] == '.'))
				watch = Seconds("--watch", words[++i]);
		} else if (w.rfind("--watch=", 0) == 0) {
			watch = Seconds("--watch", w.substr(8));
		} else {
			rest.push_back(w);
		}
	}
	Args a(rest, {"--rules-dir", "--interval", "--count"}, {});
	if (!a.Positional().empty())
		throw UsageError{"status takes no arguments besides its options (qovatc help status)"};
	std::string dir = a.Value("--rules-dir").value_or(DefaultRulesDir());
	std::optional<double> interval;
	if (auto v = a.Value("--interval"))
		interval = Seconds("--interval", *v);
	// 0 tells Watch to go on until stopped. It is only the default: an explicit --count 0 is
	// refused below.
	long count = 0;
	if (auto v = a.Value("--count")) {
		char *end = nullptr;
		count = strtol(v->c_str(), &end, 10);
		if (v->empty() || *end || count < 1)
			throw UsageError{"--count: '" + *v + "' is not a number of redraws (1 or more)"};
		if (!watch)
			throw UsageError{"--count goes with --watch"};
	}
	if (watch && interval)
		throw UsageError{"--watch and --interval exclude each other"};
	if (watch)
		return status::Watch(o, dir, *watch, count);
	// The count of -1 selects the single report. An interval of 0 makes it take one reading,
	// without rates.
	return status::Watch(o, dir, interval.value_or(0), -1);
}

} // namespace cli
