/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "internal/adapter_section.h"
#include "internal/api.h"
#include "internal/atomic_file.h"
#include "internal/guard.h"
#include "internal/log.h"
#include "internal/paths.h"

QOVA_SOURCE("firewall_tc_rule_open");

/*
 * Starts "<dir>/<adapter>.conf.tmp" (created afresh) and hands out a
 * stream on it. The rule directory is created, one level only, with mode
 * 0644 when missing. The rule file itself is not touched until close;
 * its [ADAPTER] sections are copied to the top of the new one.
 */
extern "C" FILE *QOVAFwTcRuleOpen(const char *dir, const char *adapter)
{
	return QOVA_GUARD(static_cast<FILE *>(nullptr), [&]() -> FILE * {
		char tmp[qova::kPathMax];
		if (!dir || !qova::ValidAdapterName(adapter) ||
		    !qova::ComposePath(tmp, sizeof tmp, "%s/%s.conf.tmp", dir, adapter)) {
			QLOG("Bad parameters");
			QERR(qova::kErrBadParam);
			return nullptr;
		}
		if (mkdir(dir, 0644) != 0 && errno != EEXIST) {
			QLOG("Failed to mkdir %s, errno=%m", dir);
			return nullptr;
		}
		/*
		 * Created exclusively, never through a link planted under the
		 * name; a temporary a crash left there is removed first.
		 * Close-on-exec: the control script must not inherit it.
		 */
		qova::AtomicFile file;
		if (!file.Create(tmp)) {
			QLOG("Failed to fopen %s, errno=%m", tmp);
			return nullptr;
		}
		/* the settings of the adapter outlive every rewrite of its rules */
		char path[qova::kPathMax];
		if (!qova::ComposePath(path, sizeof path, "%s/%s.conf", dir, adapter) ||
		    !qova::AdapterSectionsCopy(path, file.stream()))
			return nullptr;
		return file.Release();
	});
}
