/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What one dump decided, entry by entry and rule by rule, for callers inside
 * the project that must tell a person what compilation does (the qovatc
 * tool's check and status). The exported dump passes no trace.
 */
#ifndef QOVA_DUMP_TRACE_H
#define QOVA_DUMP_TRACE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "qovatc.h"

namespace qova {

struct RuleTrace {
	std::string adapter; /* the entry's own adapter, or "upload" */
	int32_t id = 0;
	bool enabled = false; /* disabled rules make no class */
	ClassNumbers numbers{};
	uint32_t ceil = 0;   /* the maximum as the class got it */
	int pairs4 = 0, pairs6 = 0;
	Verdict verdict;     /* why no line, when the rule was refused */
	std::string ports, source; /* as the reader gave them */
	int32_t protocol = 0, ip_direction = 0, minrate = 0, maxrate = 0;
};

struct EntryTrace {
	std::string name; /* the adapter name of the entry */
	int index = 0;
	std::string device;
	Verdict skipped;  /* why the entry got no tree */
	bool compiled = false;
	bool upload = false; /* the "upload" rules land here */
	int membership = 0;
	int status = 0;   /* the entry's failure: -1, -2 or -3 */
	RateSplit rates;  /* of its classes, when it had any */
	LinkSettings link;    /* its [ADAPTER] section */
	Verdict link_verdict; /* a refused value of it (kLinkValue) */
	std::string link_file; /* the rule file it was read from */
	LinkSplit link_split; /* with a link rate: guarantees and the default class */
	bool link_over = false; /* status -2 from the guarantees, not the maxima */
	Verdict upload_link;  /* the upload rules' section ignored here (kLinkUpload) */
	std::vector<RuleTrace> rules;  /* only when the dump keeps them */
	/* every rule that wrote lines: its mark and tables (bit 1 IPv4, bit 2 IPv6) */
	std::vector<std::pair<long long, int>> lined;
	/* every enabled rule that wrote no line, with why: kept also without rules */
	struct Refused {
		std::string adapter;
		int32_t id = 0;
		Verdict verdict;
	};
	std::vector<Refused> refused;
	bool keep_rules = true;
};

struct DumpTrace {
	bool router = false;
	bool ipv6 = false;
	/*
	 * false: no RuleTrace per rule, only the entries with their rules'
	 * marks, for a summary that must not hold every rule of the system.
	 */
	bool rules = true;
	std::vector<EntryTrace> entries;
};

/* QOVAFwTcRulesDump that also records into trace; a failed entry does not end the record. */
int RulesDumpTraced(const char *rulesDir, const QOVA_FW_TC_DUMP_PATHS *paths, DumpTrace *trace);

} // namespace qova

#endif
