/*
 * The level-1 class of each interface with its rate check, and the tc
 * script with its reset script.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../internal/atomic_file.h"
#include "../internal/log.h"
#include "../internal/paths.h"
#include "../internal/raii.h"
#include "internal.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

/* Fixed values of the script: default class minor, r2q, class quantum. */
constexpr int kDefaultMinor = 500;
constexpr int kR2q = 1;
constexpr int kQuantum = 2048;

/*
 * tc refuses "rate 0kbps", and a negative guaranteed rate from a rule file
 * (printed signed), and would drop the class, its leaf and its filter while
 * the script goes on; 1kbps is the smallest rate it takes.
 */
unsigned PrintedRate(unsigned rate)
{
	return static_cast<int>(rate) <= 0 ? 1 : rate;
}

void WriteBegin(FILE *fp, const char *dev)
{
	fprintf(fp, "\n######## Begin of %s #######", dev);
	fprintf(fp, "\n#reset %s", dev);
	fprintf(fp, "\ntc qdisc del dev %s root", dev);
}

void WriteEnd(FILE *fp, const char *dev)
{
	fprintf(fp, "\n######## End of %s #######", dev);
	fputs("\n", fp);
}

void WriteTree(FILE *fp, const QOVA_FW_TC_QDISC *q, bool ipv6)
{
	const char *dev = q->dev;
	WriteBegin(fp, dev);

	fputs("\n\n#add root qdisc", fp);
	fprintf(fp, "\ntc qdisc add dev %s root handle %s: %s default %d r2q %d", dev,
		q->handle, q->kind, kDefaultMinor, kR2q);

	fputs("\n\n#add level 1 class", fp);
	for (const QOVA_FW_TC_CLASS *c = q->level1_classes; c; c = c->next)
		fprintf(fp, "\ntc class add dev %s parent %s: classid %s %s rate %dkbps ceil %dkbps quantum %d",
			dev, q->handle, c->classid, c->kind, static_cast<int>(c->rate),
			static_cast<int>(c->ceil), kQuantum);

	fputs("\n\n#add level 2 class", fp);
	for (const QOVA_FW_TC_CLASS *c = q->level2_classes; c; c = c->next)
		fprintf(fp, "\ntc class add dev %s parent %s classid %s %s rate %dkbps ceil %dkbps prio %d quantum %d",
			dev, c->parent, c->classid, c->kind,
			static_cast<int>(PrintedRate(c->rate)), static_cast<int>(c->ceil),
			c->prio, kQuantum);

	fputs("\n\n#add leaf qdisc", fp);
	for (const QOVA_FW_TC_CLASS *c = q->level2_classes; c; c = c->next)
		if (const QOVA_FW_TC_QDISC *leaf = c->qdisc)
			fprintf(fp, "\ntc qdisc add dev %s parent %s handle %s: %s", dev,
				leaf->parent, leaf->handle, leaf->kind);

	fputs("\n\n#add filter", fp);
	for (const QOVA_FW_TC_CLASS *c = q->level2_classes; c; c = c->next) {
		fprintf(fp, "\ntc filter add dev %s parent %s: protocol ip handle %s fw classid %s",
			dev, q->handle, c->mark, c->classid);
		if (ipv6)
			fprintf(fp, "\ntc filter add dev %s parent %s: protocol ipv6 handle %s fw classid %s",
				dev, q->handle, c->mark, c->classid);
	}

	WriteEnd(fp, dev);
}

void WriteResetTree(FILE *fp, const QOVA_FW_TC_QDISC *q)
{
	WriteBegin(fp, q->dev);
	WriteEnd(fp, q->dev);
}

} // namespace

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

	double maxTotal = 0;
	unsigned maxValue = 0;
	unsigned unlimited = 0;
	for (const QOVA_FW_TC_CLASS *c = level2; c; c = c->next) {
		if (c->ceil == 0) {
			unlimited++;
			continue;
		}
		maxTotal += c->ceil;
		if (c->ceil > maxValue)
			maxValue = c->ceil;
	}

	if (maxTotal > kTcValueMax) {
		QLOG_LASTERR("illegal tc value: manual maxTotal(%f) larger than TC_VALUE_MAX(%u)[0x%04X %s:%d]",
			     maxTotal, kTcValueMax);
		return -2;
	}

	unsigned rate;
	if (unlimited == 0) {
		rate = static_cast<unsigned>(maxTotal);
	} else {
		unsigned avgUnlimitValue =
			static_cast<unsigned>((kTcValueMax - maxTotal) / unlimited);
		if (maxValue > avgUnlimitValue) {
			QLOG_LASTERR("illegal tc value: maxValue(%u) larger than avgUnlimitValue(%u)[0x%04X %s:%d]",
				     maxValue, avgUnlimitValue);
			return -3;
		}
		for (QOVA_FW_TC_CLASS *c = level2; c; c = c->next)
			if (c->ceil == 0)
				c->ceil = avgUnlimitValue;
		rate = kTcValueMax;
	}
	top->rate = rate;
	top->ceil = rate;
	*level1 = top.release();
	return 0;
}

int TcCmdDump(const char *cmdPath, const QOVA_FW_TC_QDISC *qdiscs, bool ipv6)
{
	char resetPath[kPathMax];
	char cmdTmp[kPathMax];
	char resetTmp[kPathMax];
	if (!cmdPath || !ComposePath(resetPath, sizeof resetPath, "%s.reset", cmdPath) ||
	    !ComposePath(cmdTmp, sizeof cmdTmp, "%s.tmp", cmdPath) ||
	    !ComposePath(resetTmp, sizeof resetTmp, "%s.tmp", resetPath)) {
		QLOG("Bad parameters");
		return -1;
	}

	AtomicFile cmd;
	if (!cmd.Create(cmdTmp)) {
		QLOG("Failed to fopen %s, errno=%m", cmdTmp);
		return -1;
	}
	AtomicFile reset;
	if (!reset.Create(resetTmp)) {
		QLOG("Failed to fopen %s, errno=%m", resetTmp);
		return -1;
	}

	for (const QOVA_FW_TC_QDISC *q = qdiscs; q; q = q->next) {
		if (q->class_count == 0)
			continue;
		WriteTree(cmd.stream(), q, ipv6);
		WriteResetTree(reset.stream(), q);
	}

	/* both scripts must be complete on disk before either replaces its target */
	if (!cmd.Finish()) {
		QLOG("Failed to write %s, errno=%m", cmdTmp);
		return -1;
	}
	if (!reset.Finish()) {
		QLOG("Failed to write %s, errno=%m", resetTmp);
		return -1;
	}

	/* a temporary that cannot be renamed stays under its temporary name */
	if (cmd.Install(cmdPath, DirSync::kLater) != Installed::kYes) {
		QLOG("Failed to rename %s to %s, errno=%m", cmdTmp, cmdPath);
		cmd.Keep();
	}
	if (reset.Install(resetPath, DirSync::kLater) != Installed::kYes) {
		QLOG("Failed to rename %s to %s, errno=%m", resetTmp, resetPath);
		reset.Keep();
	}
	/* one directory sync for both renames */
	if (!SyncParentDir(cmdPath))
		QLOG("Failed to sync directory of %s, errno=%m", cmdPath);
	return 0;
}

} // namespace qova
