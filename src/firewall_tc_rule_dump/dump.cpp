/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The dump: all adapters' rules into the mangle tables and the tc scripts. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "internal/atomic_file.h"
#include "internal/guard.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/raii.h"
#include "internal.h"
#include "out.h"
#include "plan.h"
#include "trace.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

/* A path field of the record: terminated within its width, and not empty. */
bool PathFieldOk(const char (&field)[kPathMax], bool mayBeEmpty)
{
	size_t len = strnlen(field, sizeof field);
	return len < sizeof field && (mayBeEmpty || len > 0);
}

/*
 * Every derived name must fit its buffer: a cut name would be another file.
 * And no two of the files may be one: two streams on one temporary would
 * interleave, and a later rename would overwrite an output just installed.
 */
struct DumpNames {
	char tmp4[kPathMax];
	char tmp6[kPathMax];
	char cmdTmp[kPathMax];
	char reset[kPathMax];
	char resetTmp[kPathMax];

	bool Compose(const QOVA_FW_TC_DUMP_PATHS &paths)
	{
		tmp6[0] = '\0';
		if (!ComposePath(tmp4, sizeof tmp4, "%s.tmp", paths.rules_path) ||
		    (paths.rules6_path[0] &&
		     !ComposePath(tmp6, sizeof tmp6, "%s.tmp", paths.rules6_path)) ||
		    !ComposePath(cmdTmp, sizeof cmdTmp, "%s.tmp", paths.cmd_path) ||
		    !ComposePath(reset, sizeof reset, "%s.reset", paths.cmd_path) ||
		    !ComposePath(resetTmp, sizeof resetTmp, "%s.tmp", reset))
			return false;
		const char *all[] = {paths.rules_path, tmp4,  paths.cmd_path, cmdTmp,
				     reset,            resetTmp, paths.rules6_path, tmp6};
		size_t n = paths.rules6_path[0] ? 8 : 6;
		for (size_t i = 0; i < n; i++)
			for (size_t j = i + 1; j < n; j++)
				if (strcmp(all[i], all[j]) == 0)
					return false;
		return true;
	}
};

/*
 * A mangle temporary that received rules replaces its target. False when
 * it could not: an output that is not in place fails the dump, so nobody
 * applies a set of outputs that lacks it.
 */
bool Install(AtomicFile &temp, const char *target)
{
	switch (temp.Install(target)) {
	case Installed::kNotRenamed:
		QLOG("Failed to rename %s to %s, errno=%m", temp.path().c_str(), target);
		/* left under its temporary name */
		temp.Keep();
		return false;
	case Installed::kNotSynced:
		QLOG("Failed to sync directory of %s, errno=%m", target);
		break;
	case Installed::kYes:
		break;
	}
	return true;
}

int RulesDump(const char *rulesDir, const QOVA_FW_TC_DUMP_PATHS &paths,
	      const DumpNames &names, DumpTrace *trace)
{
	bool want6 = paths.rules6_path[0] != '\0';
	out::StreamBuffer buf4, buf6; /* outlive their streams */
	AtomicFile temp4;
	AtomicFile temp6;
	FILE *f4 = nullptr;
	FILE *f6 = nullptr;
	/* each tree goes into the scripts as it is complete: memory holds one interface */
	TcScripts scripts(paths.cmd_path);
	bool classes = false;
	int total4 = 0;
	int total6 = 0;
	/* the temporaries are opened once the interface list is known, before the first entry */
	auto open = [&]() {
		if (!temp4.Create(names.tmp4)) {
			QLOG("Failed to fopen %s, errno=%m", names.tmp4);
			return false;
		}
		f4 = temp4.stream();
		out::LargeBuffer(f4, &buf4);
		fputs(kMangleHeader, f4);
		if (want6) {
			if (!temp6.Create(names.tmp6)) {
				QLOG("Failed to fopen %s, errno=%m", names.tmp6);
				return false;
			}
			f6 = temp6.stream();
			out::LargeBuffer(f6, &buf6);
			fputs(kMangleHeader, f6);
		}
		return true;
	};
	int status = DumpPlan(rulesDir, want6, trace, [&](EntryPlan &p) {
		if (p.comment) {
			fprintf(f4, "#%s \n", p.decision.name.c_str());
			if (f6)
				fprintf(f6, "#%s \n", p.decision.name.c_str());
		}
		p.marks4.Write(f4);
		if (f6)
			p.marks6.Write(f6);
		total4 += p.count4;
		total6 += p.count6;
		if (p.HasTree()) {
			classes = true;
			scripts.Add(p.tree.get(), want6, &p.link);
		}
	}, open);
	if (status < 0)
		return status;
	status = 0;

	fputs(kMangleEnd, f4);
	if (f6)
		fputs(kMangleEnd, f6);
	/* the tables must be known complete on disk before the scripts replace theirs */
	if (!temp4.Finish()) {
		QLOG("Failed to write %s, errno=%m", names.tmp4);
		return -1;
	}
	if (f6 && !temp6.Finish()) {
		QLOG("Failed to write %s, errno=%m", names.tmp6);
		return -1;
	}

	if (classes && scripts.Finish() < 0) {
		QLOG_LASTERR("Fail to dump %s[0x%04X %s:%d]", paths.cmd_path);
		return -1;
	}

	/* the temporaries not installed here are removed as their owners go */
	if (want6 && total6 > 0 && !Install(temp6, paths.rules6_path))
		status = -1;
	if (status == 0 && total4 > 0 && !Install(temp4, paths.rules_path))
		status = -1;
	return status < 0 ? status : total4 + total6;
}

} // namespace

int RulesDumpTraced(const char *rulesDir, const QOVA_FW_TC_DUMP_PATHS *paths, DumpTrace *trace)
{
	DumpNames names;
	if (!rulesDir || !paths || !trace || !PathFieldOk(paths->rules_path, false) ||
	    !PathFieldOk(paths->rules6_path, true) || !PathFieldOk(paths->cmd_path, false) ||
	    !names.Compose(*paths)) {
		QLOG("Bad parameters");
		return -1;
	}
	trace->router = IsRouterTopology();
	trace->ipv6 = paths->rules6_path[0] != '\0';
	return QOVA_GUARD(-1, [&] { return RulesDump(rulesDir, *paths, names, trace); });
}

} // namespace qova

/*
 * Compiles the rule files of every shaped interface into the mangle tables
 * and the tc scripts of paths. Targets change only at the end of a
 * successful call, each by renaming its complete, fsynced temporary, in the
 * order script, reset script, IPv6 table, IPv4 table; a table without rules
 * and scripts without classes leave their targets as they were. Temporary
 * files are removed with unlink rather than a helper program, so no file
 * name is ever read as options.
 */
extern "C" int QOVAFwTcRulesDump(const char *rules_dir, const QOVA_FW_TC_DUMP_PATHS *paths)
{
	return QOVA_GUARD(-1, [&] {
		qova::DumpNames names;
		if (!rules_dir || !paths || !qova::PathFieldOk(paths->rules_path, false) ||
		    !qova::PathFieldOk(paths->rules6_path, true) ||
		    !qova::PathFieldOk(paths->cmd_path, false) || !names.Compose(*paths)) {
			QLOG("Bad parameters");
			return -1;
		}
		return qova::RulesDump(rules_dir, *paths, names, nullptr);
	});
}
