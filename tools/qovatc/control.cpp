/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* reload, restart, stop, reset, move: the library's control operations. */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>

#include "cli.h"
#include "firewall_change_interface.h"
#include "internal/control.h"
#include "json.h"
#include "outputs.h"
#include "qovatc.h"

namespace cli {

namespace {

// Carries out the control operations on traffic control and turns their results into messages, a
// JSON report and an exit code. Reload and restart share Apply, which runs the control script and
// then reads the state file for what became of each device; stop runs the same script directly,
// while reset and move call the library. Usage errors are thrown before anything is changed, and
// from there on each path ends in Finish, which asks whether traffic control runs only then, so
// the report shows the state left behind.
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

using qova::ControlOutcome;
using qova::DeviceState;

/* "eth0, ppp0 (not present)": the devices with that state, with reasons. */
std::string DevicesWith(const std::vector<DeviceState> &states, const std::string &state)
{
	std::string list;
	for (const DeviceState &d : states) {
		if (d.state != state)
			continue;
		if (!list.empty())
			list += ", ";
		list += d.dev;
		if (!d.why.empty())
			list += " (" + d.why + ")";
	}
	return list;
}

/*
 * The control script through the library's own call, its output where the
 * command's report is not (stderr with --json) and nothing on its stdin.
 */
qova::ControlRun ScriptRun(const Options &o, const char *verb, const char *arg, const char *arg2 = nullptr)
{
	fflush(nullptr);
	int out = dup(STDOUT_FILENO), in = dup(STDIN_FILENO);
	int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (o.json && out >= 0)
		dup2(STDERR_FILENO, STDOUT_FILENO);
	if (in >= 0 && devnull >= 0)
		dup2(devnull, STDIN_FILENO);
	qova::ControlRun run = qova::ControlScriptRun(verb, arg, arg2, true);
	if (out >= 0) {
		dup2(out, STDOUT_FILENO);
		close(out);
	}
	if (in >= 0) {
		dup2(in, STDIN_FILENO);
		close(in);
	}
	if (devnull >= 0)
		close(devnull);
	return run;
}

/* The tool's exit status for each outcome of a reload (or restart). */
int ExitOf(ControlOutcome outcome)
{
	switch (outcome) {
	case ControlOutcome::kDone:
		return kOk;
	case ControlOutcome::kPartly:
		return kPartly;
	case ControlOutcome::kRolledBack:
		return kRolledBack;
	case ControlOutcome::kUnknown:
		return kUnknown;
	case ControlOutcome::kOverLimit:
		return kOverLimit;
	case ControlOutcome::kOverShare:
		return kOverShare;
	case ControlOutcome::kNotRun:
	case ControlOutcome::kFailed:
		break;
	}
	return kFail;
}

/*
 * Tells which case of a run of the control script happened: the library's
 * reload reads only 0, 253 and 254 apart, the script tells partly applied,
 * rolled back and unknown too. The tool's exit status.
 */
int Report(Printer &pr, const char *verb, const qova::ControlRun &run)
{
	const char *outcome = "failed";
	const std::vector<DeviceState> &states = run.devices;
	switch (run.outcome) {
	case ControlOutcome::kNotRun:
		Fail("%s failed: the control script %s could not be run\n", verb,
		     Root("/usr/qova/bin/qovatc_common").c_str());
		break;
	case ControlOutcome::kDone: {
		std::string applied = DevicesWith(states, "applied");
		pr.Printf("%s: applied %s\n", verb,
			  applied.empty() ? "nothing (no rule compiled): traffic control is cleared"
					  : applied.c_str());
		outcome = "applied";
		break;
	}
	case ControlOutcome::kPartly:
		pr.Printf("%s: partly applied\n", verb);
		for (const char *st : {"applied", "skipped", "kept", "failed"}) {
			std::string list = DevicesWith(states, st);
			if (!list.empty())
				pr.Printf("  %s: %s\n", st, list.c_str());
		}
		/* one the compile left without a tree stays so until its rule files change */
		if (std::any_of(states.begin(), states.end(), [](const DeviceState &d) {
			    return d.state == "skipped" && d.why.rfind("without ", 0) != 0;
		    }))
			pr.Printf("  (a skipped device is applied when it comes up: qovatc_common apply DEVICE)\n");
		if (std::any_of(states.begin(), states.end(),
				[](const DeviceState &d) { return d.why.find("without ") != std::string::npos; }))
			pr.Printf("  (what the compile left out is applied once its rule files are mended: "
				  "qovatc check tells why)\n");
		outcome = "partly applied";
		break;
	case ControlOutcome::kRolledBack:
		Fail("%s failed: the previous configuration is back in place\n", verb);
		outcome = "previous configuration restored";
		break;
	case ControlOutcome::kUnknown:
		Fail("%s failed, and so did restoring the previous configuration: "
		     "traffic control is in an unknown state\n", verb);
		outcome = "unknown state";
		break;
	case ControlOutcome::kOverLimit:
		Fail("%s refused: the maximum rates of an interface add up to more "
		     "than %u kB/s (qovatc check names it); nothing changed\n", verb, kRateLimit);
		outcome = "refused";
		break;
	case ControlOutcome::kOverShare:
		Fail("%s refused: a maximum rate is larger than the share left for "
		     "the rules without a maximum (qovatc check names it); nothing changed\n", verb);
		outcome = "refused";
		break;
	case ControlOutcome::kFailed:
		Fail("%s failed (control script exit status %d); nothing changed\n", verb, run.status);
		break;
	}
	int rc = ExitOf(run.outcome);
	if (rc == kOk || rc == kPartly) {
		json::Value devices = json::Value::Object();
		for (const DeviceState &d : states)
			devices.Set(d.dev, json::Value::Str(d.state));
		pr.data().Set("devices", devices);
	}
	pr.data().Set("outcome", json::Value::Str(outcome));
	return rc;
}

int Apply(const Options &o, Printer &pr, const char *verb, const char *arg, const char *arg2 = nullptr)
{
	return Finish(pr, Report(pr, verb, ScriptRun(o, verb, arg, arg2)));
}

} // namespace

int CmdReload(const Options &o, const std::vector<std::string> &words)
{
	Args a(words, {}, {"--rebuild"});
	NoArgs(a, "reload");
	Printer pr(o, "reload");
	/* the command line of the library's QOVAFwTcRuleHup; --rebuild builds every tree anew */
	if (a.Flag("--rebuild"))
		return Apply(o, pr, "force-reload", "--rebuild", "/etc/tc");
	return Apply(o, pr, "force-reload", "/etc/tc");
}

int CmdRestart(const Options &o, const std::vector<std::string> &words)
{
	Printer pr(o, "restart");
	Args a(words, {}, {});
	if (a.Positional().size() > 1)
		throw UsageError{"restart takes at most one argument for the control script"};
	return Apply(o, pr, "restart", a.Positional().empty() ? nullptr : a.Positional()[0].c_str());
}

int CmdStop(const Options &o, const std::vector<std::string> &words)
{
	NoArgs(Args(words, {}, {}), "stop");
	Printer pr(o, "stop");
	/* not QOVAFwTcReset: that would also disable every rule */
	qova::ControlRun r = ScriptRun(o, "stop", nullptr);
	if (r.outcome == ControlOutcome::kNotRun) {
		Fail("stop failed: the control script %s is missing or not executable\n",
		     Root("/usr/qova/bin/qovatc_common").c_str());
		return Finish(pr, kFail);
	}
	if (r.status != 0) {
		Fail("stop failed: the control script exited with status %d\n", r.status);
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
			Fail("reset cancelled; nothing changed\n");
			pr.data().Set("still_enabled", json::Value::Num(enabled));
			return Finish(pr, kFail);
		}
	}
	{
		/* its stop compiles nothing, so the control script needs no lock meanwhile */
		RuleDirLock lock(dir);
		if (!lock.ok()) {
			LockRefused(dir);
			return Finish(pr, kFail);
		}
		/* a file the rewrite would change beyond its enabled flags is refused, as add refuses it */
		bool refused = false;
		for (const std::string &adapter : AdaptersIn(dir)) {
			AdapterRules r = LoadRules(dir, adapter, cat);
			if (r.rules.empty() || !r.Lossy())
				continue;
			Fail("%s/%s.conf has content that a rewrite would drop or change:\n", dir.c_str(),
			     adapter.c_str());
			for (const Finding &f : r.findings)
				if (f.lost)
					Detail("  %s", f.text.c_str());
			refused = true;
		}
		if (refused) {
			Fail("nothing changed; fix the file first\n");
			return Finish(pr, kFail);
		}
		QOVAFwTcReset();
	}
	/* the library reports nothing: look at what it left */
	int still = 0;
	for (const std::string &adapter : AdaptersIn(dir)) {
		AdapterRules r = LoadRules(dir, adapter, cat);
		for (const Rule &rule : r.rules)
			if (rule.enabled == 1) {
				Fail("%s rule %d is still enabled\n", adapter.c_str(), rule.id);
				still++;
			}
	}
	pr.data().Set("still_enabled", json::Value::Num(still));
	bool running = QOVAFwTcIsRun();
	if (still || running) {
		if (running)
			Fail("traffic control still appears to run (its output files remain)\n");
		Fail("reset incomplete (--verbose shows the library's messages)\n");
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
	if (!lock->ok()) {
		LockRefused(dir);
		return Finish(pr, kFail);
	}
	if (!Exists(dir + "/" + from + ".conf")) {
		Fail("%s has no rule file in %s; nothing moved\n", from.c_str(), dir.c_str());
		return Finish(pr, kFail);
	}
	if (Exists(dir + "/" + to + ".conf") && !a.Flag("--force")) {
		Fail("%s already has rules; nothing moved (--force replaces them)\n",
			to.c_str());
		return Finish(pr, kFail);
	}
	LogCapture log;
	int rc = qova::AdapterRulesMove(from.c_str(), to.c_str()) < 0 ? -1 : 0;
	lock.reset();
	std::vector<std::string> messages = log.Finish();
	if (rc != 0) {
		Fail("moving the rules of %s to %s failed; nothing changed\n",
			from.c_str(), to.c_str());
		for (const std::string &m : messages)
			Detail("  %s", m.c_str());
		return Finish(pr, kFail);
	}
	pr.Printf("moved the rules of %s to %s\n", from.c_str(), to.c_str());
	/* the reload of the library's hup, told apart as reload tells it */
	return Finish(pr, Report(pr, "force-reload", ScriptRun(o, "force-reload", "/etc/tc")));
}

} // namespace cli
