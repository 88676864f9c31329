/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/api.h"
#include "internal/control.h"
#include "internal/guard.h"
#include "internal/log.h"

QOVA_SOURCE("firewall_tc_restart");

/*
 * Runs the control script with "restart" and, when not null, arg. Only exit
 * status 0 is done: any other status, like a script that cannot be run,
 * gives -1. The message names the value of MOKUCExec when the script could
 * not be run, else -1.
 */
extern "C" int QOVAFwTcRestart(const char *arg)
{
	return QOVA_GUARD(-1, [&] {
		qova::ControlRun run = qova::ControlScriptRun("restart", arg);
		int ret = run.RestartResult();
		if (ret != 0)
			QLOG("Failed to do command '/usr/qova/bin/qovatc_common restart %s'. ret=%d",
			     arg ? arg : "NULL", run.status < 0 ? run.status : ret);
		return ret;
	});
}
