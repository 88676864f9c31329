/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Shared pieces of the qovatc tool: exit codes, the run context, helpers. */
#ifndef QOVATC_CLI_H
#define QOVATC_CLI_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/rule_store.h"
#include "model/model.h"

struct QOVA_FW_SERVICES;
struct QOVA_FW_RULES;

namespace cli {

enum Exit : int {
	kOk = 0,
	kFail = 1,
	kUsage = 2,     /* usage error or refused input */
	kOverLimit = 3, /* dump: maximum rates of an interface exceed the limit */
	kOverShare = 4, /* dump: a maximum exceeds the share left for unlimited classes */
	kRefused = 5,   /* check: a rule is refused, dropped or can never match */
	kPartly = 6,    /* reload: some devices skipped or refused, the others applied */
	kRolledBack = 7, /* reload failed; the previous configuration is back */
	kUnknown = 8,   /* reload failed and so did restoring; state unknown */
};

/* The largest rate (kB/s) the dump accepts for an interface. */
constexpr uint32_t kRateLimit = qova::kTcValueMax;

struct Options {
	bool verbose = false;
	bool json = false;
};

/* A usage error or refused input: one line, exit 2. */
struct UsageError {
	std::string message;
};

/* Command-line words after the command, with option lookup. */
class Args {
public:
	Args(std::vector<std::string> words, std::vector<std::string> valued,
	     std::vector<std::string> flags);
	/* Value of --name, if given (last one wins). */
	std::optional<std::string> Value(const std::string &name) const;
	bool Flag(const std::string &name) const;
	const std::vector<std::string> &Positional() const { return positional_; }

private:
	std::map<std::string, std::string> values_;
	std::map<std::string, bool> flags_;
	std::vector<std::string> positional_;
};

/* --- rules and their texts ------------------------------------------- */

struct Rule {
	int32_t id = 0;
	int32_t enabled = 1;
	std::string source = "all";
	std::string ports;
	int32_t protocol = 3;
	int32_t minrate = 0;
	int32_t maxrate = 0;
	int32_t ip_direction = 0;
};

/* The friendly --ports form (or a file text) to a file text; throws UsageError. */
std::string PortSpecToText(const std::string &spec);
/* A file text in the friendly form, or the text itself when it has none. */
std::string PortTextToSpec(const std::string &text);

/* Rate in kB/s from "500", "8mbit", "1.5MBps"...; throws UsageError naming field. */
int32_t ParseRate(const std::string &field, const std::string &text, bool zero_ok);

/* --- paths, files, processes ----------------------------------------- */

std::string Root(const char *abs); /* a fixed system path under $QOVATC_ROOT */
std::string DefaultRulesDir();
bool Exists(const std::string &path);
std::optional<std::string> ReadWhole(const std::string &path);
/* The "*.conf" rule files of a directory, as adapter names, sorted. */
std::vector<std::string> AdaptersIn(const std::string &dir);
/* Router topology, as the dump reads it. */
bool RouterTopology();

struct RunResult {
	int status = -1;     /* exit status, or -1 when it could not run */
	bool found = true;   /* false when the program is not on PATH */
	std::string out, err;
};
/* Runs argv (PATH searched when argv[0] has no "/"), no shell. */
RunResult Run(const std::vector<std::string> &argv);
/* The same with input given to the program as its standard input. */
RunResult Run(const std::vector<std::string> &argv, const std::string *input);
/* argv[0] on PATH (or the path itself when it holds "/"). */
bool OnPath(const std::string &program);

/*
 * The library's messages come to the tool (not to syslog): each distinct
 * one is kept for the command's report, printed on stderr at once when
 * verbose, and also given to the system log when system_log (the commands
 * that change rule files or what runs; a dry run writes nothing there).
 */
void LibraryMessagesTo(bool verbose, bool system_log);

/*
 * The library's messages that first came while it was alive, each once
 * (with how often it came when more than once).
 */
class LogCapture {
public:
	LogCapture();
	std::vector<std::string> Finish();

private:
	size_t from_;
};

std::string ProtocolName(int32_t protocol);

/* --- rule files through the library ---------------------------------- */

/* The service catalogue of the platform, as the reader and the dump see it. */
class Catalogue {
public:
	Catalogue();
	~Catalogue();
	Catalogue(const Catalogue &) = delete;
	Catalogue &operator=(const Catalogue &) = delete;
	bool Known(const std::string &name) const;
	qova::ServiceView Find(const std::string &name) const;
	qova::ServiceLookup Lookup() const;

private:
	QOVA_FW_SERVICES *services_ = nullptr;
};

/* What the reader does with one section of a rule file, when not a plain rule. */
struct Finding {
	std::string section;
	int line = 0;      /* of the section or key, 1-based; 0 unknown */
	std::string text;  /* in the tool's words */
	bool lost = false;  /* a rewrite would drop or change the content */
	bool drops = false; /* the reader gives no rule for it, or loses one */
};

struct AdapterRules {
	bool ok = false; /* the library read the file */
	bool exists = false;
	std::vector<Rule> rules;
	/* what the reader drops, merges or misreads, with why */
	std::vector<Finding> findings;
	bool Lossy() const;
};
/* How much LoadRules tells about what the reader does with the sections. */
enum class Look {
	kNone, /* the rules alone */
	kLost, /* findings only when something would be lost (an edit's question) */
	kAll,  /* every finding */
};
AdapterRules LoadRules(const std::string &dir, const std::string &adapter,
		       const Catalogue &cat, Look look = Look::kAll);
/*
 * Every finding of the adapter's rule file, given the rules the library's
 * reader made of it (LoadRules with Look::kAll, without a second read of them).
 */
std::vector<Finding> RuleFileFindings(const std::string &dir, const std::string &adapter,
				      const std::vector<Rule> &rules, const Catalogue &cat);
/*
 * Whether RuleFileFindings has anything to say, at the cost of one write
 * into memory, given the reader's rules as the writer's records.
 */
bool RuleFileHasFindings(const std::string &dir, const std::string &adapter,
			 const std::vector<QOVA_FW_RULES> &records);
/* section, when given, replaces the file's [ADAPTER] sections (empty: removes them). */
bool SaveRules(const std::string &dir, const std::string &adapter,
	       const std::vector<Rule> &rules, const std::string *section = nullptr);

/* A reason of the model in the tool's words. */
std::string ReasonText(const qova::Verdict &v);
/* The option a refused rule names: ports, source, protocol or adapter. */
std::string ReasonField(qova::Reason r);
/*
 * Whether compilation would turn an enabled rule into lines; with the
 * adapter, also whether the LAN subnet that "all" stands for there is known.
 */
qova::Verdict RuleLines(const Rule &r, const Catalogue &cat, const std::string &adapter = "");

/*
 * Whether rules of the adapter can be shaped at all: "" or why not, in the
 * tool's words. *known tells whether it is an interface of the system or a
 * pseudo-adapter (which --force may override).
 */
std::string AdapterRefusal(const std::string &name, bool *known);

/*
 * Holds the rule store's lock (the library's, which its writers take too)
 * while alive: exclusive for edits, which make the rule directory when
 * missing; shared for compiling, so a dump never reads a half-made change.
 */
class RuleDirLock {
public:
	explicit RuleDirLock(const std::string &dir, bool shared = false);
	RuleDirLock(const RuleDirLock &) = delete;
	RuleDirLock &operator=(const RuleDirLock &) = delete;
	bool ok() const { return ok_; }

private:
	qova::StoreLock lock_;
	bool ok_ = false;
};

/* Says why the rule store could not be locked for dir (errno of the take). */
void LockRefused(const std::string &dir);

/* The rules of one device by mark, with the adapter each comes from. */
struct MarkOwner {
	std::string origin; /* the device's own adapter, or "upload" */
	Rule rule;
};
struct MarkOwners {
	std::string adapter;
	std::map<long long, MarkOwner> rules;
};
/* Per device, as a dry-run dump of dir numbers the classes. */
struct Options;
std::map<std::string, MarkOwners> RuleOwners(const Options &o, const std::string &dir);

/* The bridge an interface is a port of, or "" (sysfs, or network.conf's master=). */
std::string BridgeOf(const std::string &dev);

/* The settings of a link in words ("link rate 950 kB/s, leaf fq_codel, ..."). */
std::string LinkWords(const qova::LinkSettings &s);

/* --- commands ---------------------------------------------------------- */

int CmdList(const Options &o, const std::vector<std::string> &words);
int CmdAdd(const Options &o, const std::vector<std::string> &words);
int CmdSet(const Options &o, const std::vector<std::string> &words);
int CmdRemove(const Options &o, const std::vector<std::string> &words);
int CmdEnable(const Options &o, const std::vector<std::string> &words, bool on);
int CmdDump(const Options &o, const std::vector<std::string> &words);
int CmdCheck(const Options &o, const std::vector<std::string> &words);
int CmdDiff(const Options &o, const std::vector<std::string> &words);
int CmdReload(const Options &o, const std::vector<std::string> &words);
int CmdRestart(const Options &o, const std::vector<std::string> &words);
int CmdStop(const Options &o, const std::vector<std::string> &words);
int CmdReset(const Options &o, const std::vector<std::string> &words);
int CmdMove(const Options &o, const std::vector<std::string> &words);
int CmdStatus(const Options &o, const std::vector<std::string> &words);
int CmdLink(const Options &o, const std::vector<std::string> &words);
/* internal: the control script's decisions (apply_plan.h) */
int CmdApplyPlan(const Options &o, const std::vector<std::string> &words);

} // namespace cli

#endif
