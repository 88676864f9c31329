/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/api.h"
#include "internal/control.h"
#include "internal/guard.h"
#include "internal/log.h"

QOVA_SOURCE("firewall_tc_rules_reload");

namespace {

/*
 * 254 and 253: the new rules were refused for their rates. Every other
 * non-zero status is a failure too (the control script exits 0 only when
 * the rules are applied), and a script that cannot be run passes its value.
 */
int MapReloadStatus(int ret)
{
	switch (ret) {
	case 0:
		return 0;
	case 254:
		return -2;
	case 253:
		return -3;
	default:
		return ret < 0 ? ret : -1;
	}
}

} // namespace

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
		int ret = MapReloadStatus(qova::RunControlScript("force-reload", arg));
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
