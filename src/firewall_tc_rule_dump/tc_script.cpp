/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The level-1 class of each interface with its rate check, and the tc
 * script with its reset script.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/atomic_file.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/raii.h"
#include "internal.h"
#include "out.h"
#include "plan.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

/* Fixed values of the script: r2q, class quantum. */
constexpr int kR2q = 1;
constexpr int kQuantum = 2048;

/*
 * tc refuses "rate 0kbps", and a negative guaranteed rate from a rule file
 * (printed signed), and would drop the class, its leaf and its filter while
 * the script goes on; 1kbps is the smallest rate it takes.
 */
unsigned PrintedRate(unsigned rate)
{
	return GuaranteeOf(rate);
}

/* Each item as its format would print it; every one begins with its own line break. */
void WriteBegin(FILE *fp, const char *dev)
{
	/* "\n######## Begin of %s #######", "\n#reset %s", "\ntc qdisc del dev %s root" */
	out::Put(fp, "\n######## Begin of "sv, dev, " #######\n#reset "sv, dev,
		 "\ntc qdisc del dev "sv, dev, " root"sv);
}

void WriteEnd(FILE *fp, const char *dev)
{
	out::Put(fp, "\n######## End of "sv, dev, " #######\n"sv);
}

/* A leaf's kind as tc takes it: cake without a rate of its own, HTB shapes. */
std::string_view LeafKind(const char *kind)
{
	return strcmp(kind, "cake") == 0 ? "cake besteffort"sv : std::string_view(kind);
}

/* The size table of a link, " stab overhead N linklayer L", or nothing. */
std::string StabOf(const TreeLink *link)
{
	std::string stab;
	if (!link || !link->settings.stab())
		return stab;
	stab = " stab";
	if (link->settings.overhead >= 0)
		stab += " overhead " + std::to_string(link->settings.overhead);
	if (link->settings.linklayer != Linklayer::kNone)
		stab += " linklayer "s + LinklayerName(link->settings.linklayer);
	return stab;
}

void WriteTree(FILE *fp, const QOVA_FW_TC_QDISC *q, bool ipv6, const TreeLink *link)
{
	WriteBegin(fp, q->dev);
	/* measured once: they stand in every line of the tree */
	const std::string_view dev = q->dev, handle = q->handle;
	const bool rated = link && link->settings.rate > 0;

	/* "\ntc qdisc add dev %s root handle %s: %s default %d r2q %d" */
	out::Put(fp, "\n\n#add root qdisc"sv);
	out::Put(fp, "\ntc qdisc add dev "sv, dev, " root handle "sv, handle, ":"sv,
		 std::string_view(StabOf(link)), ' ', q->kind, " default "sv, kDefaultClassMinor,
		 " r2q "sv, kR2q);

	/* "\ntc class add dev %s parent %s: classid %s %s rate %dkbps ceil %dkbps quantum %d" */
	out::Put(fp, "\n\n#add level 1 class"sv);
	for (const QOVA_FW_TC_CLASS *c = q->level1_classes; c; c = c->next)
		out::Put(fp, "\ntc class add dev "sv, dev, " parent "sv, handle, ": classid "sv, c->classid,
			 ' ', c->kind, " rate "sv, static_cast<int>(c->rate), "kbps ceil "sv,
			 static_cast<int>(c->ceil), "kbps quantum "sv, kQuantum);

	/* "\ntc class add dev %s parent %s classid %s %s rate %dkbps ceil %dkbps prio %d quantum %d" */
	/* what every line of a kind begins with, put together once per tree */
	const std::string classHead = "\ntc class add dev "s + std::string(dev) + " parent ";
	/* one buffer for the lines of a tree: it goes to the stream as it fills */
	out::Line lines(fp);
	lines << "\n\n#add level 2 class"sv;
	for (const QOVA_FW_TC_CLASS *c = q->level2_classes; c; c = c->next)
		lines << std::string_view(classHead) << c->parent << " classid "sv << c->classid << ' '
		      << c->kind << " rate "sv << static_cast<int>(PrintedRate(c->rate))
		      << "kbps ceil "sv << static_cast<int>(c->ceil) << "kbps prio "sv
		      << static_cast<int>(c->prio) << " quantum "sv << kQuantum;
	/* unmarked traffic: what the link leaves of the guarantees, the lowest priority */
	if (rated)
		lines << std::string_view(classHead) << handle << ":1 classid "sv << handle << ':'
		      << kDefaultClassMinor << " htb rate "sv << static_cast<int>(link->default_rate)
		      << "kbps ceil "sv << static_cast<int>(link->settings.rate) << "kbps prio "sv
		      << kDefaultClassPrio << " quantum "sv << kQuantum;

	/* "\ntc qdisc add dev %s parent %s handle %s: %s" */
	const std::string qdiscHead = "\ntc qdisc add dev "s + std::string(dev) + " parent ";
	lines << "\n\n#add leaf qdisc"sv;
	for (const QOVA_FW_TC_CLASS *c = q->level2_classes; c; c = c->next)
		if (const QOVA_FW_TC_QDISC *leaf = c->qdisc)
			lines << std::string_view(qdiscHead) << leaf->parent << " handle "sv
			      << leaf->handle << ": "sv << LeafKind(leaf->kind);
	if (rated)
		lines << std::string_view(qdiscHead) << handle << ':' << kDefaultClassMinor
		      << " handle "sv << kDefaultLeafHandle << ": "sv
		      << LeafKind(LeafName(link->settings.leaf));

	/* "\ntc filter add dev %s parent %s: protocol ip[v6] handle %s fw classid %s" */
	const std::string filterHead =
		"\ntc filter add dev "s + std::string(dev) + " parent " + std::string(handle);
	const std::string head4 = filterHead + ": protocol ip handle ";
	const std::string head6 = filterHead + ": protocol ipv6 handle ";
	lines << "\n\n#add filter"sv;
	for (const QOVA_FW_TC_CLASS *c = q->level2_classes; c; c = c->next) {
		const std::string_view mark = c->mark, classid = c->classid;
		lines << std::string_view(head4) << mark << " fw classid "sv << classid;
		if (ipv6)
			lines << std::string_view(head6) << mark << " fw classid "sv << classid;
	}
	lines.Flush();

	WriteEnd(fp, q->dev);
}

void WriteResetTree(FILE *fp, const QOVA_FW_TC_QDISC *q)
{
	WriteBegin(fp, q->dev);
	WriteEnd(fp, q->dev);
}

} // namespace

void TreeWrite(FILE *cmd, FILE *reset, const QOVA_FW_TC_QDISC *q, bool ipv6, const TreeLink *link)
{
	WriteTree(cmd, q, ipv6, link);
	WriteResetTree(reset, q);
}

int ClassCeilFill(int handle, QOVA_FW_TC_CLASS *level2, QOVA_FW_TC_CLASS **level1)
{
	ClassPtr top(static_cast<QOVA_FW_TC_CLASS *>(calloc(1, sizeof(QOVA_FW_TC_CLASS))));
	if (!top) {
		QLOG_LASTERR("Fail to allocate tc class[0x%04X %s:%d]");
		return -1;
	}
	snprintf(top->parent, sizeof top->parent, "%d:", handle);
	snprintf(top->classid, sizeof top->classid, "%d:%d", handle, 1);
	snprintf(top->kind, sizeof top->kind, "%s", "htb");

	if (!level2 || !level1) {
		QLOG("Bad parameters");
		return -1;
	}

	std::vector<uint32_t> ceils;
	for (const QOVA_FW_TC_CLASS *c = level2; c; c = c->next)
		ceils.push_back(c->ceil);
	RateSplit split = RatesSplit(ceils);
	if (split.result == -2) {
		QLOG_LASTERR("illegal tc value: manual maxTotal(%f) larger than TC_VALUE_MAX(%u)[0x%04X %s:%d]",
			     split.maxTotal, kTcValueMax);
		return -2;
	}
	if (split.result == -3) {
		QLOG_LASTERR("illegal tc value: maxValue(%u) larger than avgUnlimitValue(%u)[0x%04X %s:%d]",
			     split.maxValue, split.share);
		return -3;
	}
	if (split.unlimited > 0)
		for (QOVA_FW_TC_CLASS *c = level2; c; c = c->next)
			if (c->ceil == 0)
				c->ceil = split.share;
	unsigned rate = split.level1;
	top->rate = rate;
	top->ceil = rate;
	*level1 = top.release();
	return 0;
}

TcScripts::TcScripts(const char *cmdPath) : cmdPath_(cmdPath ? cmdPath : "")
{
	named_ = cmdPath && ComposePath(resetPath_, sizeof resetPath_, "%s.reset", cmdPath) &&
		 ComposePath(cmdTmp_, sizeof cmdTmp_, "%s.tmp", cmdPath) &&
		 ComposePath(resetTmp_, sizeof resetTmp_, "%s.tmp", resetPath_);
}

bool TcScripts::Open()
{
	if (opened_)
		return ready_;
	opened_ = true;
	if (!named_)
		return false;
	if (!cmd_.Create(cmdTmp_)) {
		openErrno_ = errno;
		failedPath_ = cmdTmp_;
		return false;
	}
	out::LargeBuffer(cmd_.stream(), &cmdBuf_);
	if (!reset_.Create(resetTmp_)) {
		openErrno_ = errno;
		failedPath_ = resetTmp_;
		return false;
	}
	ready_ = true;
	return true;
}

void TcScripts::Add(const QOVA_FW_TC_QDISC *q, bool ipv6, const TreeLink *link)
{
	if (!q || (q->class_count == 0 && !(link && link->settings.rate > 0)) || !Open())
		return;
	TreeWrite(cmd_.stream(), reset_.stream(), q, ipv6, link);
}

int TcScripts::Finish()
{
	if (!named_) {
		QLOG("Bad parameters");
		return -1;
	}
	if (!Open()) {
		/* told here, where the scripts are due, as when they were written in one go */
		errno = openErrno_;
		QLOG("Failed to fopen %s, errno=%m", failedPath_.c_str());
		return -1;
	}

	/* both scripts must be complete on disk before either replaces its target */
	if (!cmd_.Finish()) {
		QLOG("Failed to write %s, errno=%m", cmdTmp_);
		return -1;
	}
	if (!reset_.Finish()) {
		QLOG("Failed to write %s, errno=%m", resetTmp_);
		return -1;
	}

	/*
	 * A temporary that cannot be renamed stays under its temporary name,
	 * and fails the dump: the outputs after it are not installed.
	 */
	const char *cmdPath = cmdPath_.c_str();
	if (cmd_.Install(cmdPath, DirSync::kLater) != Installed::kYes) {
		QLOG("Failed to rename %s to %s, errno=%m", cmdTmp_, cmdPath);
		cmd_.Keep();
		return -1;
	}
	if (reset_.Install(resetPath_, DirSync::kLater) != Installed::kYes) {
		QLOG("Failed to rename %s to %s, errno=%m", resetTmp_, resetPath_);
		reset_.Keep();
		SyncParentDir(cmdPath);
		return -1;
	}
	/* one directory sync for both renames */
	if (!SyncParentDir(cmdPath))
		QLOG("Failed to sync directory of %s, errno=%m", cmdPath);
	return 0;
}

int TcCmdDump(const char *cmdPath, const QOVA_FW_TC_QDISC *qdiscs, bool ipv6)
{
	TcScripts scripts(cmdPath);
	for (const QOVA_FW_TC_QDISC *q = qdiscs; q; q = q->next)
		scripts.Add(q, ipv6);
	return scripts.Finish();
}

} // namespace qova
