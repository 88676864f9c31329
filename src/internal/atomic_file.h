/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Atomic replacement of files, the one way the library replaces a file: a
 * temporary in the target's directory, written through a checked stream,
 * flushed and fsynced, renamed onto the target, and the directory fsynced so
 * the rename survives a crash. A temporary that is not installed is removed.
 */
#ifndef QOVA_INTERNAL_ATOMIC_FILE_H
#define QOVA_INTERNAL_ATOMIC_FILE_H

#include <cstdio>
#include <string>

namespace qova {

/*
 * The finish half: flushes, checks the stream's error state, fsyncs and
 * closes fp (always closed). False when any step failed; errno tells why.
 */
bool FinishStream(FILE *fp);

/* fsync of the directory holding path. False with errno on failure. */
bool SyncParentDir(const char *path);

enum class Installed {
	kYes,        /* renamed and, when asked, the directory synced */
	kNotRenamed, /* rename failed (errno); the temporary is still there */
	kNotSynced,  /* renamed, but the directory sync failed (errno) */
};

enum class DirSync { kNow, kLater };

/*
 * The install half: renames tmp onto target, then fsyncs their directory
 * unless the caller syncs it once after several installs (kLater).
 */
Installed InstallFile(const char *tmp, const char *target, DirSync sync = DirSync::kNow);

/*
 * A temporary file that owns its stream and its path. Created exclusively
 * and never through a symbolic link; removed on destruction unless it was
 * installed or kept.
 */
class AtomicFile {
public:
	AtomicFile() = default;
	AtomicFile(const AtomicFile &) = delete;
	AtomicFile &operator=(const AtomicFile &) = delete;
	~AtomicFile();

	/*
	 * The fixed name tmp. Whatever a crashed run left there is removed
	 * first (a link is removed, never followed), then the file is created
	 * with O_EXCL|O_NOFOLLOW, mode 0666 reduced by the umask: a link or a
	 * file planted in between makes the call fail instead of writing
	 * through it. False with errno (EISDIR for a directory in the way).
	 */
	bool Create(const char *tmp);

	/*
	 * A unique name from tmpl, which ends in "XXXXXX" (mode 0600, through
	 * the platform's temporary files). False with errno.
	 */
	bool CreateUnique(const char *tmpl);

	FILE *stream() const { return fp_; }
	const std::string &path() const { return path_; }

	/* FinishStream on the stream; the file stays owned until installed. */
	bool Finish();

	/*
	 * InstallFile of a finished temporary. Unless the rename failed the
	 * temporary is no longer owned; after a failed rename it is still
	 * removed on destruction, unless Keep() is called.
	 */
	Installed Install(const char *target, DirSync sync = DirSync::kNow);

	/* Leaves the temporary under its name (a failed rename, for a look). */
	void Keep();

	/*
	 * Hands the open stream, and with it the temporary, to a caller that
	 * finishes and installs it later (the writer's open and close).
	 */
	FILE *Release();

private:
	void Close();

	FILE *fp_ = nullptr;
	std::string path_;
};

} // namespace qova

#endif
