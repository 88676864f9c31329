/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What the control script decides before it runs a tool: the plan of a
 * reload (which roots go, which lines each device gets, in which batch),
 * the loaders' input for the mark chains, the configuration in force after
 * some devices kept their previous one, and the splits of the tc script per
 * device. The script calls these as "qovatc apply-plan STEP ..." and only
 * runs tc and the loaders on what they wrote.
 */
#ifndef QOVATC_APPLY_PLAN_H
#define QOVATC_APPLY_PLAN_H

#include <map>
#include <set>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apply_grammar.h"

namespace cli::apply {

/* The most lines of one tc batch, unless a device alone has more. */
constexpr long kTcChunk = 8000;

/* The lines of a file (a last line without its line feed counts); nullopt when it cannot be read. */
std::optional<std::vector<std::string>> ReadLines(const std::string &path);
bool WriteText(const std::string &path, const std::string &text);

/* The devices of a tc script with their lines (without "tc ", root deletions left out), in order. */
struct TcScript {
	std::vector<std::string> devices;
	std::map<std::string, std::vector<std::string>> lines;
	std::map<std::string, std::vector<TcLine>> parsed;
};
/* A missing file is an empty script; false when a line is not one we write. */
bool ReadTcScript(const std::string &path, TcScript *s);

/* A mangle file as the dump writes it (missing: true, *exists false). */
bool MangleFileOk(const std::string &path, int family, bool *exists);

/*
 * The device states of "ip -o link show", as the script passes them:
 * " NAME:up NAME:down ... ", or "*" (every device counts as up).
 */
std::string LinkState(const std::string &links, const std::string &dev);

struct ReloadInput {
	std::string work, links, noroot;
	std::string newTc, oldTc, oldReset, etcReset, mangle4, mangle6;
	/* the state of the configuration in force, and the batch that read the kernel's trees ("" none) */
	std::string oldState, kernel;
};

/*
 * The kernel's trees as one "tc -force -batch" printed them: "qdisc show"
 * (every device's, each line naming it), then per device "qdisc show dev
 * D", "class show dev D" and "filter show dev D", whose lines name none.
 * A device's part starts at its qdisc lines and is taken as its own only
 * when they are the ones "qdisc show" gave for it, so a device that
 * printed nothing (gone meanwhile) shifts no other's lines onto it.
 */
struct KernelShow {
	std::vector<std::string> qdiscs;                        /* of "qdisc show" */
	std::map<std::string, std::vector<std::string>> trees; /* per device asked: its class and filter lines */
};
KernelShow ReadKernelShow(const std::vector<std::string> &batch, const std::vector<std::string> &printed);
/*
 * Writes n/ and o/ (devices, t.DEV.del; o/ also t.DEV.add), del, del.rb
 * and batch into the work directory, and prints "dev DEV up|down|missing
 * FIRST LAST" per new device; or prints "bad tc|mangle FILE" and fails.
 * A device whose tree can be changed in place (applied or kept in
 * in.oldState, up, of the same shape, and its kernel tree read by the
 * batch in.kernel, which printed in.kernel + ".out") is "inplace": its
 * root stays, p/DEV.pre runs before the marks load and p/DEV.post after
 * (n/t.DEV.add holds its new tree, should it be rebuilt); why the others
 * that could have been are rebuilt goes to p/rebuilt. "chunks" gets
 * "START END" (ChunkEnd) for line 1 and the first line of each device.
 * The mangle files of the families marksLater are left for PlannedMarks
 * to judge, in the same run.
 */
int PlanReload(const ReloadInput &in, std::ostream &out, const std::set<int> &marksLater = {});

/*
 * After PlanReload, for the outcome in which every device that is up
 * applies: its "state" into conf, and, for the families fams, the loaders'
 * input and the lines of MarksPrepare into work/lm_plan ("fail" when that
 * failed). Fails when the state cannot be written, or when the mangle file
 * of a family is not one the dump writes (*bad names it; PlanReload left
 * those of fams to it, as in.marksLater).
 */
int PlannedMarks(const std::string &plan, const std::string &conf, const std::string &work,
		 const std::vector<int> &fams, std::ostream &err, std::string *bad);

/* split_tc: devices and t.DEV.add / t.DEV.del of a tc script into dir. */
int SplitTc(const std::string &file, const std::string &dir);

/* The last line of the batch of the devices from line start on (plan lines as PlanReload prints). */
long ChunkEnd(const std::vector<std::string> &plan, long start);

/*
 * The loaders' input of families fams for configuration conf: mangle4.in,
 * mangle6.in; "FAM load|remove|none". Returns 2 when a mangle file is not
 * one the dump writes, 1 on other failures.
 */
int MarksPrepare(const std::string &conf, const std::string &work, const std::vector<int> &fams,
		 std::ostream &out, std::ostream &err);

/* What of the mangle table is ours, from a save file: "chain", "jump SPEC", "sub CHAIN", "goto DEV". */
std::string OursOf(const std::vector<std::string> &save);

/* The loader's input giving dev its marks of a mangle file beside save; 2 when the file has none. */
int DeviceMarks(const std::string &file, const std::string &dev, const std::string &save,
		const std::string &out);

/* The outputs of the configuration in force: newer blocks, kept ones from old, failed ones left out. */
int Compose(const std::string &newDir, const std::string &oldDir, const std::string &outDir,
	    const std::string &state);

/* Why tc refused line n of batch (of device dev), in words, with the rule behind its class. */
std::string Refusal(const std::string &dev, long n, const std::string &batch, const std::string &rules,
		    const std::string &errFile, const std::string &kept);

} // namespace cli::apply

#endif
