/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Runs the traffic-control service's control script. */
#ifndef QOVA_INTERNAL_CONTROL_H
#define QOVA_INTERNAL_CONTROL_H

#include <string>
#include <string_view>
#include <vector>

namespace qova {

/*
 * What a run of the control script came to, by its exit status. The one
 * table of the statuses: the library's results and the tool's exit codes
 * are read from it.
 */
enum class ControlOutcome {
	kNotRun,     /* it could not be run: MOKUCExec's negative value */
	kDone,       /* 0: done (applied on every device) */
	kFailed,     /* 1, 2, and any status not below: failed before anything changed */
	kRolledBack, /* 3: applying failed, the previous configuration is back */
	kUnknown,    /* 4: applying failed and so did restoring it */
	kPartly,     /* 5: partly applied, a device skipped or refused */
	kOverShare,  /* 253: a maximum above the share of the unlimited rules; nothing changed */
	kOverLimit,  /* 254: the maxima (or guarantees) over the limit; nothing changed */
};
ControlOutcome ControlOutcomeOf(int status);

/* One line "DEVICE applied|kept|skipped|failed [why]" of the applied copy's state file. */
struct DeviceState {
	std::string dev, state, why;
};
/* The lines of a state file's text, in order; a line without a state is none. */
std::vector<DeviceState> DeviceStatesParse(std::string_view text);
/* The state file of the applied copy (/run/qovatc/applied/state under the root); none when absent. */
std::vector<DeviceState> AppliedDeviceStates();

/* One run of the control script. */
struct ControlRun {
	int status = -1; /* exit status 0..255, or the negative value when it could not be run */
	ControlOutcome outcome = ControlOutcome::kNotRun;
	std::vector<DeviceState> devices; /* the state file after the run, when asked for */

	/* The library's reload and hup: 0, -1, -2 (254), -3 (253), or the value of MOKUCExec. */
	int ReloadResult() const;
	/* The library's restart: 0 for status 0, else -1. */
	int RestartResult() const;
};
/*
 * Runs the control script with verb and its arguments (at most four in
 * all, null ending them early) and reads, when states, the device states it
 * left.
 */
ControlRun ControlScriptRun(const char *verb, const char *arg, const char *arg2 = nullptr,
			    bool states = false);

/*
 * Runs /usr/qova/bin/qovatc_common (under the root) with verb and, when not
 * null, arg as separate words; no shell. Returns the script's exit status
 * 0..255, or a negative value when it cannot be run.
 */
int RunControlScript(const char *verb, const char *arg);
/*
 * The same, with setId telling whether the process runs set-id: then the
 * script gets a clean environment (a fixed PATH, nothing else).
 */
int RunControlScript(const char *verb, const char *arg, bool setId);

} // namespace qova

#endif
