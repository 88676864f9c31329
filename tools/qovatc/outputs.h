/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reading back what the dump wrote, and running it. */
#ifndef QOVATC_OUTPUTS_H
#define QOVATC_OUTPUTS_H

#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "counters.h"
#include "firewall_tc_rule_dump/plan.h"
#include "firewall_tc_rule_dump/trace.h"

namespace cli {

/* One "#<adapter> " block of a mangle-table file. */
struct MangleBlock {
	std::string adapter;
	std::string device;           /* from the lines' "-o", or empty */
	std::map<int, int> mark_rules; /* mark -> number of MARK lines */
};
std::vector<MangleBlock> ParseMangle(const std::string &text);
const MangleBlock *FindBlock(const std::vector<MangleBlock> &blocks, const std::string &adapter);

struct TcClass {
	std::string classid;
	std::string rate, ceil;
	int mark = -1;
};
/* One device of a tc script: its root handle and level-2 classes. */
struct TcBlock {
	std::string dev;
	std::string handle;
	std::vector<TcClass> classes;
	const TcClass *ByMark(int mark) const;
};
std::vector<TcBlock> ParseTcScript(const std::string &text);
const TcBlock *FindDevice(const std::vector<TcBlock> &blocks, const std::string &dev);

/* The dump's four files in a directory, or the standard ones under the root. */
struct DumpFiles {
	std::string rules, rules6, cmd, reset;
};
DumpFiles FilesIn(const std::string &dir);
DumpFiles StandardFiles();
/* What the control script applied: its copy in /run/qovatc/applied (under the
 * root), gone after a reboot as the kernel's state is. */
std::string AppliedDir();
DumpFiles AppliedFiles();
/* Where a dump without --output-dir writes: /var/lib/qovatc/dump (under the root). */
std::string DefaultDumpDir();

/* Runs the dump; the result, the library's messages and what it decided. */
struct DumpRun {
	int result = -1;
	std::vector<std::string> messages;
	qova::DumpTrace trace;
};
/* rules false: the trace keeps the entries and their rules' marks, not each rule */
DumpRun RunDump(const Options &o, const std::string &rules_dir, const DumpFiles &f, bool ipv6,
		bool rules = true);
/* The same compile, its decisions kept in memory and no file written. */
DumpRun PlanDump(const Options &o, const std::string &rules_dir, bool ipv6, bool rules = true);
/* The same with every rule kept, each entry handed to take as it is planned (see DumpDecide). */
DumpRun PlanDumpEach(const Options &o, const std::string &rules_dir, bool ipv6,
		     const std::function<void(qova::EntryPlan &)> &take);
/* ... and the four outputs rendered in memory, as the dump would write them, into out. */
DumpRun RenderDump(const Options &o, const std::string &rules_dir, bool ipv6,
		   qova::RenderedOutputs *out);
/* The rate failure of an entry in words, or "". */
std::string RateProblem(const qova::EntryTrace &e);
/* Exit code and a plain explanation of a failed dump. */
int ExplainDumpFailure(const DumpRun &run, const std::string &rules_dir);

} // namespace cli

#endif
