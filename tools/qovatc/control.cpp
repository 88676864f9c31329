/* reload, restart, stop, reset, move: the library's control operations. */
#include <cstdio>

#include "cli.h"
#include "qovatc.h"

namespace cli {

namespace {

void NoArgs(const Args &a, const char *cmd)
{
	if (!a.Positional().empty())
		throw UsageError{std::string(cmd) + " takes no arguments"};
}

} // namespace

namespace {

/* "eth0, eth1" of the devices with state (and their reasons) in the applied copy. */
std::string DevicesWith(const std::string &state)
{
	std::string list;
	auto text = ReadWhole(Root("/etc/tc_applied/state"));
	if (!text)
		return list;
	size_t at = 0;
	while (at < text->size()) {
		size_t end = text->find('\n', at);
		if (end == std::string::npos)
			end = text->size();
		std::string line = text->substr(at, end - at);
		at = end + 1;
		size_t sp = line.find(' ');
		if (sp == std::string::npos)
			continue;
		size_t sp2 = line.find(' ', sp + 1);
		std::string dev = line.substr(0, sp);
		std::string st = line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
		if (st != state)
			continue;
		if (!list.empty())
			list += ", ";
		list += dev;
		if (sp2 != std::string::npos)
			list += " (" + line.substr(sp2 + 1) + ")";
	}
	return list;
}

/*
 * Runs the control script with verb (and arg) and tells which case happened
 * from its exit status; the library's reload reads only 0, 253 and 254 apart.
 */
int Apply(const char *verb, const std::vector<std::string> &args)
{
	std::string script = Root("/usr/qova/bin/qovatc_common");
	std::vector<std::string> argv = {script, verb};
	argv.insert(argv.end(), args.begin(), args.end());
	RunResult r = Run(argv);
	fputs(r.out.c_str(), stdout);
	fputs(r.err.c_str(), stderr);
	if (!r.found || r.status < 0) {
		fprintf(stderr, "qovatc: %s failed: the control script %s could not be run\n", verb,
			script.c_str());
		return kFail;
	}
	switch (r.status) {
	case 0: {
		std::string applied = DevicesWith("applied");
		printf("%s: applied %s\n", verb,
		       applied.empty() ? "nothing (no rule compiled): traffic control is cleared" : applied.c_str());
		return kOk;
	}
	case 5: {
		printf("%s: partly applied\n", verb);
		for (const char *st : {"applied", "skipped", "kept", "failed"}) {
			std::string list = DevicesWith(st);
			if (!list.empty())
				printf("  %s: %s\n", st, list.c_str());
		}
		printf("  (a skipped device is applied when it comes up: qovatc_common apply DEVICE)\n");
		return kPartly;
	}
	case 3:
		fprintf(stderr, "qovatc: %s failed: the previous configuration is back in place\n", verb);
		return kRolledBack;
	case 4:
		fprintf(stderr, "qovatc: %s failed, and so did restoring the previous configuration: "
				"traffic control is in an unknown state\n", verb);
		return kUnknown;
	case 254:
		fprintf(stderr, "qovatc: %s refused: the maximum rates of an interface add up to more "
				"than %u kB/s (qovatc check names it); nothing changed\n", verb, kRateLimit);
		return kOverLimit;
	case 253:
		fprintf(stderr, "qovatc: %s refused: a maximum rate is larger than the share left for "
				"the rules without a maximum (qovatc check names it); nothing changed\n", verb);
		return kOverShare;
	default:
		fprintf(stderr, "qovatc: %s failed (control script exit status %d); nothing changed\n", verb,
			r.status);
		return kFail;
	}
}

} // namespace

int CmdReload(const Options &, const std::vector<std::string> &words)
{
	NoArgs(Args(words, {}, {}), "reload");
	/* the command line of the library's QOVAFwTcRuleHup */
	return Apply("force-reload", {"/etc/tc"});
}

int CmdRestart(const Options &, const std::vector<std::string> &words)
{
	Args a(words, {}, {});
	if (a.Positional().size() > 1)
		throw UsageError{"restart takes at most one argument for the control script"};
	return Apply("restart", a.Positional());
}

int CmdStop(const Options &, const std::vector<std::string> &words)
{
	NoArgs(Args(words, {}, {}), "stop");
	/* not QOVAFwTcReset: that would also disable every rule */
	std::string script = Root("/usr/qova/bin/qovatc_common");
	RunResult r = Run({script, "stop"});
	fputs(r.out.c_str(), stdout);
	fputs(r.err.c_str(), stderr);
	if (!r.found) {
		fprintf(stderr, "qovatc: stop failed: the control script %s is missing or not executable\n",
			script.c_str());
		return kFail;
	}
	if (r.status != 0) {
		fprintf(stderr, "qovatc: stop failed: the control script exited with status %d\n", r.status);
		return kFail;
	}
	printf("stopped: traffic control is %s\n", QOVAFwTcIsRun() ? "still marked as running" : "off");
	return kOk;
}

int CmdReset(const Options &, const std::vector<std::string> &words)
{
	NoArgs(Args(words, {}, {}), "reset");
	QOVAFwTcReset();
	/* the library reports nothing: look at what it left */
	std::string dir = DefaultRulesDir();
	Catalogue cat = LoadCatalogue();
	int still = 0;
	for (const std::string &adapter : AdaptersIn(dir)) {
		AdapterRules r = LoadRules(dir, adapter, cat);
		for (const Rule &rule : r.rules)
			if (rule.enabled == 1) {
				fprintf(stderr, "qovatc: %s rule %d is still enabled\n", adapter.c_str(), rule.id);
				still++;
			}
	}
	bool running = QOVAFwTcIsRun();
	if (still || running) {
		if (running)
			fprintf(stderr, "qovatc: traffic control still appears to run (its output files remain)\n");
		fprintf(stderr, "qovatc: reset incomplete (--verbose shows the library's messages)\n");
		return kFail;
	}
	printf("reset: every rule in %s is disabled and traffic control is stopped\n", dir.c_str());
	return kOk;
}

int CmdMove(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {}, {"--force"});
	if (a.Positional().size() != 2)
		throw UsageError{"move needs OLD and NEW adapter names"};
	const std::string &from = a.Positional()[0], &to = a.Positional()[1];
	if (std::string why = CheckAdapterName(from, false); !why.empty())
		throw UsageError{"old adapter: " + why};
	if (std::string why = CheckAdapterName(to, true); !why.empty())
		throw UsageError{"new adapter: " + why};
	if (from == to)
		throw UsageError{"new adapter: the same as the old one"};
	std::string dir = DefaultRulesDir();
	if (!Exists(dir + "/" + from + ".conf")) {
		fprintf(stderr, "qovatc: %s has no rule file in %s; nothing moved\n", from.c_str(), dir.c_str());
		return kFail;
	}
	if (Exists(dir + "/" + to + ".conf") && !a.Flag("--force")) {
		fprintf(stderr, "qovatc: %s already has rules; nothing moved (--force replaces them)\n",
			to.c_str());
		return kFail;
	}
	LogCapture log(o.verbose);
	int rc = QOVAFwChangeTcInterface(from.c_str(), to.c_str());
	std::vector<std::string> messages = log.Finish();
	if (rc != 0) {
		fprintf(stderr, "qovatc: moving the rules of %s to %s failed; nothing changed\n",
			from.c_str(), to.c_str());
		for (const std::string &m : messages)
			fprintf(stderr, "  %s\n", m.c_str());
		return kFail;
	}
	printf("moved the rules of %s to %s\n", from.c_str(), to.c_str());
	for (const std::string &m : messages)
		if (m.find("reload") != std::string::npos) {
			fprintf(stderr, "qovatc: but the reload that follows failed: %s\n", m.c_str());
			return kFail;
		}
	return kOk;
}

} // namespace cli
