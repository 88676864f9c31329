/* reload, restart, stop, reset, move: the library's control operations. */
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "cli.h"
#include "firewall_change_interface.h"
#include "json.h"
#include "qovatc.h"

namespace cli {

namespace {

void NoArgs(const Args &a, const char *cmd)
{
	if (!a.Positional().empty())
		throw UsageError{std::string(cmd) + " takes no arguments"};
}

/* The end of a control command: its JSON report says whether traffic control runs. */
int Finish(Printer &pr, int rc)
{
	pr.data().Set("running", json::Value::Bool(QOVAFwTcIsRun() != 0));
	return pr.Done(rc);
}

} // namespace

int CmdReload(const Options &o, const std::vector<std::string> &words)
{
	NoArgs(Args(words, {}, {}), "reload");
	Printer pr(o, "reload");
	int rc = QOVAFwTcRuleHup();
	switch (rc) {
	case 0:
		pr.Printf("reloaded: the control script compiled and applied the rules of /etc/tc\n");
		return Finish(pr, kOk);
	case -2:
		fprintf(stderr, "qovatc: reload refused: the maximum rates of an interface add up to more "
				"than %u kB/s (qovatc check names it)\n", kRateLimit);
		return Finish(pr, kOverLimit);
	case -3:
		fprintf(stderr, "qovatc: reload refused: a maximum rate is larger than the share left for "
				"the rules without a maximum (qovatc check names it)\n");
		return Finish(pr, kOverShare);
	default:
		fprintf(stderr, "qovatc: reload failed: the control script %s could not be run\n",
			Root("/usr/qova/bin/qovatc_common").c_str());
		return Finish(pr, kFail);
	}
}

int CmdRestart(const Options &o, const std::vector<std::string> &words)
{
	Printer pr(o, "restart");
	Args a(words, {}, {});
	if (a.Positional().size() > 1)
		throw UsageError{"restart takes at most one argument for the control script"};
	const char *arg = a.Positional().empty() ? nullptr : a.Positional()[0].c_str();
	if (QOVAFwTcRestart(arg) != 0) {
		fprintf(stderr, "qovatc: restart failed: the control script %s could not be run\n",
			Root("/usr/qova/bin/qovatc_common").c_str());
		return Finish(pr, kFail);
	}
	pr.Printf("restarted: the control script ran \"restart\"%s\n",
	       QOVAFwTcIsRun() ? "; traffic control is running" : "; traffic control is not running");
	return Finish(pr, kOk);
}

int CmdStop(const Options &o, const std::vector<std::string> &words)
{
	NoArgs(Args(words, {}, {}), "stop");
	Printer pr(o, "stop");
	/* not QOVAFwTcReset: that would also disable every rule */
	std::string script = Root("/usr/qova/bin/qovatc_common");
	RunResult r = Run({script, "stop"});
	fputs(r.out.c_str(), o.json ? stderr : stdout);
	fputs(r.err.c_str(), stderr);
	if (!r.found) {
		fprintf(stderr, "qovatc: stop failed: the control script %s is missing or not executable\n",
			script.c_str());
		return Finish(pr, kFail);
	}
	if (r.status != 0) {
		fprintf(stderr, "qovatc: stop failed: the control script exited with status %d\n", r.status);
		return Finish(pr, kFail);
	}
	pr.Printf("stopped: traffic control is %s\n", QOVAFwTcIsRun() ? "still marked as running" : "off");
	return Finish(pr, kOk);
}

int CmdReset(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {}, {"--yes"});
	NoArgs(a, "reset");
	Printer pr(o, "reset");
	std::string dir = DefaultRulesDir();
	Catalogue cat;
	/* every rule of every adapter goes off at once: ask a person first */
	if (!a.Flag("--yes") && isatty(STDIN_FILENO)) {
		int enabled = 0;
		for (const std::string &adapter : AdaptersIn(dir))
			for (const Rule &rule : LoadRules(dir, adapter, cat).rules)
				enabled += rule.enabled == 1;
		fprintf(stderr, "Disable all %d enabled rule(s) in %s and stop traffic control? [y/N] ", enabled,
			dir.c_str());
		std::string answer;
		if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes")) {
			fprintf(stderr, "qovatc: reset cancelled; nothing changed\n");
			pr.data().Set("still_enabled", json::Value::Num(enabled));
			return Finish(pr, kFail);
		}
	}
	{
		/* its stop compiles nothing, so the control script needs no lock meanwhile */
		RuleDirLock lock(dir);
		QOVAFwTcReset();
	}
	/* the library reports nothing: look at what it left */
	int still = 0;
	for (const std::string &adapter : AdaptersIn(dir)) {
		AdapterRules r = LoadRules(dir, adapter, cat);
		for (const Rule &rule : r.rules)
			if (rule.enabled == 1) {
				fprintf(stderr, "qovatc: %s rule %d is still enabled\n", adapter.c_str(), rule.id);
				still++;
			}
	}
	pr.data().Set("still_enabled", json::Value::Num(still));
	bool running = QOVAFwTcIsRun();
	if (still || running) {
		if (running)
			fprintf(stderr, "qovatc: traffic control still appears to run (its output files remain)\n");
		fprintf(stderr, "qovatc: reset incomplete (--verbose shows the library's messages)\n");
		return Finish(pr, kFail);
	}
	pr.Printf("reset: every rule in %s is disabled and traffic control is stopped\n", dir.c_str());
	return Finish(pr, kOk);
}

int CmdMove(const Options &o, const std::vector<std::string> &words)
{
	Printer pr(o, "move");
	Args a(words, {}, {"--force"});
	if (a.Positional().size() != 2)
		throw UsageError{"move needs OLD and NEW adapter names"};
	const std::string &from = a.Positional()[0], &to = a.Positional()[1];
	bool known = false;
	if (from.empty() || from == "." || from == ".." || from.find('/') != std::string::npos)
		throw UsageError{"old adapter: '" + from + "' cannot name a rule file"};
	if (std::string why = AdapterRefusal(to, &known); !why.empty())
		throw UsageError{"new adapter: " + why};
	if (!known && !a.Flag("--force"))
		throw UsageError{"new adapter: '" + to + "' is not an interface of this system "
				 "(--force moves the rules anyway)"};
	if (from == to)
		throw UsageError{"new adapter: the same as the old one"};
	pr.data().Set("from", json::Value::Str(from)).Set("to", json::Value::Str(to));
	std::string dir = DefaultRulesDir();
	/* the reload comes after the lock is given up: it compiles under it */
	std::optional<RuleDirLock> lock(std::in_place, dir);
	if (!Exists(dir + "/" + from + ".conf")) {
		fprintf(stderr, "qovatc: %s has no rule file in %s; nothing moved\n", from.c_str(), dir.c_str());
		return Finish(pr, kFail);
	}
	if (Exists(dir + "/" + to + ".conf") && !a.Flag("--force")) {
		fprintf(stderr, "qovatc: %s already has rules; nothing moved (--force replaces them)\n",
			to.c_str());
		return Finish(pr, kFail);
	}
	LogCapture log(o.verbose);
	int rc = qova::AdapterRulesMove(from.c_str(), to.c_str()) < 0 ? -1 : 0;
	lock.reset();
	bool reload_failed = rc == 0 && QOVAFwTcRuleHup() < 0;
	std::vector<std::string> messages = log.Finish();
	if (rc != 0) {
		fprintf(stderr, "qovatc: moving the rules of %s to %s failed; nothing changed\n",
			from.c_str(), to.c_str());
		for (const std::string &m : messages)
			fprintf(stderr, "  %s\n", m.c_str());
		return Finish(pr, kFail);
	}
	pr.Printf("moved the rules of %s to %s\n", from.c_str(), to.c_str());
	if (reload_failed) {
		fprintf(stderr, "qovatc: but the reload that follows failed: the control script %s "
				"could not be run\n", Root("/usr/qova/bin/qovatc_common").c_str());
		for (const std::string &m : messages)
			fprintf(stderr, "  %s\n", m.c_str());
		return Finish(pr, kFail);
	}
	return Finish(pr, kOk);
}

} // namespace cli
