/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/api.h"
#include "internal/guard.h"
#include "internal/paths.h"

QOVA_SOURCE("firewall_tc_is_run");

namespace {

/* The dump's standard outputs, in the order they are tested. */
constexpr const char *kMarkers[] = {
	"/etc/tc_rules.dump",
	"/etc/tc_6_rules.dump",
	"/etc/tc_cmd.sh",
	"/etc/tc_cmd.sh.reset",
};

} // namespace

/* Traffic control counts as active while any output of the dump exists. */
extern "C" int QOVAFwTcIsRun(void)
{
	return QOVA_GUARD(0, [] {
		char path[qova::kPathMax];
		for (const char *marker : kMarkers) {
			if (qova::SystemPath(path, sizeof path, marker) &&
			    MOKUCFileExist(path))
				return 1;
		}
		return 0;
	});
}
