/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unistd.h>

#include "internal/api.h"
#include "internal/atomic_file.h"
#include "internal/guard.h"
#include "internal/raii.h"
#include "internal/log.h"
#include "internal/paths.h"

QOVA_SOURCE("firewall_tc_rule_close");

namespace {

/*
 * The first rule id that the temporary holds twice, if any. Two sections of
 * one id read back as two copies of the first, so such a file would lose
 * the second rule at the next read.
 */
bool RepeatedRuleId(const char *tmp, int *id, bool *readable)
{
	*readable = false;
	int fd = open(tmp, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0) {
		/* no temporary under this name: the rename says so */
		*readable = errno == ENOENT;
		return false;
	}
	qova::FilePtr in(fdopen(fd, "r"));
	if (!in) {
		close(fd);
		return false;
	}
	std::set<long> ids;
	char *line = nullptr;
	size_t cap = 0;
	bool repeated = false;
	while (!repeated && getline(&line, &cap, in.get()) >= 0) {
		if (strncmp(line, "[RULE_", 6) != 0)
			continue;
		long n = strtol(line + 6, nullptr, 10);
		if (!ids.insert(n).second) {
			*id = static_cast<int>(n);
			repeated = true;
		}
	}
	free(line);
	*readable = repeated || !ferror(in.get());
	return repeated;
}

/*
 * The replacement keeps the mode and, where the process may set it, the
 * owner of the file it replaces: a rule file kept private stays private.
 */
void KeepModeOf(const char *path, int fd)
{
	struct stat st{};
	if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
		return;
	if (fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
		QLOG("Failed to keep the owner of %s, errno=%m", path);
	if (fchmod(fd, st.st_mode & 07777) != 0)
		QLOG("Failed to keep the mode of %s, errno=%m", path);
}

} // namespace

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
		KeepModeOf(path, fileno(fp));
		if (!qova::FinishStream(fp)) {
			QLOG("Failed to write %s, errno=%m", tmp);
			unlink(tmp);
			return -1;
		}
		int id = 0;
		bool readable = false;
		if (RepeatedRuleId(tmp, &id, &readable) || !readable) {
			if (readable)
				QLOG("Refused to write %s: rule %d appears twice, and the "
				     "second would read back as a copy of the first", path, id);
			else
				QLOG("Failed to read back %s, errno=%m", tmp);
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
