/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "internal/api.h"

namespace qova {

bool FinishStream(FILE *fp)
{
	bool ok = fflush(fp) == 0 && !ferror(fp);
	int err = errno;
	if (ok && fsync(fileno(fp)) != 0) {
		ok = false;
		err = errno;
	}
	if (fclose(fp) != 0 && ok) {
		ok = false;
		err = errno;
	}
	// A write that failed earlier may have left just the stream's error flag, with errno 0 by now;
	// EIO then gives the caller a cause.
	if (!ok)
		errno = err ? err : EIO;
	return ok;
}

bool SyncParentDir(const char *path)
{
	const char *slash = strrchr(path, '/');
	/* constructed, not assigned: the directory of "/x" is "/" */
	const std::string dir = !slash ? std::string(".")
				       : std::string(path, slash == path ? 1 : slash - path);
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = fsync(fd) == 0;
	int err = errno;
	close(fd);
	errno = err;
	return ok;
}

Installed InstallFile(const char *tmp, const char *target, DirSync sync)
{
	if (rename(tmp, target) != 0)
		return Installed::kNotRenamed;
	if (sync == DirSync::kNow && !SyncParentDir(target))
		return Installed::kNotSynced;
	return Installed::kYes;
}

AtomicFile::~AtomicFile()
{
	Close();
	if (!path_.empty())
		unlink(path_.c_str());
}

void AtomicFile::Close()
{
	if (fp_) {
		fclose(fp_);
		fp_ = nullptr;
	}
}

bool AtomicFile::Create(const char *tmp)
{
	// Copied before the file exists, so a throwing allocation leaves nothing on disk; the move
	// below allocates nothing.
	std::string path(tmp);
	/* a stale temporary must neither block this run nor be written through */
	if (unlink(tmp) != 0 && errno != ENOENT)
		return false;
	int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
	if (fd < 0)
		return false;
	FILE *fp = fdopen(fd, "w");
	if (!fp) {
		int err = errno;
		close(fd);
		unlink(tmp);
		errno = err;
		return false;
	}
	fp_ = fp;
	path_ = std::move(path);
	return true;
}

bool AtomicFile::CreateUnique(const char *tmpl)
{
	std::string path(tmpl);
	/* O_EXCL under a fresh name: an existing entry, link or not, is never used */
	FILE *fp = MOKUCFileTempFileOpen(path.data());
	if (!fp)
		return false;
	fp_ = fp;
	path_ = std::move(path);
	return true;
}

bool AtomicFile::Finish()
{
	if (!fp_) {
		errno = EBADF;
		return false;
	}
	FILE *fp = fp_;
	// Given up first: FinishStream closes fp even on failure, and the destructor would close it
	// again.
	fp_ = nullptr;
	return FinishStream(fp);
}

Installed AtomicFile::Install(const char *target, DirSync sync)
{
	Installed r = InstallFile(path_.c_str(), target, sync);
	// kNotSynced also clears the path, since the rename has already taken the temporary's name
	// away.
	if (r != Installed::kNotRenamed)
		path_.clear();
	return r;
}

FILE *AtomicFile::Release()
{
	FILE *fp = fp_;
	fp_ = nullptr;
	path_.clear();
	return fp;
}

void AtomicFile::Keep()
{
	Close();
	path_.clear();
}

} // namespace qova
