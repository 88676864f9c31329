/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* dump and diff: compiling the rules and showing what comes out. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "cli.h"
#include "dump_summary.h"
#include "firewall_tc_rule_dump/internal.h"
#include "internal/atomic_file.h"
#include "json.h"
#include "outputs.h"

namespace cli {

namespace {

// Compiles the rule files into tc scripts and mangle tables and reports the result, either by
// writing them to an output directory or by comparing a throwaway set with the files last applied.
// Both commands name their files with FilesIn, compile with RunDump and stop on a negative result,
// leaving the exit code to ExplainDumpFailure. The dump identifies each output before and after
// the compile, because only the difference tells which files were rewritten, so the first reading
// has to come before RunDump.
struct FileId {
	bool exists = false;
	ino_t ino = 0;
	timespec mtime{};
};

// A failed stat, for whatever reason, leaves exists false, so a path that cannot be looked up
// counts as missing.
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

/* What the dump left out, from its record and the rule files it read. */
std::vector<LeftOut> LeftOutFrom(const DumpRun &run, const std::string &dir)
{
	Catalogue cat;
	LeftOutSources src;
	src.enabled = [&](const std::string &adapter) {
		if (!Exists(dir + "/" + adapter + ".conf"))
			return 0;
		AdapterRules rules = LoadRules(dir, adapter, cat);
		if (!rules.ok)
			return -1;
		int n = 0;
		for (const Rule &r : rules.rules)
			n += r.enabled == 1 ? 1 : 0;
		return n;
	};
	src.dropped = [&](const std::string &adapter) {
		std::vector<std::string> out;
		if (!Exists(dir + "/" + adapter + ".conf"))
			return out;
		/* "PATH:LINE: text" as "line LINE: text": the file is named beside it */
		std::string at = dir + "/" + adapter + ".conf:";
		for (const Finding &f : LoadRules(dir, adapter, cat).findings)
			if (f.drops)
				out.push_back(f.text.rfind(at, 0) == 0 ? "line " + f.text.substr(at.size())
								       : f.text);
		return out;
	};
	src.words = [](const qova::Verdict &v) { return ReasonText(v); };
	return LeftOutOf(run.trace, src);
}

/* The report beside the outputs, replaced as they are: false when it could not be. */
bool LeftOutWrite(const std::string &path, const std::string &text)
{
	qova::AtomicFile f;
	std::string tmp = path + ".tmp";
	if (!f.Create(tmp.c_str()))
		return false;
	fputs(text.c_str(), f.stream());
	return f.Finish() && f.Install(path.c_str()) == qova::Installed::kYes;
}

// A new inode shows a file renamed into place, a new mtime one rewritten in place. A file that
// appeared during the run counts as replaced; one that vanished does not.
bool Replaced(const FileId &before, const FileId &after)
{
	return after.exists && (!before.exists || before.ino != after.ino ||
				before.mtime.tv_sec != after.mtime.tv_sec ||
				before.mtime.tv_nsec != after.mtime.tv_nsec);
}

/* Whether the file at path holds exactly text (a file that cannot be read does not). */
bool SameAs(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
		    static_cast<uint64_t>(st.st_size) == text.size();
	std::vector<char> buf(same ? 1 << 16 : 0);
	size_t at = 0;
	while (same) {
		ssize_t n = read(fd, buf.data(), buf.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 || (n == 0 && at != text.size()) ||
		    at + static_cast<size_t>(n) > text.size() ||
		    memcmp(buf.data(), text.data() + at, static_cast<size_t>(n)) != 0)
			same = false;
		if (n <= 0)
			break;
		at += static_cast<size_t>(n);
	}
	close(fd);
	return same;
}

} // namespace

int CmdDump(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {"--rules-dir", "--output-dir", "--left-out"}, {"--no-ipv6"});
	Printer pr(o, "dump");
	if (!a.Positional().empty())
		throw UsageError{"dump takes no arguments besides its options"};
	std::string dir = a.Value("--rules-dir").value_or(DefaultRulesDir());
	/* never the live outputs: those say what the control script applied */
	std::string out = a.Value("--output-dir").value_or(DefaultDumpDir());
	if (!a.Value("--output-dir"))
		for (const char *d : {"/var", "/var/lib", "/var/lib/qovatc", "/var/lib/qovatc/dump"})
			mkdir(Root(d).c_str(), 0755); /* what is missing of it */
	struct stat st;
	if (stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		Fail("output directory %s does not exist\n", out.c_str());
		return pr.Done(kFail);
	}
	DumpFiles f = FilesIn(out);
	bool ipv6 = !a.Flag("--no-ipv6");
	std::vector<std::string> targets = {f.cmd, f.reset, f.rules6, f.rules};
	std::vector<FileId> before;
	for (const std::string &t : targets)
		before.push_back(Identify(t));

	/* the entries and their rules' marks are enough here: no record per rule */
	DumpRun run = RunDump(o, dir, f, ipv6, false);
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
	/* rules per interface: the marks of its comment block, in either table written */
	RulesPerAdapter per = RulesPerAdapterOf(run.trace, Replaced(before[3], Identify(targets[3])),
						ipv6 && Replaced(before[2], Identify(targets[2])));
	json::Value adapters = json::Value::Array();
	for (const auto &[adapter, marks] : per) {
		pr.Printf("  %s: %zu rule(s)\n", adapter.c_str(), marks.size());
		adapters.Push(json::Value::Object()
				      .Set("adapter", json::Value::Str(adapter))
				      .Set("rules", json::Value::Num(static_cast<double>(marks.size()))));
	}
	pr.data().Set("files", files);
	pr.data().Set("adapters", adapters);
	/* asked for by the control script, which applies what the dump wrote */
	if (std::optional<std::string> report = a.Value("--left-out")) {
		std::vector<LeftOut> left = LeftOutFrom(run, dir);
		json::Value items = json::Value::Array();
		for (const LeftOut &l : left) {
			pr.Printf("left out on %s: %s\n", l.device.c_str(), l.text.c_str());
			items.Push(json::Value::Object()
					   .Set("device", json::Value::Str(l.device))
					   .Set("text", json::Value::Str(l.text)));
		}
		pr.data().Set("left_out", items);
		if (!LeftOutWrite(*report, LeftOutLines(left))) {
			Fail("cannot write %s: %s\n", report->c_str(), strerror(errno));
			return pr.Done(kFail);
		}
	}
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
		Fail("the diff program is not on PATH\n");
		return trouble(kFail);
	}
	bool ipv6 = !a.Flag("--no-ipv6");
	/* the outputs as the dump would write them, in memory: no record per rule is needed */
	qova::RenderedOutputs fresh;
	DumpRun run = RenderDump(o, dir, ipv6, &fresh);
	if (run.result < 0)
		return trouble(ExplainDumpFailure(run, dir));
	/* what the control script really applied, or nothing */
	DumpFiles installed = AppliedFiles();
	struct Pair {
		std::string old_path;
		bool written; /* the dump would install the new file */
		const std::string *text;
	};
	const Pair pairs[] = {{installed.rules, fresh.rules, &fresh.rules_text},
			      {installed.rules6, fresh.rules6, &fresh.rules6_text},
			      {installed.cmd, fresh.scripts, &fresh.cmd_text},
			      {installed.reset, fresh.scripts, &fresh.reset_text}};
	bool changes = false;
	/* the links' settings, against the rule files as they were applied */
	json::Value links = json::Value::Array();
	std::string applied_rules = AppliedDir() + "/rules";
	if (Exists(applied_rules)) {
		std::vector<std::string> names = AdaptersIn(applied_rules);
		for (const std::string &n : AdaptersIn(dir))
			if (std::find(names.begin(), names.end(), n) == names.end())
				names.push_back(n);
		for (const std::string &n : names) {
			qova::LinkRead was = qova::LinkSettingsRead(applied_rules.c_str(), n.c_str());
			qova::LinkRead now = qova::LinkSettingsRead(dir.c_str(), n.c_str());
			std::string before = LinkWords(was.settings), after = LinkWords(now.settings);
			if (before == after)
				continue;
			pr.Printf("# link of %s: %s -> %s\n", n.c_str(), before.c_str(), after.c_str());
			links.Push(json::Value::Object()
					   .Set("adapter", json::Value::Str(n))
					   .Set("applied", json::Value::Str(before))
					   .Set("new", json::Value::Str(after)));
		}
	}
	pr.data().Set("links", links);
	json::Value files = json::Value::Array();
	for (const auto &[old_path, written, text] : pairs) {
		std::string name = old_path.substr(old_path.rfind('/') + 1);
		json::Value file = json::Value::Object();
		file.Set("name", json::Value::Str(name));
		file.Set("installed", Exists(old_path) ? json::Value::Str(old_path) : json::Value{});
		if (!written) {
			/* a reload removes the applied file: that changes what runs */
			bool removed = Exists(old_path);
			if (removed)
				pr.Printf("# %s: no new file (nothing compiled for it); a reload removes the applied one\n",
					  name.c_str());
			changes = changes || removed;
			files.Push(file.Set("changed", json::Value::Bool(removed))
					   .Set("removed", json::Value::Bool(removed))
					   .Set("diff", json::Value::Str("")));
			continue;
		}
		/* the same bytes need no diff(1): what it would say is nothing */
		RunResult d;
		if (SameAs(old_path, *text))
			d.status = 0;
		else
			d = Run({"diff", "-u", "--label", "applied/" + name, "--label", "new/" + name,
				 Exists(old_path) ? old_path : "/dev/null", "-"},
				text);
		if (d.status == 1) {
			pr.Printf("%s", d.out.c_str());
			changes = true;
		} else if (d.status != 0) {
			Fail("diff failed on %s: %s", name.c_str(), d.err.c_str());
			return trouble(kFail);
		}
		files.Push(file.Set("changed", json::Value::Bool(d.status == 1))
				   .Set("removed", json::Value::Bool(false))
				   .Set("diff", json::Value::Str(d.status == 1 ? d.out : "")));
	}
	if (!changes)
		pr.Printf("# no changes: a reload would apply the same files\n");
	pr.data().Set("changes", json::Value::Bool(changes));
	pr.data().Set("files", files);
	return pr.Done(exit_code && changes ? 1 : kOk, true);
}

} // namespace cli
