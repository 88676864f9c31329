/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* apply-plan: the control script's decisions, one step per call (internal; see apply_plan.h). */
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apply_inplace.h"
#include "apply_plan.h"
#include "cli.h"
#include "internal/control.h"

namespace cli {
namespace {

using namespace apply;

void Need(const std::vector<std::string> &w, size_t n, const char *usage)
{
	if (w.size() != n)
		throw UsageError{std::string("usage: qovatc apply-plan ") + usage};
}

/* The root deletions of every plain script given, once each; "bad FILE" for the others. */
int Roots(const std::vector<std::string> &w)
{
	std::set<std::string> seen;
	std::string del;
	for (size_t i = 2; i < w.size(); i++) {
		TcScript s;
		if (!ReadTcScript(w[i], &s)) {
			std::cout << "bad " << w[i] << "\n";
			continue;
		}
		for (const std::string &d : s.devices)
			if (seen.insert(d).second)
				del += "qdisc del dev " + d + " root\n";
	}
	return WriteText(w[1], del) ? kOk : kFail;
}

/* The state file with dev's line replaced by "dev text", at its end. */
int SetState(const std::vector<std::string> &w)
{
	std::string text;
	if (auto lines = ReadLines(w[1]))
		for (const std::string &l : *lines)
			if (l.substr(0, l.find(' ')) != w[2])
				text += l + "\n";
	text += w[2] + " " + w[3] + "\n";
	return WriteText(w[4], text) ? kOk : kFail;
}

/* The state of dev ("" when none), or the devices whose marks are not loaded. */
int StateOf(const std::vector<std::string> &w, bool unloaded)
{
	std::ifstream in(w[1], std::ios::binary);
	std::ostringstream text;
	if (in)
		text << in.rdbuf();
	for (const qova::DeviceState &d : qova::DeviceStatesParse(text.str())) {
		if (unloaded && d.state != "applied" && d.state != "kept")
			std::cout << d.dev << "\n";
		if (!unloaded && d.dev == w[2]) {
			std::cout << d.state << "\n";
			return kOk;
		}
	}
	return kOk;
}

/* Exit 0 when the kernel's tree of dev, as the batch w[3] read it, is dev's tree of script w[1]. */
int SameTree(const std::vector<std::string> &w)
{
	TcScript s;
	auto asked = ReadLines(w[3]);
	auto printed = ReadLines(w[3] + ".out");
	if (!ReadTcScript(w[1], &s) || !s.parsed.count(w[2]) || !asked || !printed)
		return kFail;
	KernelShow shown = ReadKernelShow(*asked, *printed);
	auto tree = shown.trees.find(w[2]);
	if (tree == shown.trees.end())
		return kFail;
	KernelTree k = ReadKernelTree(w[2], shown.qdiscs, tree->second, tree->second);
	std::vector<std::string> pre, post;
	std::string why;
	const std::vector<TcLine> &mine = s.parsed.at(w[2]);
	return InplaceChange(mine, mine, k, &pre, &post, &why) && pre.empty() && post.empty() ? kOk : kFail;
}

} // namespace

int CmdApplyPlan(const Options &, const std::vector<std::string> &w)
{
	if (w.empty())
		throw UsageError{"usage: qovatc apply-plan STEP ... (internal: the control script's)"};
	const std::string &step = w[0];
	if (step == "reload") {
		if (w.size() < 12)
			throw UsageError{"usage: qovatc apply-plan reload WORK LINKS NOROOT NEW_TC OLD_TC OLD_RESET "
					 "ETC_RESET MANGLE4 MANGLE6 OLD_STATE KERNEL_DIR|- [CONF FAMILY...]"};
		ReloadInput in{w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11] == "-" ? "" : w[11]};
		/* the marks planned in the same run: one process fewer, and each mark line read once */
		std::vector<int> fams;
		for (size_t i = 13; i < w.size(); i++)
			fams.push_back(w[i] == "6" ? 6 : 4);
		std::set<int> later;
		if (w.size() > 12 && w[12] + "/tc_rules.dump" == in.mangle4 && w[12] + "/tc_6_rules.dump" == in.mangle6)
			later.insert(fams.begin(), fams.end());
		std::ostringstream plan;
		int rc = PlanReload(in, plan, later);
		if (rc == 0 && w.size() > 12) {
			std::string bad;
			rc = PlannedMarks(plan.str(), w[12], in.work, fams, std::cerr, &bad);
			if (!bad.empty()) {
				std::cout << "bad mangle " << bad << "\n";
				return 1;
			}
		}
		std::cout << plan.str();
		return rc;
	}
	if (step == "same-tree") {
		Need(w, 4, "same-tree TC_SCRIPT DEVICE KERNEL");
		return SameTree(w);
	}
	if (step == "split") {
		Need(w, 3, "split TC_SCRIPT DIR");
		return SplitTc(w[1], w[2]);
	}
	if (step == "chunk") {
		Need(w, 3, "chunk PLAN START");
		auto plan = ReadLines(w[1]);
		if (!plan)
			return kFail;
		std::cout << ChunkEnd(*plan, std::stol(w[2])) << "\n";
		return kOk;
	}
	if (step == "marks") {
		if (w.size() < 3)
			throw UsageError{"usage: qovatc apply-plan marks CONF WORK FAMILY..."};
		std::vector<int> fams;
		for (size_t i = 3; i < w.size(); i++)
			fams.push_back(w[i] == "6" ? 6 : 4);
		return MarksPrepare(w[1], w[2], fams, std::cout, std::cerr);
	}
	if (step == "ours") {
		Need(w, 2, "ours SAVE_FILE");
		auto save = ReadLines(w[1]);
		if (!save)
			return kFail;
		std::cout << OursOf(*save);
		return kOk;
	}
	if (step == "device-marks") {
		Need(w, 5, "device-marks MANGLE_FILE DEVICE SAVE_FILE OUT");
		return DeviceMarks(w[1], w[2], w[3], w[4]);
	}
	if (step == "compose") {
		Need(w, 5, "compose NEW OLD OUT STATE");
		return Compose(w[1], w[2], w[3], w[4]);
	}
	if (step == "refusal") {
		Need(w, 7, "refusal DEVICE LINE BATCH RULES_DIR TC_ERRORS KEPT_AS");
		std::cerr << Refusal(w[1], std::stol(w[2]), w[3], w[4], w[5], w[6]);
		return kOk;
	}
	if (step == "roots") {
		if (w.size() < 2)
			throw UsageError{"usage: qovatc apply-plan roots OUT TC_SCRIPT..."};
		return Roots(w);
	}
	if (step == "set-state") {
		Need(w, 5, "set-state STATE DEVICE TEXT OUT");
		return SetState(w);
	}
	if (step == "state-of") {
		Need(w, 3, "state-of STATE DEVICE");
		return StateOf(w, false);
	}
	if (step == "unloaded") {
		Need(w, 2, "unloaded STATE");
		return StateOf(w, true);
	}
	throw UsageError{"apply-plan: unknown step " + step};
}

} // namespace cli
