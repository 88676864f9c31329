#include "internal/api.h"
#include "internal/control.h"
#include "internal/guard.h"
#include "internal/log.h"

QOVA_SOURCE("firewall_tc_restart");

/*
 * Runs the control script with "restart" and, when not null, arg. Any exit
 * status counts as done; only a script that cannot be run fails.
 */
extern "C" int QOVAFwTcRestart(const char *arg)
{
	return QOVA_GUARD(-1, [&] {
		int ret = qova::RunControlScript("restart", arg);
		if (ret < 0) {
			QLOG("Failed to do command '/usr/qova/bin/qovatc_common restart %s'. ret=%d",
			     arg ? arg : "NULL", ret);
			return -1;
		}
		return 0;
	});
}
