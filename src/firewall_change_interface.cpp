/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "internal/api.h"
#include "internal/atomic_file.h"
#include "internal/guard.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/raii.h"
#include "internal/rule_store.h"
#include "firewall_change_interface.h"

QOVA_SOURCE("firewall_change_interface");

namespace {

enum class Copy { kDone, kReadFailed, kWriteFailed };

/* Byte for byte, line by line; a last line without line feed included. */
Copy CopyLines(FILE *in, FILE *out)
{
	char *raw = nullptr;
	size_t cap = 0;
	ssize_t n;
	Copy result = Copy::kDone;
	while ((n = getline(&raw, &cap, in)) >= 0) {
		if (fwrite(raw, 1, static_cast<size_t>(n), out) !=
		    static_cast<size_t>(n)) {
			result = Copy::kWriteFailed;
			break;
		}
	}
	qova::CharPtr line(raw);
	/* getline ends both at the end and on an error; only ferror tells */
	if (result == Copy::kDone && ferror(in))
		result = Copy::kReadFailed;
	return result;
}

} // namespace

namespace qova {

/*
 * The file part of the move: a unique temporary copy is made durable and
 * renamed onto the new rule file, and the old one is removed. Equal names
 * change nothing.
 */
int AdapterRulesMove(const char *old_adapter, const char *new_adapter)
{
	return QOVA_GUARD(-1, [&] {
		char dir[qova::kPathMax];
		char old_path[qova::kPathMax];
		char new_path[qova::kPathMax];
		char tmpl[qova::kPathMax];
		if (!qova::ValidAdapterName(old_adapter) ||
		    !qova::ValidAdapterName(new_adapter) ||
		    !qova::SystemPath(dir, sizeof dir, "/etc/tc") ||
		    !qova::ComposePath(old_path, sizeof old_path, "%s/%s.conf", dir,
				       old_adapter) ||
		    !qova::ComposePath(new_path, sizeof new_path, "%s/%s.conf", dir,
				       new_adapter) ||
		    !qova::ComposePath(tmpl, sizeof tmpl, "%s/%s.conf.move", dir,
				       new_adapter)) {
			QLOG("Bad parameters");
			QERR(qova::kErrBadParam);
			return -1;
		}
		/* copying onto itself and removing the source would lose it */
		if (strcmp(old_adapter, new_adapter) == 0)
			return 0;
		if (qova::RuleDirRefused(dir))
			return -1;
		qova::StoreLock lock;
		if (!lock.Acquire(qova::LockMode::kExclusive)) {
			QLOG("Failed to lock the rules of %s, errno=%m", old_adapter);
			return -1;
		}
		/* only absence is "no rule file": a file that cannot be examined may hold rules */
		struct stat st{};
		if (lstat(old_path, &st) != 0) {
			if (errno == ENOENT)
				return 0;
			QLOG("Failed to stat %s, errno=%m", old_path);
			QERR(qova::kErrOpen);
			return -1;
		}
		/* a link or a FIFO planted under the name is not copied, nor waited on */
		if (!S_ISREG(st.st_mode)) {
			QLOG("Refused to move %s: not a regular file", old_path);
			QERR(qova::kErrOpen);
			return -1;
		}
		int fd = open(old_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		qova::FilePtr in(fd >= 0 ? fdopen(fd, "r") : nullptr);
		if (!in) {
			if (fd >= 0)
				close(fd);
			QLOG("Failed to fopen %s, errno=%m", old_path);
			QERR(qova::kErrOpen);
			return -1;
		}
		/*
		 * One fixed name per new adapter, created exclusively and never
		 * through a link: what a crash leaves there is removed by the
		 * next move instead of piling up under unique names.
		 */
		qova::AtomicFile out;
		if (!out.Create(tmpl)) {
			QLOG("Failed to fopen %s, errno=%m", tmpl);
			QERR(qova::kErrOpen);
			return -1;
		}
		/* the moved rules keep the mode and, where allowed, the owner */
		if (fstat(fileno(in.get()), &st) == 0 && S_ISREG(st.st_mode)) {
			if (fchown(fileno(out.stream()), st.st_uid, st.st_gid) != 0 && errno != EPERM)
				QLOG("Failed to keep the owner of %s, errno=%m", old_path);
			if (fchmod(fileno(out.stream()), st.st_mode & 07777) != 0)
				QLOG("Failed to keep the mode of %s, errno=%m", old_path);
		}

		/* on every failure below the copy is removed as out goes */
		switch (CopyLines(in.get(), out.stream())) {
		case Copy::kWriteFailed:
			QERR(qova::kErrWrite);
			return -1;
		case Copy::kReadFailed:
			QLOG("Failed to read %s, errno=%m", old_path);
			QERR(qova::kErrRuleRead);
			return -1;
		case Copy::kDone:
			break;
		}
		in.reset();
		/* buffered writes fail late: flush, check and fsync before rename */
		if (!out.Finish()) {
			QERR(qova::kErrWrite);
			return -1;
		}
		if (out.Install(new_path, qova::DirSync::kLater) != qova::Installed::kYes)
			return -1;
		qova::ForgetRuleFile(new_path);
		if (unlink(old_path) != 0) {
			QLOG("Failed to remove %s after copying it to %s, errno=%m; the rules "
			     "are on both adapters", old_path, new_path);
			QERR(qova::kErrWrite);
			return -1;
		}
		qova::ForgetRuleFile(old_path);
		/* one directory sync covers both the rename and the removal */
		if (!qova::SyncParentDir(new_path))
			QLOG("Failed to sync directory of %s, errno=%m", new_path);
		return 1;
	});
}

} // namespace qova

/*
 * Moves the rule file of old_adapter under /etc/tc to new_adapter and
 * reloads the rules. Equal names change nothing.
 */
extern "C" int QOVAFwChangeTcInterface(const char *old_adapter,
				       const char *new_adapter)
{
	int moved = qova::AdapterRulesMove(old_adapter, new_adapter);
	if (moved < 0)
		return -1;
	if (moved > 0 && QOVAFwTcRuleHup() < 0)
		QLOG_LASTERR("reload firewall tc rules failed [0x%04X %s:%d]");
	return 0;
}
