/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/control.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/api.h"
#include "internal/paths.h"

namespace qova {

namespace {

/*
 * What a set-id caller hands the control script: a fixed PATH and nothing
 * else, so neither QOVATC_* overrides nor the caller's PATH choose what
 * runs with the caller's privileges.
 */
char kSafePath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char *kCleanEnvironment[] = {kSafePath, nullptr};

/*
 * The platform's exec passes the process environment on; for the length
 * of one call the process environment is the clean one. The library has no
 * threads of its own, and the caller's own environment is back on return.
 */
int ExecWith(char **env, const char *script, const char *verb, const char *arg,
	     const char *arg2)
{
	char **saved = environ;
	environ = env;
	int r = MOKUCExec(script, verb, arg, arg2, nullptr);
	environ = saved;
	return r;
}

/*
 * A set-id caller with the effective uid 0 runs the script as root in full.
 * sh (dash, and bash without -p) drops to the real ids when they differ from
 * the effective ones, and the script would then apply nothing. For the
 * length of one call the real uid and gid are the effective ones; the
 * caller's are back on return. Only root can set them back, so nothing is
 * changed for another effective uid. The ids are the process's, shared by
 * its threads; they gain no privilege by it, as the effective ids stay.
 */
class RealIdsAsEffective {
public:
	RealIdsAsEffective()
	{
		uid_t euid = 0, suid = 0;
		gid_t egid = 0, sgid = 0;
		if (getresuid(&ruid_, &euid, &suid) != 0 || getresgid(&rgid_, &egid, &sgid) != 0)
			return;
		if (euid != 0 || (ruid_ == euid && rgid_ == egid))
			return;
		int saved = errno;
		if (setresgid(egid, static_cast<gid_t>(-1), static_cast<gid_t>(-1)) == 0) {
			if (setresuid(euid, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) == 0)
				changed_ = true;
			else
				setresgid(rgid_, static_cast<gid_t>(-1), static_cast<gid_t>(-1));
		}
		errno = saved;
	}
	~RealIdsAsEffective()
	{
		if (!changed_)
			return;
		int saved = errno;
		/* the uid first: setting the gid back needs the privilege the effective uid 0 gives */
		if (setresuid(ruid_, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0 ||
		    setresgid(rgid_, static_cast<gid_t>(-1), static_cast<gid_t>(-1)) != 0)
			abort(); /* a caller left with other real ids than its own must not go on */
		errno = saved;
	}
	RealIdsAsEffective(const RealIdsAsEffective &) = delete;
	RealIdsAsEffective &operator=(const RealIdsAsEffective &) = delete;

private:
	uid_t ruid_ = 0;
	gid_t rgid_ = 0;
	bool changed_ = false;
};

int Exec(const char *verb, const char *arg, const char *arg2, bool setId)
{
	char script[kPathMax];
	/* a root so long that the path does not fit cannot name the script */
	if (!SystemPath(script, sizeof script, "/usr/qova/bin/qovatc_common"))
		return -1;
	if (setId) {
		RealIdsAsEffective ids;
		return ExecWith(kCleanEnvironment, script, verb, arg, arg2);
	}
	return MOKUCExec(script, verb, arg, arg2, nullptr);
}

} // namespace

int RunControlScript(const char *verb, const char *arg)
{
	return RunControlScript(verb, arg, getauxval(AT_SECURE) != 0);
}

int RunControlScript(const char *verb, const char *arg, bool setId)
{
	return Exec(verb, arg, nullptr, setId);
}

ControlOutcome ControlOutcomeOf(int status)
{
	switch (status) {
	case 0:
		return ControlOutcome::kDone;
	case 3:
		return ControlOutcome::kRolledBack;
	case 4:
		return ControlOutcome::kUnknown;
	case 5:
		return ControlOutcome::kPartly;
	case 253:
		return ControlOutcome::kOverShare;
	case 254:
		return ControlOutcome::kOverLimit;
	default:
		return status < 0 ? ControlOutcome::kNotRun : ControlOutcome::kFailed;
	}
}

int ControlRun::ReloadResult() const
{
	switch (outcome) {
	case ControlOutcome::kDone:
		return 0;
	case ControlOutcome::kNotRun:
		return status < 0 ? status : -1;
	case ControlOutcome::kOverLimit:
		return -2;
	case ControlOutcome::kOverShare:
		return -3;
	default:
		/* the control script exits 0 only when the rules are applied */
		return -1;
	}
}

int ControlRun::RestartResult() const
{
	return outcome == ControlOutcome::kDone ? 0 : -1;
}

std::vector<DeviceState> DeviceStatesParse(std::string_view text)
{
	std::vector<DeviceState> out;
	auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
	while (!text.empty()) {
		size_t end = text.find('\n');
		std::string_view line = text.substr(0, end);
		text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
		/* the words: the device, its state, then why (as written, blanks around it dropped) */
		auto word = [&](std::string_view *rest) {
			size_t from = 0;
			while (from < rest->size() && blank((*rest)[from]))
				from++;
			size_t to = from;
			while (to < rest->size() && !blank((*rest)[to]))
				to++;
			std::string_view w = rest->substr(from, to - from);
			rest->remove_prefix(to);
			return w;
		};
		std::string_view dev = word(&line), state = word(&line);
		if (dev.empty() || state.empty())
			continue;
		while (!line.empty() && blank(line.front()))
			line.remove_prefix(1);
		while (!line.empty() && blank(line.back()))
			line.remove_suffix(1);
		out.push_back({std::string(dev), std::string(state), std::string(line)});
	}
	return out;
}

std::vector<DeviceState> AppliedDeviceStates()
{
	char path[kPathMax];
	if (!SystemPath(path, sizeof path, "/run/qovatc/applied/state"))
		return {};
	FILE *fp = fopen(path, "re");
	if (!fp)
		return {};
	std::string text;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;)
		text.append(buf, n);
	fclose(fp);
	return DeviceStatesParse(text);
}

ControlRun ControlScriptRun(const char *verb, const char *arg, const char *arg2, bool states)
{
	ControlRun run;
	run.status = Exec(verb, arg, arg ? arg2 : nullptr, getauxval(AT_SECURE) != 0);
	run.outcome = ControlOutcomeOf(run.status);
	if (states && run.status >= 0)
		run.devices = AppliedDeviceStates();
	return run;
}

} // namespace qova
