/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

#include "internal/api.h"
#include "internal/atomic_file.h"
#include "internal/guard.h"
#include "internal/raii.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/rule_store.h"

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
 * Closes the stream of open and renames its temporary onto
 * "<dir>/<adapter>.conf", then gives up the store lock that open took. The
 * rule file is replaced only by a complete, durable temporary: a stream
 * that failed to flush, carries an error or cannot be fsynced is removed
 * instead, so a full disk never leaves a truncated rule file behind. A rule
 * file that another process has replaced since this process last read or
 * wrote it through the library is left as that process made it: the caller
 * reads it again and retries. On bad arguments the stream stays open.
 */
extern "C" int QOVAFwTcRuleClose(const char *dir, FILE *fp, const char *adapter)
{
	return QOVA_GUARD(-1, [&] {
		char path[qova::kPathMax];
		if (!dir || !fp || !qova::ValidAdapterName(adapter) ||
		    !qova::ComposePath(path, sizeof path, "%s/%s.conf", dir, adapter)) {
			QLOG("Bad parameters");
			QERR(qova::kErrBadParam);
			return -1;
		}
		qova::Sequence seq;
		if (!qova::SequenceTake(fp, &seq)) {
			QLOG("Bad parameters: the stream was not opened by QOVAFwTcRuleOpen");
			QERR(qova::kErrBadParam);
			return -1;
		}
		/*
		 * From here on every return closes the stream, removes the
		 * temporary unless it is installed or kept, and gives up the lock.
		 */
		qova::EndingSequence ending(std::move(seq));
		const char *tmp = ending.seq().tmp.c_str();
		KeepModeOf(path, fileno(fp));
		ending.StreamClosed();
		if (!qova::FinishStream(fp)) {
			QLOG("Failed to write %s, errno=%m", tmp);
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
			return -1;
		}
		if (std::string why = qova::RuleFileChanged(path); !why.empty()) {
			QLOG("Refused to replace %s: another process changed it after this process "
			     "read it (%s); read it again and retry", path, why.c_str());
			return -1;
		}
		switch (qova::InstallFile(tmp, path)) {
		case qova::Installed::kNotRenamed:
			QLOG("failed to rename %s to %s, errno=%m", tmp, path);
			/* left with the new content, for a look; the next open removes it */
			ending.KeepTemporary();
			return -1;
		case qova::Installed::kNotSynced:
			/*
			 * The new file is in place, only not yet durable: logged,
			 * not reported, as -1 promises an unchanged rule file.
			 */
			QLOG("Failed to sync directory of %s, errno=%m", path);
			break;
		case qova::Installed::kYes:
			break;
		}
		ending.KeepTemporary();
		qova::ForgetRuleFile(path);
		return 0;
	});
}
