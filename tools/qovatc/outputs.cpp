/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reading back what the dump wrote, and the checks the dump applies to rates. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "json.h"
#include "outputs.h"
#include "qovatc.h"

namespace cli {

namespace {

// Reads the files of a dump back into blocks, one per adapter or device, runs the dump itself and
// puts its failures into words. Both parsers work line by line: a header line opens a block and
// the lines after it fill the block opened last, so the order of lines carries meaning. Values are
// found by the word before them, and an absent one reads as "". The record of a run, with its
// result, trace and messages, is what the failure report is later made from.
std::string After(const std::vector<std::string> &t, const std::string &key)
{
	for (size_t i = 0; i + 1 < t.size(); i++)
		if (t[i] == key)
			return t[i + 1];
	return "";
}

} // namespace

// A line "#eth0 " opens the block eth0, with the blanks at its end removed. Each POSTROUTING line
// after it adds to that block until the next "#" line.
std::vector<MangleBlock> ParseMangle(const std::string &text)
{
	std::vector<MangleBlock> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		if (!line.empty() && line[0] == '#') {
			std::string name = line.substr(1);
			while (!name.empty() && name.back() == ' ')
				name.pop_back();
			out.push_back(MangleBlock{name, "", {}});
			continue;
		}
		// Rule lines before the first header belong to no adapter. Skipping them also keeps
		// out.back() from being called on an empty vector, which is undefined.
		if (line.rfind("-A POSTROUTING", 0) != 0 || out.empty())
			continue;
		std::vector<std::string> t = Tokens(line);
		if (out.back().device.empty())
			out.back().device = After(t, "-o");
		std::string mark = After(t, "--set-xmark");
		// A mark not yet in the map starts at 0, so three lines with mark 5 end as 5 -> 3. atoi
		// stops at the first character that is no digit, so "5/0xff" counts under 5.
		if (!mark.empty())
			out.back().mark_rules[atoi(mark.c_str())]++;
	}
	return out;
}

// The first match wins. The pointer leads into blocks, so it is good only while that vector lives
// and does not change.
const MangleBlock *FindBlock(const std::vector<MangleBlock> &blocks, const std::string &adapter)
{
	for (const MangleBlock &b : blocks)
		if (b.adapter == adapter)
			return &b;
	return nullptr;
}

// A class that no filter line named keeps the mark -1.
const TcClass *TcBlock::ByMark(int mark) const
{
	for (const TcClass &c : classes)
		if (c.mark == mark)
			return &c;
	return nullptr;
}

// "tc qdisc add dev eth0 root handle 1: htb" opens a block with handle "1". A class with parent
// "1:" hangs directly on the root and is left out; one with parent "1:1" is kept. A filter line
// then gives its class the mark.
std::vector<TcBlock> ParseTcScript(const std::string &text)
{
	std::vector<TcBlock> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> t = Tokens(line);
		// The size test comes first, so t[0] to t[2] exist when they are read.
		if (t.size() < 5 || t[0] != "tc" || t[2] != "add")
			continue;
		std::string dev = After(t, "dev");
		if (t[1] == "qdisc" && After(t, "dev") != "" && std::find(t.begin(), t.end(), "root") != t.end()) {
			std::string handle = After(t, "handle");
			if (!handle.empty() && handle.back() == ':')
				handle.pop_back();
			out.push_back(TcBlock{dev, handle, {}});
			continue;
		}
		// A device's lines count only while its own root line is the latest one seen.
		if (out.empty() || out.back().dev != dev)
			continue;
		TcBlock &b = out.back();
		if (t[1] == "class" && After(t, "parent") != b.handle + ":") {
			b.classes.push_back(TcClass{After(t, "classid"), After(t, "rate"), After(t, "ceil"), -1});
		} else if (t[1] == "filter") {
			// Only classes already stored are searched, so a class line has to precede its filter
			// line.
			std::string classid = After(t, "classid");
			int mark = atoi(After(t, "handle").c_str());
			for (TcClass &c : b.classes)
				if (c.classid == classid)
					c.mark = mark;
		}
	}
	return out;
}

const TcBlock *FindDevice(const std::vector<TcBlock> &blocks, const std::string &dev)
{
	for (const TcBlock &b : blocks)
		if (b.dev == dev)
			return &b;
	return nullptr;
}

DumpFiles FilesIn(const std::string &dir)
{
	return DumpFiles{dir + "/tc_rules.dump", dir + "/tc_6_rules.dump", dir + "/tc_cmd.sh",
			 dir + "/tc_cmd.sh.reset"};
}

DumpFiles StandardFiles()
{
	return DumpFiles{Root("/etc/tc_rules.dump"), Root("/etc/tc_6_rules.dump"),
			 Root("/etc/tc_cmd.sh"), Root("/etc/tc_cmd.sh.reset")};
}

std::string AppliedDir()
{
	return Root("/run/qovatc/applied");
}

DumpFiles AppliedFiles()
{
	return FilesIn(AppliedDir());
}

std::string DefaultDumpDir()
{
	return Root("/var/lib/qovatc/dump"); /* CmdDump makes it */
}

DumpRun RunDump(const Options &, const std::string &rules_dir, const DumpFiles &f, bool ipv6,
	       bool rules)
{
	DumpRun run;
	run.trace.rules = rules;
	QOVA_FW_TC_DUMP_PATHS paths{};
	if (f.rules.size() >= sizeof paths.rules_path || f.rules6.size() >= sizeof paths.rules6_path ||
	    f.cmd.size() >= sizeof paths.cmd_path)
		throw UsageError{"output-dir: the output paths are longer than 4095 characters"};
	snprintf(paths.rules_path, sizeof paths.rules_path, "%s", f.rules.c_str());
	if (ipv6)
		snprintf(paths.rules6_path, sizeof paths.rules6_path, "%s", f.rules6.c_str());
	snprintf(paths.cmd_path, sizeof paths.cmd_path, "%s", f.cmd.c_str());
	/* an edit in progress is waited for, never compiled half-made */
	RuleDirLock lock(rules_dir, true);
	if (!lock.ok()) {
		LockRefused(rules_dir);
		return run;
	}
	LogCapture log;
	run.result = qova::RulesDumpTraced(rules_dir.c_str(), &paths, &run.trace);
	run.messages = log.Finish();
	return run;
}

namespace {

/* A compile under the rule store's lock, shared, with the library's messages kept. */
template <class Compile> DumpRun Compiled(const std::string &rules_dir, bool rules, Compile compile)
{
	DumpRun run;
	run.trace.rules = rules;
	/* an edit in progress is waited for, never compiled half-made */
	RuleDirLock lock(rules_dir, true);
	if (!lock.ok()) {
		LockRefused(rules_dir);
		return run;
	}
	LogCapture log;
	run.result = compile(&run.trace);
	run.messages = log.Finish();
	return run;
}

} // namespace

DumpRun PlanDump(const Options &, const std::string &rules_dir, bool ipv6, bool rules)
{
	return Compiled(rules_dir, rules, [&](qova::DumpTrace *trace) {
		return qova::DumpDecide(rules_dir.c_str(), ipv6, trace);
	});
}

DumpRun PlanDumpEach(const Options &, const std::string &rules_dir, bool ipv6,
		     const std::function<void(qova::EntryPlan &)> &take)
{
	return Compiled(rules_dir, true, [&](qova::DumpTrace *trace) {
		return qova::DumpDecide(rules_dir.c_str(), ipv6, trace, take);
	});
}

DumpRun RenderDump(const Options &, const std::string &rules_dir, bool ipv6,
		   qova::RenderedOutputs *out)
{
	return Compiled(rules_dir, false, [&](qova::DumpTrace *trace) {
		return qova::DumpRender(rules_dir.c_str(), ipv6, trace, out);
	});
}

std::string RateProblem(const qova::EntryTrace &e)
{
	const qova::RateSplit &c = e.rates;
	bool upload = false;
	for (const qova::RuleTrace &r : e.rules)
		upload = upload || (r.enabled && r.adapter == qova::kUploadAdapter);
	std::string with = upload ? " (with the upload rules)" : "";
	char buf[512];
	if (e.status == -2 && e.link_over) {
		std::string who;
		for (const qova::RuleTrace &r : e.rules)
			if (r.enabled)
				who += (who.empty() ? "" : ", ") + r.adapter + " " + std::to_string(r.id) +
				       " (" + std::to_string(qova::GuaranteeOf(static_cast<uint32_t>(r.minrate))) +
				       ")";
		snprintf(buf, sizeof buf,
			 "the guaranteed rates of %s add up to %llu kB/s, more than its link rate %u kB/s",
			 e.name.c_str(), static_cast<unsigned long long>(e.link_split.guaranteed),
			 e.link.rate);
		return buf + (who.empty() ? "" : ": " + who);
	}
	if (e.status == -2)
		snprintf(buf, sizeof buf,
			 "the maximum rates of %s add up to %.0f kB/s, more than the limit %u kB/s",
			 e.name.c_str(), c.maxTotal, kRateLimit);
	else if (e.status == -3)
		snprintf(buf, sizeof buf,
			 "%s: the largest maximum, %u kB/s, is more than the %u kB/s left for each of its "
			 "%u rule(s) without a maximum (limit %u kB/s minus the %.0f kB/s of fixed maximums)",
			 e.name.c_str(), c.maxValue, c.share, c.unlimited, kRateLimit, c.maxTotal);
	else
		return "";
	return buf + with;
}

int ExplainDumpFailure(const DumpRun &run, const std::string &)
{
	int rc = kFail;
	if (run.result == -2 || run.result == -3) {
		rc = run.result == -2 ? kOverLimit : kOverShare;
		bool named = false;
		for (const qova::EntryTrace &e : run.trace.entries) {
			std::string why = RateProblem(e);
			if (!why.empty()) {
				Fail("dump failed: %s\n", why.c_str());
				named = true;
			}
		}
		if (!named)
			Fail("dump failed: %s\n",
				run.result == -2 ? "the maximum rates of an interface add up to more than 4294967 kB/s"
						 : "a maximum rate is larger than the share left for the rules without a maximum");
	} else {
		for (const qova::EntryTrace &e : run.trace.entries)
			if (!e.link_verdict.ok())
				Fail("dump failed: %s: %s (the [%s] section of %s)\n", e.name.c_str(),
				     ReasonText(e.link_verdict).c_str(), qova::kAdapterSection,
				     e.link_file.c_str());
		Fail("dump failed; no output file was changed\n");
	}
	if (!run.messages.empty()) {
		Fail("the library reported:\n");
		for (const std::string &m : run.messages)
			Detail("  %s", m.c_str());
	}
	return rc;
}

} // namespace cli
