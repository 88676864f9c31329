/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Whole-process runs of the dump against the I/O floor. For each generated
 * router system the runner alternates, round by round, `qovatc dump`, the
 * dump through the library alone and the floor program (the order rotated
 * each round), prints every round's ratios, then the medians of the ratios,
 * the scaling between systems ten times apart and the peak RSS of the
 * children. Then the reading commands (`list`, `check`, `diff` over an
 * applied copy of the same compile) of S2 and of S2x4 (32 interfaces of
 * 4,000 rules), alternated with `qovatc dump` the same way: each against
 * the dump, and S2x4 against S2. Then `list`, `check`, `add` and `set` of
 * one rule file of 100,000 sections against the dump of it. Exits 1 when a
 * target does not hold.
 *   system_bench [--rounds N] [--work DIR] [--only NAME|reading|edit]
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "system/gen.h"

// POSIX leaves this declaration to the program; Spawn copies the list for each child.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using qova::bench::InputFiles;
using qova::bench::WriteSystem;

struct SystemSpec {
	const char *name;
	int interfaces;
	int rules;
	int rounds; /* default number of rounds */
};

// S10 and S2 have ten times the rules of S1 and S2small on the same number of interfaces, which
// the scaling targets in main rely on. main also looks results up by these names. The round counts
// are odd, so each median is a value that was measured.
constexpr SystemSpec kSystems[] = {
	{"S1", 4, 250, 21},
	{"S10", 4, 2500, 11},
	{"S2small", 32, 100, 21},
	{"S2", 32, 1000, 9},
};

// The order is that of the floor program's four size arguments, since Measure passes the sizes in
// the order of this list.
constexpr const char *kOutputs[] = {"tc_rules.dump", "tc_6_rules.dump", "tc_cmd.sh",
				    "tc_cmd.sh.reset"};

// A status of -1 means that fork or wait failed, 127 usually that the program could not be
// started, and 128 that it did not exit normally, as after a signal. Callers take anything but 0
// as a failure.
struct Run {
	double ms = -1;
	long maxrss_kb = 0;
	int status = -1;
};

double Now()
{
	// The monotonic clock does not jump when the system time is set, so differences are real
	// durations.
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Runs argv with extra environment entries, stdout to out (or /dev/null). */
Run Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
	  const std::string &out = "/dev/null")
{
	std::vector<std::string> envs;
	for (char **e = environ; *e; e++)
		envs.emplace_back(*e);
	envs.insert(envs.end(), env.begin(), env.end());
	// These arrays point into the strings of argv and envs, so envs must be complete before they
	// are filled and stay unchanged until execve.
	std::vector<char *> a, e;
	for (const std::string &s : argv)
		a.push_back(const_cast<char *>(s.c_str()));
	a.push_back(nullptr);
	for (const std::string &s : envs)
		e.push_back(const_cast<char *>(s.c_str()));
	e.push_back(nullptr);

	Run run;
	// Taken before fork, so the time covers process creation, exec, the run and its exit.
	double start = Now();
	pid_t pid = fork();
	if (pid < 0)
		return run;
	if (pid == 0) {
		// The descriptor itself closes at exec, while the copy dup2 makes on stdout stays open.
		// _exit is used below because exit would flush the parent's buffered output a second time.
		int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd >= 0)
			dup2(fd, 1);
		execve(a[0], a.data(), e.data());
		_exit(127);
	}
	int status = 0;
	rusage ru{};
	// wait4 returns the usage of this one child; getrusage for children would give the largest RSS
	// of all children so far.
	if (wait4(pid, &status, 0, &ru) != pid)
		return run;
	run.ms = Now() - start;
	run.maxrss_kb = ru.ru_maxrss;
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
	return run;
}

// Takes a copy because sorting reorders it. An even count averages the middle two: 4, 1, 3, 2
// gives 2.5.
double Median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A file that cannot be opened gives an empty string, thus size 0, and the floor program skips
// outputs of size 0.
std::string Slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// The ratios are medians of per-round ratios, not ratios of the medians. Rounds of 10/5, 30/10 and
// 12/8 ms give 2, 3 and 1.5, so 2, while the medians 12 and 8 would give 1.5. Pairing runs of the
// same round cancels slow moments of the machine.
struct Result {
	double cli_ms, lib_ms, floor_ms;       /* medians */
	double cli_floor, lib_floor, cli_lib;  /* medians of the rounds' ratios */
	long cli_rss_kb = 0, lib_rss_kb = 0;
	size_t output_bytes = 0;
	int classes = 0;
};

struct Programs {
	std::string cli, lib, floor;
};

bool Measure(const Programs &p, const SystemSpec &s, const std::string &work, int rounds,
	     Result *res)
{
	const std::string base = work + "/" + s.name;
	const std::string root = base + "/root";
	if (!WriteSystem(root, s.interfaces, s.rules)) {
		fprintf(stderr, "%s: cannot write the system under %s: %s\n", s.name, root.c_str(),
			strerror(errno));
		return false;
	}
	const std::string outCli = base + "/out-cli", outLib = base + "/out-lib",
			  outFloor = base + "/out-floor";
	for (const std::string &d : {outCli, outLib, outFloor})
		fs::create_directories(d);
	const std::string rulesDir = root + "/etc/tc";
	const std::vector<std::string> cli = {p.cli, "--root", root, "dump", "--rules-dir", rulesDir,
					      "--output-dir", outCli};
	const std::vector<std::string> lib = {p.lib, rulesDir, outLib};
	// The library program accepts only the rules and output directories, so its root has to travel
	// in the environment.
	const std::vector<std::string> env = {"QOVATC_ROOT=" + root};

	/* a first run of each: results checked, outputs compared, sizes taken */
	Run c = Spawn(cli, env, base + "/cli.out");
	Run l = Spawn(lib, env, base + "/lib.out");
	if (c.status != 0 || l.status != 0) {
		fprintf(stderr, "%s: dump failed (qovatc %d, library %d); see %s\n", s.name, c.status,
			l.status, base.c_str());
		return false;
	}
	// The floor's arguments depend on the sizes the first dump produced, so this list can be built
	// only after both first runs succeeded. The outputs must be equal, or the times would compare
	// different work.
	std::vector<std::string> floor = {p.floor, outFloor};
	res->output_bytes = 0;
	for (const char *name : kOutputs) {
		std::string a = Slurp(outCli + "/" + name), b = Slurp(outLib + "/" + name);
		if (a != b) {
			fprintf(stderr, "%s: %s differs between qovatc and the library\n", s.name, name);
			return false;
		}
		floor.push_back(std::to_string(a.size()));
		res->output_bytes += a.size();
	}
	for (const std::string &in : InputFiles(root, s.interfaces))
		floor.push_back(in);
	{
		std::string script = Slurp(outLib + "/tc_cmd.sh");
		res->classes = 0;
		/* level-2 classes: the class lines with a priority */
		for (size_t at = script.find(" prio "); at != std::string::npos;
		     at = script.find(" prio ", at + 1))
			res->classes++;
	}

	std::vector<double> tc, tl, tf, rcf, rlf, rcl;
	for (int r = 0; r < rounds; r++) {
		Run runs[3];
		/* rotate the order, so that a drift of the machine hits all three alike */
		for (int k = 0; k < 3; k++) {
			// Round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1. Results are
			// stored by program, not by position, so the code below need not know the order.
			int which = (r + k) % 3;
			runs[which] = which == 0 ? Spawn(cli, env) : which == 1 ? Spawn(lib, env)
										 : Spawn(floor, {});
			if (runs[which].status != 0) {
				fprintf(stderr, "%s: run %d of program %d failed (%d)\n", s.name, r,
					which, runs[which].status);
				return false;
			}
		}
		tc.push_back(runs[0].ms);
		tl.push_back(runs[1].ms);
		tf.push_back(runs[2].ms);
		rcf.push_back(runs[0].ms / runs[2].ms);
		rlf.push_back(runs[1].ms / runs[2].ms);
		rcl.push_back(runs[0].ms / runs[1].ms);
		// Memory keeps the largest value over the timed rounds, as the target is a peak; the first
		// checking runs count neither here nor in the times.
		res->cli_rss_kb = std::max(res->cli_rss_kb, runs[0].maxrss_kb);
		res->lib_rss_kb = std::max(res->lib_rss_kb, runs[1].maxrss_kb);
		printf("%-8s round %2d: qovatc %8.2f ms  library %8.2f ms  floor %7.2f ms   "
		       "qovatc/floor %5.2f  library/floor %5.2f  qovatc/library %4.2f\n",
		       s.name, r + 1, runs[0].ms, runs[1].ms, runs[2].ms, rcf.back(), rlf.back(),
		       rcl.back());
		// Shows each round as it ends even when stdout is a pipe or a file.
		fflush(stdout);
	}
	res->cli_ms = Median(tc);
	res->lib_ms = Median(tl);
	res->floor_ms = Median(tf);
	res->cli_floor = Median(rcf);
	res->lib_floor = Median(rlf);
	res->cli_lib = Median(rcl);
	return true;
}

struct Target {
	std::string what;
	double value;
	double limit;
	const char *unit;
};

/* The reading commands, after the dump that they are measured against. */
constexpr const char *kReading[] = {"dump", "list", "check", "diff"};
constexpr int kReadings = sizeof kReading / sizeof kReading[0];

struct ReadingSpec {
	const char *name;
	int interfaces, rules, rate_divisor, rounds;
};
constexpr ReadingSpec kReadingSystems[] = {{"S2", 32, 1000, 1, 7}, {"S2x4", 32, 4000, 4, 5}};

struct Reading {
	double ms[kReadings];       /* medians */
	double vs_dump[kReadings];  /* medians of the rounds' ratios to the dump */
	long rss_kb[kReadings] = {};
};

bool MeasureReading(const Programs &p, const ReadingSpec &s, const std::string &work, int rounds,
		    Reading *res)
{
	const std::string base = work + "/read-" + s.name;
	const std::string root = base + "/root";
	if (!WriteSystem(root, s.interfaces, s.rules, s.rate_divisor)) {
		fprintf(stderr, "%s: cannot write the system under %s: %s\n", s.name, root.c_str(),
			strerror(errno));
		return false;
	}
	const std::string out = base + "/out", applied = root + "/run/qovatc/applied";
	fs::create_directories(out);
	const std::vector<std::string> env = {"QOVATC_ROOT=" + root};
	std::vector<std::vector<std::string>> argv;
	for (const char *cmd : kReading) {
		std::vector<std::string> a = {p.cli, "--root", root, cmd};
		if (std::string(cmd) == "dump")
			a.insert(a.end(), {"--output-dir", out});
		argv.push_back(a);
	}
	/* what is applied is what the dump writes: the diff is empty, as before a reload that changes nothing */
	Run first = Spawn(argv[0], env);
	if (first.status != 0) {
		fprintf(stderr, "%s: dump failed (%d)\n", s.name, first.status);
		return false;
	}
	fs::create_directories(applied);
	for (const char *name : kOutputs)
		fs::copy_file(out + "/" + name, applied + "/" + name, fs::copy_options::overwrite_existing);
	std::vector<double> t[kReadings], ratio[kReadings];
	for (int r = 0; r < rounds; r++) {
		Run runs[kReadings];
		for (int k = 0; k < kReadings; k++) {
			int which = (r + k) % kReadings;
			runs[which] = Spawn(argv[which], env);
			/* check says 5 for a rule that can never match, which generated systems have */
			if (runs[which].status != 0 && !(which == 2 && runs[which].status == 5)) {
				fprintf(stderr, "%s: %s failed (%d)\n", s.name, kReading[which], runs[which].status);
				return false;
			}
		}
		printf("%-8s round %2d:", s.name, r + 1);
		for (int k = 0; k < kReadings; k++) {
			t[k].push_back(runs[k].ms);
			ratio[k].push_back(runs[k].ms / runs[0].ms);
			res->rss_kb[k] = std::max(res->rss_kb[k], runs[k].maxrss_kb);
			printf("  %s %7.1f ms", kReading[k], runs[k].ms);
			if (k > 0)
				printf(" (%4.2f)", ratio[k].back());
		}
		printf("\n");
		fflush(stdout);
	}
	for (int k = 0; k < kReadings; k++) {
		res->ms[k] = Median(t[k]);
		res->vs_dump[k] = Median(ratio[k]);
	}
	return true;
}

/*
 * Edits of one rule file of 100,000 sections against the dump, which reads
 * the same file and refuses it (too many classes for one device): each
 * command with the status it must end in (check says 1: the dump would
 * fail). add's edit is undone before the next command of the round.
 */
struct EditCommand {
	const char *name;
	std::vector<std::string> args;
	int status;
};
constexpr int kEditRules = 100000;

struct Editing {
	std::vector<std::string> names;
	std::vector<double> ms, vs_dump; /* medians */
	std::vector<long> rss_kb;
};

bool MeasureEditing(const Programs &p, const std::string &work, int rounds, Editing *res)
{
	const std::string base = work + "/edit";
	const std::string root = base + "/root";
	if (!WriteSystem(root, 1, kEditRules)) {
		fprintf(stderr, "edit: cannot write the system under %s: %s\n", root.c_str(),
			strerror(errno));
		return false;
	}
	const std::string out = base + "/out", file = root + "/etc/tc/eth0.conf";
	fs::create_directories(out);
	const std::string text = Slurp(file);
	const std::vector<EditCommand> cmds = {
		{"dump", {"dump", "--output-dir", out}, 1},
		{"list", {"list", "eth0"}, 0},
		{"check", {"check"}, 1},
		{"add", {"add", "eth0", "--ports", "80", "--max", "10"}, 0},
		{"set", {"set", "eth0", "5000", "--max", "100"}, 0},
	};
	const int n = static_cast<int>(cmds.size());
	const std::vector<std::string> env = {"QOVATC_ROOT=" + root};
	std::vector<std::vector<double>> t(cmds.size()), ratio(cmds.size());
	res->rss_kb.assign(cmds.size(), 0);
	for (int r = 0; r < rounds; r++) {
		std::vector<Run> runs(cmds.size());
		for (int k = 0; k < n; k++) {
			int which = (r + k) % n;
			std::vector<std::string> argv = {p.cli, "--root", root};
			argv.insert(argv.end(), cmds[which].args.begin(), cmds[which].args.end());
			runs[which] = Spawn(argv, env);
			if (runs[which].status != cmds[which].status) {
				fprintf(stderr, "edit: %s ended in %d, not %d\n", cmds[which].name,
					runs[which].status, cmds[which].status);
				return false;
			}
			std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
		}
		printf("edit %dk round %2d:", kEditRules / 1000, r + 1);
		for (int k = 0; k < n; k++) {
			t[k].push_back(runs[k].ms);
			ratio[k].push_back(runs[k].ms / runs[0].ms);
			res->rss_kb[k] = std::max(res->rss_kb[k], runs[k].maxrss_kb);
			printf("  %s %7.1f ms", cmds[k].name, runs[k].ms);
			if (k > 0)
				printf(" (%4.2f)", ratio[k].back());
		}
		printf("\n");
		fflush(stdout);
	}
	for (int k = 0; k < n; k++) {
		res->names.push_back(cmds[k].name);
		res->ms.push_back(Median(t[k]));
		res->vs_dump.push_back(Median(ratio[k]));
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	Programs p{QOVATC_CLI, QOVATC_LIBDUMP, QOVATC_FLOOR};
	std::string work = QOVATC_BENCH_WORK;
	int rounds = 0;
	std::string only;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--rounds" && i + 1 < argc)
			rounds = atoi(argv[++i]);
		else if (a == "--work" && i + 1 < argc)
			work = argv[++i];
		else if (a == "--only" && i + 1 < argc)
			only = argv[++i];
		else {
			fprintf(stderr, "usage: %s [--rounds N] [--work DIR] [--only NAME]\n", argv[0]);
			return 2;
		}
	}
	fs::create_directories(work);

	std::map<std::string, Result> results;
	for (const SystemSpec &s : kSystems) {
		if (!only.empty() && only != s.name)
			continue;
		Result r{};
		if (!Measure(p, s, work, rounds > 0 ? rounds : s.rounds, &r))
			return 1;
		results[s.name] = r;
	}

	printf("\n%-8s %9s %6s %10s %10s %10s %8s %8s %8s %9s %9s\n", "system", "classes",
	       "out KB", "qovatc ms", "library ms", "floor ms", "q/floor", "l/floor", "q/lib",
	       "q RSS KB", "l RSS KB");
	for (const SystemSpec &s : kSystems) {
		auto it = results.find(s.name);
		if (it == results.end())
			continue;
		const Result &r = it->second;
		printf("%-8s %9d %6zu %10.2f %10.2f %10.2f %8.2f %8.2f %8.2f %9ld %9ld\n", s.name,
		       r.classes, r.output_bytes / 1024, r.cli_ms, r.lib_ms, r.floor_ms, r.cli_floor,
		       r.lib_floor, r.cli_lib, r.cli_rss_kb, r.lib_rss_kb);
	}

	std::map<std::string, Reading> readings;
	if (only.empty() || only == "reading") {
		printf("\n");
		for (const ReadingSpec &s : kReadingSystems) {
			Reading r{};
			if (!MeasureReading(p, s, work, rounds > 0 ? rounds : s.rounds, &r))
				return 1;
			readings[s.name] = r;
		}
		printf("\n%-8s", "system");
		for (const char *c : kReading)
			printf(" %10s ms %8s %8s", c, "/dump", "RSS KB");
		printf("\n");
		for (const auto &[name, r] : readings) {
			printf("%-8s", name.c_str());
			for (int k = 0; k < kReadings; k++)
				printf(" %13.1f %8.2f %8ld", r.ms[k], r.vs_dump[k], r.rss_kb[k]);
			printf("\n");
		}
	}

	Editing editing;
	if (only.empty() || only == "edit") {
		printf("\n");
		if (!MeasureEditing(p, work, rounds > 0 ? rounds : 5, &editing))
			return 1;
		printf("\n%-9s %10s %8s %9s\n", "edit 100k", "ms", "/dump", "RSS KB");
		for (size_t k = 0; k < editing.names.size(); k++)
			printf("%-9s %10.1f %8.2f %9ld\n", editing.names[k].c_str(), editing.ms[k],
			       editing.vs_dump[k], editing.rss_kb[k]);
	}

	std::vector<Target> targets;
	/*
	 * An edit costs about a read of the file and a write of it; list prints
	 * a row per rule; check also compiles and judges every rule.
	 */
	const std::map<std::string, double> kEditLimits = {{"list", 2}, {"check", 4}, {"add", 2}, {"set", 2}};
	for (size_t k = 1; k < editing.names.size(); k++)
		targets.push_back({"edit 100k qovatc " + editing.names[k] + " / dump", editing.vs_dump[k],
				   kEditLimits.at(editing.names[k]), ""});
	auto has = [&](const char *n) { return results.count(n) != 0; };
	for (const auto &[name, r] : readings) {
		for (int k = 1; k < kReadings; k++)
			targets.push_back({name + " qovatc " + kReading[k] + " / dump", r.vs_dump[k], 1.0, ""});
		if (name == "S2x4")
			targets.push_back({"S2x4 peak RSS of qovatc dump", r.rss_kb[0] / 1024.0, 16, " MB"});
	}
	if (readings.count("S2") && readings.count("S2x4"))
		for (int k = 0; k < kReadings; k++)
			targets.push_back({std::string("S2x4 / S2 (4x the rules), qovatc ") + kReading[k],
					   readings["S2x4"].ms[k] / readings["S2"].ms[k], 4, ""});
	if (has("S1")) {
		targets.push_back({"S1 qovatc dump / floor", results["S1"].cli_floor, 2.0, ""});
		targets.push_back({"S1 qovatc dump / library dump", results["S1"].cli_lib, 1.10, ""});
	}
	if (has("S2")) {
		const Result &r = results["S2"];
		targets.push_back({"S2 qovatc dump / floor", r.cli_floor, 2.5, ""});
		targets.push_back({"S2 qovatc dump / library dump", r.cli_lib, 1.10, ""});
		targets.push_back({"S2 peak RSS of qovatc dump", r.cli_rss_kb / 1024.0, 16, " MB"});
		targets.push_back({"S2 peak RSS of the library dump", r.lib_rss_kb / 1024.0, 16, " MB"});
	}
	/* ten times the rules: at most ten times the time */
	auto scaling = [&](const char *large, const char *small) {
		if (!has(large) || !has(small))
			return;
		const Result &l = results[large], &s = results[small];
		std::string what = std::string(large) + " / " + small + " (10x the rules), ";
		targets.push_back({what + "qovatc", l.cli_ms / s.cli_ms, 10, ""});
		targets.push_back({what + "library", l.lib_ms / s.lib_ms, 10, ""});
	};
	scaling("S10", "S1");
	scaling("S2", "S2small");
	printf("\n");
	int failed = 0;
	for (const Target &t : targets) {
		bool ok = t.value <= t.limit;
		failed += !ok;
		printf("%-42s %7.2f%s (at most %.2f%s): %s\n", t.what.c_str(), t.value, t.unit, t.limit,
		       t.unit, ok ? "holds" : "DOES NOT HOLD");
	}
	return failed ? 1 : 0;
}
