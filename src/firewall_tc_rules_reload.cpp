/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/api.h"
#include "internal/control.h"
#include "internal/guard.h"
#include "internal/log.h"

QOVA_SOURCE("firewall_tc_rules_reload");

/*
 * Runs the control script with "force-reload" and arg. Exit status 0 gives
 * 0, 254 gives -2, 253 gives -3, any other status -1, and a script that
 * cannot be run its negative value.
 */
extern "C" int QOVAFwTcRuleReload(const char *arg)
{
	return QOVA_GUARD(-1, [&] {
		if (!arg) {
			QERR(qova::kErrBadParam);
			return -1;
		}
		int ret = qova::ControlScriptRun("force-reload", arg).ReloadResult();
		if (ret != 0)
			QLOG("Failed to do command '/usr/qova/bin/qovatc_common force-reload %s'. ret=%d",
			     arg, ret);
		return ret;
	});
}

/*
 * The library's own reload after editing rules. The script is handed the
 * rule directory as the system knows it, not resolved under a root.
 */
extern "C" int QOVAFwTcRuleHup(void)
{
	return QOVA_GUARD(-1, [] { return QOVAFwTcRuleReload("/etc/tc"); });
}
