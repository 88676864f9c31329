#include <cstdio>
#include <unistd.h>

#include "internal/api.h"
#include "internal/atomic_file.h"
#include "internal/guard.h"
#include "internal/log.h"
#include "internal/paths.h"

QOVA_SOURCE("firewall_tc_rule_close");

/*
 * Closes the stream of open and renames "<dir>/<adapter>.conf.tmp" onto
 * "<dir>/<adapter>.conf". The rule file is replaced only by a complete,
 * durable temporary: a stream that failed to flush, carries an error or
 * cannot be fsynced is removed instead, so a full disk never leaves a
 * truncated rule file behind. On bad arguments the stream stays open.
 */
extern "C" int QOVAFwTcRuleClose(const char *dir, FILE *fp, const char *adapter)
{
	return QOVA_GUARD(-1, [&] {
		char path[qova::kPathMax];
		char tmp[qova::kPathMax];
		if (!dir || !fp || !qova::ValidAdapterName(adapter) ||
		    !qova::ComposePath(path, sizeof path, "%s/%s.conf", dir, adapter) ||
		    !qova::ComposePath(tmp, sizeof tmp, "%s/%s.conf.tmp", dir, adapter)) {
			QLOG("Bad parameters");
			QERR(qova::kErrBadParam);
			return -1;
		}
		if (!qova::FinishStream(fp)) {
			QLOG("Failed to write %s, errno=%m", tmp);
			unlink(tmp);
			return -1;
		}
		switch (qova::InstallFile(tmp, path)) {
		case qova::Installed::kNotRenamed:
			QLOG("failed to rename %s to %s, errno=%m", tmp, path);
			return -1;
		case qova::Installed::kNotSynced:
			/*
			 * The new file is in place, only not yet durable: logged,
			 * not reported, as -1 promises an unchanged rule file.
			 */
			QLOG("Failed to sync directory of %s, errno=%m", path);
			return 0;
		case qova::Installed::kYes:
			break;
		}
		return 0;
	});
}
