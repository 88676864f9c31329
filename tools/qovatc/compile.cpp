/* dump, check and diff: compiling the rules and showing what comes out. */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "cli.h"
#include "dump_summary.h"
#include "json.h"
#include "outputs.h"

namespace cli {

namespace {

struct FileId {
	bool exists = false;
	ino_t ino = 0;
	timespec mtime{};
};

FileId Identify(const std::string &path)
{
	FileId id;
	struct stat st;
	if (stat(path.c_str(), &st) == 0) {
		id.exists = true;
		id.ino = st.st_ino;
		id.mtime = st.st_mtim;
	}
	return id;
}

bool Replaced(const FileId &before, const FileId &after)
{
	return after.exists && (!before.exists || before.ino != after.ino ||
				before.mtime.tv_sec != after.mtime.tv_sec ||
				before.mtime.tv_nsec != after.mtime.tv_nsec);
}

/* --- what traffic a rule's lines catch, for the shadow warning ------- */

struct Span {
	long lo, hi;
};

struct Match {
	bool every_port = false;
	bool source_ports = true;
	std::vector<Span> tcp, udp;
	bool every_addr = false;
	AddrSpan addr;
	bool as_source = false;
};

void AddPorts(std::vector<Span> &to, const std::string &item)
{
	size_t sep = item.find_first_of("-:");
	long a = atol(item.substr(0, sep).c_str());
	long b = sep == std::string::npos ? a : atol(item.substr(sep + 1).c_str());
	to.push_back(Span{std::min(a, b), std::max(a, b)});
}

Match MatchOf(const Rule &r, const Catalogue &cat)
{
	Match m;
	PortText p = ParsePortText(r.ports);
	if (p.kind == PortKind::kAll) {
		m.every_port = true;
	} else if (p.kind == PortKind::kSelf) {
		m.source_ports = p.source_ports;
		for (const std::string &item : p.items) {
			if (r.protocol & 1)
				AddPorts(m.tcp, item);
			if (r.protocol & 2)
				AddPorts(m.udp, item);
		}
	} else {
		m.source_ports = true; /* services always match their own ports */
		for (const std::string &name : p.items) {
			auto it = cat.find(name);
			if (it == cat.end() || !it->second.usable)
				continue;
			for (const std::string &item : it->second.ports) {
				if (it->second.protocol & 1)
					AddPorts(m.tcp, item);
				if (it->second.protocol & 2)
					AddPorts(m.udp, item);
			}
		}
	}
	CheckSource(r.source, &m.addr);
	m.every_addr = m.addr.family == 0;
	m.as_source = r.ip_direction != 0;
	return m;
}

bool Within(const std::vector<Span> &inner, std::vector<Span> outer)
{
	std::sort(outer.begin(), outer.end(), [](const Span &x, const Span &y) { return x.lo < y.lo; });
	std::vector<Span> merged;
	for (const Span &s : outer) {
		if (!merged.empty() && s.lo <= merged.back().hi + 1)
			merged.back().hi = std::max(merged.back().hi, s.hi);
		else
			merged.push_back(s);
	}
	for (const Span &s : inner) {
		bool in = false;
		for (const Span &o : merged)
			in = in || (o.lo <= s.lo && s.hi <= o.hi);
		if (!in)
			return false;
	}
	return true;
}

/*
 * Whether every packet that b's lines mark was already taken by a's lines. In
 * router topology "all" may stand for the LAN subnet only, so there it covers
 * nothing but another "all".
 */
bool Covers(const Match &a, const Match &b, bool router)
{
	if (a.every_addr) {
		if (router && !b.every_addr)
			return false;
	} else {
		if (b.every_addr || a.addr.family != b.addr.family || a.as_source != b.as_source ||
		    a.addr.lo > b.addr.lo || b.addr.hi > a.addr.hi)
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

std::string Lines(int pairs)
{
	return std::to_string(pairs * 2) + (pairs * 2 == 1 ? " line" : " lines");
}

struct Entry {
	std::string origin; /* adapter the rule comes from */
	Rule rule;
	int mark;
};

/* One enabled rule: what it becomes, or why it writes nothing. */
void Report(const Entry &e, const std::string &adapter, bool compiled, const TcBlock *tb,
	    const MangleBlock *b4, const MangleBlock *b6, const Catalogue &cat, int *warnings,
	    Printer &pr)
{
	std::string who = (e.origin == adapter ? "" : e.origin + " ") + "rule " + std::to_string(e.rule.id);
	std::string problem = RuleProblem(e.rule, cat);
	const TcClass *cls = tb ? tb->ByMark(e.mark) : nullptr;
	int l4 = b4 && b4->mark_rules.count(e.mark) ? b4->mark_rules.at(e.mark) : 0;
	int l6 = b6 && b6->mark_rules.count(e.mark) ? b6->mark_rules.at(e.mark) : 0;
	std::string where = cls ? "class " + cls->classid + " (ceil " + std::to_string(strtoul(cls->ceil.c_str(), nullptr, 10)) + " kB/s), mark " + std::to_string(e.mark)
				: "mark " + std::to_string(e.mark);
	if (!compiled) {
		pr.Printf("  %s: %s\n", who.c_str(), problem.empty() ? "not compiled" : ("refused: " + problem).c_str());
		if (!problem.empty())
			(*warnings)++;
		return;
	}
	if (!problem.empty()) {
		pr.Printf("  %s: refused: %s; %s made, no lines\n", who.c_str(), problem.c_str(), where.c_str());
		(*warnings)++;
		return;
	}
	AddrSpan span;
	CheckSource(e.rule.source, &span);
	std::string v4 = Lines(l4) + " (IPv4)", v6 = Lines(l6) + " (IPv6)";
	if (l4 == 0 && span.family == 6)
		v4 = "no IPv4 lines (IPv6 source)";
	if (l6 == 0 && span.family == 4)
		v6 = "no IPv6 lines (IPv4 source)";
	if (l6 == 0 && span.family == 0 && e.origin == "upload")
		v6 = "no IPv6 lines (\"all\" is the IPv4 subnet of lbr0 here)";
	pr.Printf("  %s: %s, %s, %s\n", who.c_str(), where.c_str(), v4.c_str(), v6.c_str());
	if (l4 + l6 == 0) {
		pr.Printf("  %s: warning: writes no line and so shapes nothing\n", who.c_str());
		(*warnings)++;
	}
}

} // namespace

int CmdDump(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {"--rules-dir", "--output-dir"}, {"--no-ipv6"});
	Printer pr(o, "dump");
	if (!a.Positional().empty())
		throw UsageError{"dump takes no arguments besides its options"};
	std::string dir = a.Value("--rules-dir").value_or(DefaultRulesDir());
	/* never the live outputs: those say what the control script applied */
	std::string out = a.Value("--output-dir").value_or(DefaultDumpDir());
	if (!a.Value("--output-dir"))
		mkdir(out.c_str(), 0755);
	struct stat st;
	if (stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		fprintf(stderr, "qovatc: output directory %s does not exist\n", out.c_str());
		return pr.Done(kFail);
	}
	DumpFiles f = FilesIn(out);
	bool ipv6 = !a.Flag("--no-ipv6");
	std::vector<std::string> targets = {f.cmd, f.reset, f.rules6, f.rules};
	std::vector<FileId> before;
	for (const std::string &t : targets)
		before.push_back(Identify(t));

	DumpRun run = RunDump(o, dir, f, ipv6);
	if (run.result < 0)
		return pr.Done(ExplainDumpFailure(run, dir));
	pr.data().Set("mark_rules", json::Value::Num(run.result));
	json::Value files = json::Value::Array();

	pr.Printf("compiled %d mark rule(s) from %s\n", run.result, dir.c_str());
	bool any = false;
	const char *what[] = {"tc script", "tc reset script", "IPv6 mangle table", "IPv4 mangle table"};
	for (size_t i = 0; i < targets.size(); i++) {
		if (i == 2 && !ipv6)
			continue;
		bool written = Replaced(before[i], Identify(targets[i]));
		files.Push(json::Value::Object()
				   .Set("path", json::Value::Str(targets[i]))
				   .Set("kind", json::Value::Str(what[i]))
				   .Set("written", json::Value::Bool(written)));
		if (written) {
			pr.Printf("wrote %s (%s)\n", targets[i].c_str(), what[i]);
			any = true;
		} else {
			pr.Printf("kept  %s (%s): nothing compiled for it\n", targets[i].c_str(), what[i]);
		}
	}
	if (!any)
		pr.Printf("no rule was compiled: every output file was left as it was\n");
	if (!a.Value("--output-dir"))
		pr.Printf("nothing is applied by a dump: qovatc reload compiles and applies the rules\n");
	/* rules per interface: the marks of its comment block, in either table */
	RulesPerAdapter per;
	for (size_t i : {size_t(3), size_t(2)})
		if (Replaced(before[i], Identify(targets[i])))
			AddMangleMarks(targets[i], &per);
	json::Value adapters = json::Value::Array();
	for (const auto &[adapter, marks] : per) {
		pr.Printf("  %s: %zu rule(s)\n", adapter.c_str(), marks.size());
		adapters.Push(json::Value::Object()
				      .Set("adapter", json::Value::Str(adapter))
				      .Set("rules", json::Value::Num(static_cast<double>(marks.size()))));
	}
	pr.data().Set("files", files);
	pr.data().Set("adapters", adapters);
	return pr.Done(kOk);
}

int CmdCheck(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {"--rules-dir"}, {});
	if (!a.Positional().empty())
		throw UsageError{"check takes no arguments besides --rules-dir"};
	Printer pr(o, "check");
	std::string dir = a.Value("--rules-dir").value_or(DefaultRulesDir());
	TempDir tmp;
	if (!tmp.ok()) {
		fprintf(stderr, "qovatc: cannot create a temporary directory\n");
		return pr.Done(kFail);
	}
	DumpFiles f = FilesIn(tmp.path());
	DumpRun run = RunDump(o, dir, f, true);

	std::vector<MangleBlock> v4, v6;
	std::vector<TcBlock> tc;
	if (auto t = ReadWhole(f.rules))
		v4 = ParseMangle(*t);
	if (auto t = ReadWhole(f.rules6))
		v6 = ParseMangle(*t);
	if (auto t = ReadWhole(f.cmd))
		tc = ParseTcScript(*t);
	bool have_outputs = !v4.empty() || !v6.empty() || !tc.empty();

	Catalogue cat = LoadCatalogue();
	bool router = RouterTopology();
	AdapterRules upload;
	if (router)
		upload = LoadRules(dir, "upload", cat);
	int warnings = 0;
	std::vector<std::string> adapters = AdaptersIn(dir);
	if (adapters.empty())
		pr.Printf("no rule files in %s\n", dir.c_str());

	for (const std::string &adapter : adapters) {
		AdapterRules rules = adapter == "upload" && router ? upload : LoadRules(dir, adapter, cat);
		pr.Printf("%s:\n", adapter.c_str());
		if (!rules.ok) {
			pr.Printf("  cannot be read: the whole dump fails on it (see the messages below)\n");
			warnings++;
			continue;
		}
		for (const std::string &l : rules.lost) {
			pr.Printf("  ignored: %s\n", l.c_str());
			warnings++;
		}
		if (adapter == "upload" && router) {
			pr.Printf("  compiled after the own rules of each interface that lists \"upload rule\" (router topology)\n");
			continue;
		}
		std::vector<Entry> seq;
		int n = 0;
		for (const Rule &r : rules.rules)
			if (r.enabled == 1)
				seq.push_back(Entry{adapter, r, 101 + n++});
		bool upload_rules = false;
		const MangleBlock *b4 = FindBlock(v4, adapter);
		const MangleBlock *b6 = FindBlock(v6, adapter);
		std::string dev = b4 && !b4->device.empty() ? b4->device
				  : b6 && !b6->device.empty() ? b6->device : adapter;
		const TcBlock *tb = FindDevice(tc, dev);
		/* the upload pass adds its classes only on interfaces the platform enumerates */
		if (router && tb && tb->classes.size() > seq.size())
			for (const Rule &r : upload.rules)
				if (r.enabled == 1) {
					seq.push_back(Entry{"upload", r, 101 + n++});
					upload_rules = true;
				}
		bool compiled = b4 || b6 || tb;
		if (!compiled && !seq.empty()) {
			if (run.result < 0)
				pr.Printf("  not compiled: the dump fails (below)\n");
			else
				pr.Printf("  not compiled: no interface %s is up and usable%s\n", adapter.c_str(),
				       have_outputs ? "" : " (or no rule anywhere was compiled)");
		}
		/* in file order; disabled rules make no class and take no mark */
		std::vector<const Entry *> shown;
		size_t next = 0;
		for (const Rule &r : rules.rules) {
			if (r.enabled != 1) {
				pr.Printf("  rule %d: ignored: disabled\n", r.id);
				continue;
			}
			if (next < seq.size())
				Report(seq[next++], adapter, compiled, tb, b4, b6, cat, &warnings, pr);
		}
		for (; next < seq.size(); next++)
			Report(seq[next], adapter, compiled, tb, b4, b6, cat, &warnings, pr);
		/* a packet keeps the first mark it meets */
		for (size_t j = 0; j < seq.size(); j++) {
			if (!RuleProblem(seq[j].rule, cat).empty())
				continue;
			Match later = MatchOf(seq[j].rule, cat);
			for (size_t i = 0; i < j; i++) {
				if (!RuleProblem(seq[i].rule, cat).empty())
					continue;
				if (Covers(MatchOf(seq[i].rule, cat), later, router)) {
					pr.Printf("  warning: %srule %d can never match: %srule %d before it already catches all its traffic\n",
					       seq[j].origin == adapter ? "" : (seq[j].origin + " ").c_str(), seq[j].rule.id,
					       seq[i].origin == adapter ? "" : (seq[i].origin + " ").c_str(), seq[i].rule.id);
					warnings++;
					break;
				}
			}
		}
		std::vector<Rule> enabled;
		for (const Entry &e : seq)
			enabled.push_back(e.rule);
		RateCheck c = CheckRates(enabled);
		if (c.result != 0) {
			pr.Printf("  warning: %s%s\n", RateProblem(dev, c).c_str(),
			       upload_rules ? " (with the upload rules)" : "");
			warnings++;
		}
	}
	if (!run.messages.empty() && !o.verbose) {
		pr.Printf("messages of the compiler:\n");
		for (const std::string &m : run.messages)
			pr.Printf("  %s\n", m.c_str());
	}
	pr.data().Set("mark_rules", run.result < 0 ? json::Value{} : json::Value::Num(run.result));
	pr.data().Set("warnings", json::Value::Num(warnings));
	if (run.result < 0)
		return pr.Done(ExplainDumpFailure(DumpRun{run.result, {}}, dir));
	pr.Printf("%s: %d mark rule(s) would be written, %d warning(s)\n", warnings ? "check" : "ok",
	       run.result, warnings);
	return pr.Done(kOk);
}

int CmdDiff(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {"--rules-dir"}, {"--no-ipv6", "--exit-code"});
	if (!a.Positional().empty())
		throw UsageError{"diff takes no arguments besides its options"};
	std::string dir = a.Value("--rules-dir").value_or(DefaultRulesDir());
	Printer pr(o, "diff");
	/* with --exit-code, 1 means "changes pending", so trouble is 2 as for diff(1) */
	bool exit_code = a.Flag("--exit-code");
	auto trouble = [&](int rc) { return pr.Done(exit_code && rc == kFail ? 2 : rc); };
	if (!OnPath("diff")) {
		fprintf(stderr, "qovatc: the diff program is not on PATH\n");
		return trouble(kFail);
	}
	TempDir tmp;
	if (!tmp.ok()) {
		fprintf(stderr, "qovatc: cannot create a temporary directory\n");
		return trouble(kFail);
	}
	DumpFiles fresh = FilesIn(tmp.path());
	bool ipv6 = !a.Flag("--no-ipv6");
	DumpRun run = RunDump(o, dir, fresh, ipv6);
	if (run.result < 0)
		return trouble(ExplainDumpFailure(run, dir));
	/* what the control script really applied, or nothing */
	DumpFiles installed = AppliedFiles();
	std::vector<std::pair<std::string, std::string>> pairs = {
		{installed.rules, fresh.rules}, {installed.rules6, fresh.rules6},
		{installed.cmd, fresh.cmd}, {installed.reset, fresh.reset}};
	bool changes = false;
	json::Value files = json::Value::Array();
	for (const auto &[old_path, new_path] : pairs) {
		std::string name = new_path.substr(new_path.rfind('/') + 1);
		json::Value file = json::Value::Object();
		file.Set("name", json::Value::Str(name));
		file.Set("installed", Exists(old_path) ? json::Value::Str(old_path) : json::Value{});
		if (!Exists(new_path)) {
			if (Exists(old_path))
				pr.Printf("# %s: no new file (nothing compiled for it); a reload removes the applied one\n",
					  name.c_str());
			files.Push(file.Set("changed", json::Value::Bool(false)).Set("diff", json::Value::Str("")));
			continue;
		}
		RunResult d = Run({"diff", "-u", "--label", "applied/" + name, "--label", "new/" + name,
				   Exists(old_path) ? old_path : "/dev/null", new_path});
		if (d.status == 1) {
			pr.Printf("%s", d.out.c_str());
			changes = true;
		} else if (d.status != 0) {
			fprintf(stderr, "qovatc: diff failed on %s: %s", name.c_str(), d.err.c_str());
			return trouble(kFail);
		}
		files.Push(file.Set("changed", json::Value::Bool(d.status == 1))
				   .Set("diff", json::Value::Str(d.status == 1 ? d.out : "")));
	}
	if (!changes)
		pr.Printf("# no changes: a reload would apply the same files\n");
	pr.data().Set("changes", json::Value::Bool(changes));
	pr.data().Set("files", files);
	return pr.Done(exit_code && changes ? 1 : kOk, true);
}

} // namespace cli
