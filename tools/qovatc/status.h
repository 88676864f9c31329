/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* status: the steps of the command, shared by its one-shot and watching forms. */
#ifndef QOVATC_STATUS_H
#define QOVATC_STATUS_H

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "counters.h"
#include "json.h"

namespace cli::status {

/* One level-2 class of the applied configuration and the rule behind it. */
struct AppliedClass {
	std::string dev, handle, classid;
	int mark = 0;
	uint32_t min_kBps = 0, ceil_kBps = 0;
	std::string adapter;      /* whose block it is in; "" when unknown */
	std::string origin;       /* the rule's adapter ("upload" for the upload rules) */
	std::optional<Rule> rule; /* nullopt when no rule file names it */
};

struct Applied {
	bool running = false;
	std::string dir;            /* where the applied files were read */
	bool copy = false;          /* the applied copy (else the installed outputs) */
	std::string labels_dir;     /* the rule files that name the classes */
	bool labels_applied = false; /* ... as they were applied */
	time_t when = 0;            /* when it was applied */
	bool ipv6 = false;          /* an IPv6 mark table was applied */
	std::vector<std::pair<std::string, std::string>> devices; /* device, root handle */
	std::vector<AppliedClass> classes;
	/* per device with a link rate: its default class, which no rule names */
	std::map<std::string, AppliedClass> default_classes;
	std::vector<std::string> changed; /* rule files that differ from what was applied */
	/* the control script's word per device: applied, kept, skipped, failed (and why) */
	std::map<std::string, std::pair<std::string, std::string>> states;
	/* what the compile left out: device, text (the dump's report in the applied copy) */
	std::vector<std::pair<std::string, std::string>> left_out;
};

/* Step 1: what runs, from the applied copy; rules_dir is the live rule directory. */
Applied ReadApplied(const std::string &rules_dir);

struct DeviceReading {
	double t = 0; /* monotonic seconds */
	bool ok = false;
	bool gone = false; /* the kernel no longer has the device (a PPPoE link that dropped) */
	std::map<std::string, ClassCounters> classes;
	std::optional<RootCounters> root;
};

struct Reading {
	std::map<std::string, DeviceReading> devices;
	std::optional<std::map<MarkKey, MarkCounters>> v4, v6;
	std::vector<std::string> notes;
	bool failed = false; /* something could not be read */
	bool partly = false; /* a device was skipped or refused when applying */
};

/* Step 2: the kernel's counters now. */
Reading Sample(const Applied &a);

/* The table's columns, its rates and their bar only over an interval. */
std::vector<Column> StatusColumns(bool rates);

/*
 * Step 3: the status report, the one source of both forms: its fields as a
 * JSON object and one record per class and device, each put where its form
 * wants it as it is made: the object's "rules" and "devices" (with --json)
 * or the table's rows, a device's own rows after its classes'. before,
 * when given, is an earlier reading for rates.
 */
struct Report {
	Report(bool json, bool rates) : doc(json::Value::Object()), table(json, StatusColumns(rates)) {}
	json::Value doc;
	Table table;
	std::vector<std::string> flags = {""}; /* after each line of the table, its headings first */
	size_t classes = 0;
};
Report Document(const Applied &a, const Reading &now, const Reading *before, double interval, bool json);

/*
 * Step 4: the report for people; within width columns when given (0: as
 * wide as it is), leaving out the columns that matter least first.
 */
std::string Text(Report &rep, size_t width = 0);

/* "tcp dst port 80,443 to 192.168.10.20": what a rule's lines catch, in words. */
std::string Matches(const Rule &r);

/* The watching forms: redraws every interval seconds, count frames (0: until stopped). */
int Watch(const Options &o, const std::string &rules_dir, double interval, long count);

} // namespace cli::status

#endif
