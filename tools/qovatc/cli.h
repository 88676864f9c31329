/* Shared pieces of the qovatc tool: exit codes, the run context, helpers. */
#ifndef QOVATC_CLI_H
#define QOVATC_CLI_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum Exit : int {
	kOk = 0,
	kFail = 1,
	kUsage = 2,     /* usage error or refused input */
	kOverLimit = 3, /* dump: maximum rates of an interface exceed the limit */
	kOverShare = 4, /* dump: a maximum exceeds the share left for unlimited classes */
	kPartly = 5,    /* reload: some devices skipped or refused, the others applied */
	kRolledBack = 6, /* reload failed; the previous configuration is back */
	kUnknown = 7,   /* reload failed and so did restoring; state unknown */
};

/* The largest rate (kB/s) the dump accepts for an interface. */
constexpr uint32_t kRateLimit = 4294967;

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

enum class PortKind { kAll, kSelf, kSys, kBad };

/* A port text as compilation reads it. */
struct PortText {
	PortKind kind = PortKind::kBad;
	std::vector<std::string> items; /* ports/ranges or service names */
	bool source_ports = true;       /* --sport */
	std::string direction;          /* the word as written, may be empty */
	std::string error;              /* why kind is kBad */
};

PortText ParsePortText(const std::string &text);
/* The friendly --ports form (or a file text) to a file text; throws UsageError. */
std::string PortSpecToText(const std::string &spec);
/* A file text in the friendly form, or the text itself when it has none. */
std::string PortTextToSpec(const std::string &text);
/* "" when the item is a port or a range lo-hi / lo:hi of ports 0..65535. */
std::string CheckPortItem(const std::string &item);

/* Rate in kB/s from "500", "8mbit", "1.5MBps"...; throws UsageError naming field. */
int32_t ParseRate(const std::string &field, const std::string &text, bool zero_ok);

/* Address span of a source: family 4 or 6 and the inclusive bounds. */
struct AddrSpan {
	int family = 0; /* 0: all */
	unsigned __int128 lo = 0, hi = 0;
};
/* "" when the source is one compilation accepts; else the reason. */
std::string CheckSource(const std::string &source, AddrSpan *span = nullptr);

/* "" when the name can be an adapter (rule file) name. */
std::string CheckAdapterName(const std::string &name, bool strict);

/* --- the service catalogue ------------------------------------------- */

struct Service {
	int protocol = 0;
	bool usable = true;
	std::vector<std::string> ports;
};
using Catalogue = std::map<std::string, Service>;
/* $ROOT/etc/qova/services.conf; empty when missing. */
Catalogue LoadCatalogue();

/* One section of a section file with its pairs (last duplicate key wins). */
struct Section {
	std::string name;
	std::map<std::string, std::string> pairs;
};
/* nullopt when the file cannot be read. */
std::optional<std::vector<Section>> ReadSections(const std::string &path);

/* --- paths, files, processes ----------------------------------------- */

std::string Root(const char *abs); /* a fixed system path under $QOVATC_ROOT */
std::string DefaultRulesDir();
bool Exists(const std::string &path);
std::optional<std::string> ReadWhole(const std::string &path);
/* The "*.conf" rule files of a directory, as adapter names, sorted. */
std::vector<std::string> AdaptersIn(const std::string &dir);
/* Key from a key="value" file such as /etc/qovainfo.conf. */
std::string KeyValue(const std::string &path, const std::string &key);
bool RouterTopology();

/* A private directory removed with its content. */
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	bool ok() const { return !path_.empty(); }

private:
	std::string path_;
};

struct RunResult {
	int status = -1;     /* exit status, or -1 when it could not run */
	bool found = true;   /* false when the program is not on PATH */
	std::string out, err;
};
/* Runs argv (PATH searched when argv[0] has no "/"), no shell. */
RunResult Run(const std::vector<std::string> &argv);
/* argv[0] on PATH (or the path itself when it holds "/"). */
bool OnPath(const std::string &program);

/*
 * While alive, the library's syslog messages also go to a private file (and
 * on to the terminal when verbose); Finish returns them, one per line.
 */
class LogCapture {
public:
	explicit LogCapture(bool verbose);
	~LogCapture();
	std::vector<std::string> Finish();

private:
	bool verbose_;
	int saved_ = -1;
	int fd_ = -1;
	std::string path_;
};

std::string JsonString(const std::string &text);
std::string ProtocolName(int32_t protocol);

/* --- rule files through the library ---------------------------------- */

struct AdapterRules {
	bool ok = false;           /* the library read the file */
	bool exists = false;
	std::vector<Rule> rules;
	/* sections the library did not turn into rules, or changed, with why */
	std::vector<std::string> lost;
};
AdapterRules LoadRules(const std::string &dir, const std::string &adapter,
		       const Catalogue &cat);
/* Why a rule section gives no rule, or "" when it gives one. */
std::string SectionProblem(const Section &s, const Catalogue &cat);
bool SaveRules(const std::string &dir, const std::string &adapter,
	       const std::vector<Rule> &rules);
/* Everything that compilation would refuse or ignore in a rule, or "". */
std::string RuleProblem(const Rule &r, const Catalogue &cat);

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

} // namespace cli

#endif
