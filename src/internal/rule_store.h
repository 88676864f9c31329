/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rule store's one lock and what this process knows of its files.
 *
 * Every writer of rule files (the write sequence open..close, the reset, the
 * change of adapter, the tool's edits) holds the store lock exclusively;
 * reads that must see one state of the files hold it shared. The lock is
 * flock on "/run/qovatc/rules.lock" under the root: a directory only its
 * owner writes and a file only its owner opens, so no other user can take
 * it and make root wait. The lock is counted per process, so the writer's
 * open, the reader and the reset nest in one process without waiting for
 * themselves.
 *
 * A process that cannot open the lock file (a normal user beside root's
 * lock) reads without it and cannot write: it never waits and never blocks
 * root.
 *
 * Stamps: what each rule file was when this process last read or wrote it
 * through the library. A write sequence whose rule file has changed since
 * is refused at close instead of overwriting the other writer's rules.
 */
#ifndef QOVA_INTERNAL_RULE_STORE_H
#define QOVA_INTERNAL_RULE_STORE_H

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

namespace qova {

constexpr const char *kStoreLockPath = "/run/qovatc/rules.lock";
/* How long a writer or a consistent read waits for the lock. */
constexpr int kStoreLockWaitMs = 60000;

enum class LockMode { kShared, kExclusive };

class StoreLock {
public:
	StoreLock() = default;
	StoreLock(const StoreLock &) = delete;
	StoreLock &operator=(const StoreLock &) = delete;
	~StoreLock() { Release(); }

	/*
	 * Takes the lock, waiting at most wait_ms. False after a logged
	 * message (errno set): the wait ran out (naming who holds the lock),
	 * or the lock file cannot be used. A shared take by a process that
	 * may not open the lock file succeeds unlocked (Held() false).
	 */
	bool Acquire(LockMode mode, int wait_ms = kStoreLockWaitMs);
	void Release();
	bool Held() const { return held_; }

private:
	bool held_ = false;
	bool taken_ = false;
	LockMode mode_ = LockMode::kShared;
};

/* Who holds the lock on the file open as fd, as "pid 12 (name)", for messages. */
std::string LockHolders(int fd);

/*
 * For root: whether dir may be changed by others than root (owned by
 * another user, or writable by others or a group other than root's), as a
 * logged refusal. Whoever may change the directory may plant links and
 * files that root would then read, copy or replace. False for other users
 * and for a directory that is not there.
 */
bool RuleDirRefused(const char *dir);

/* LockHolders of the store lock, for a message after a wait ran out. */
std::string StoreLockHolders();

/*
 * Stamps, by path as composed by the library. A read notes what it read; a
 * write forgets it, so the next write of this process without a read in
 * between replaces whatever is there, as before.
 */
void NoteRuleFile(const char *path);
void ForgetRuleFile(const char *path);
/* Empty when path is as last noted (or never noted), else what changed. */
std::string RuleFileChanged(const char *path);

/*
 * The write sequences open in this process: the stream of QOVAFwTcRuleOpen,
 * its temporary and the store lock it holds until close. A stream closed
 * by its caller instead of by close no longer holds its lock: the next open
 * of this process finds it gone and drops it.
 */
struct Sequence {
	FILE *fp = nullptr;
	std::string tmp;
	std::unique_ptr<StoreLock> lock;
	int fd = -1; /* the stream's, to tell it is still open without touching it */
	dev_t dev = 0;
	ino_t ino = 0;
};
void SequenceBegin(Sequence seq);
/*
 * Ends fp's sequence, handing it over (no allocation, so a refused one
 * cannot leave the lock behind); false when fp is no open sequence.
 */
bool SequenceTake(FILE *fp, Sequence *out);
/* Drops the sequences whose stream was closed behind the library's back. */
void SequencesPrune();
/* Whether path is the temporary of a sequence open in this process. */
bool SequenceOwns(const std::string &path);

/*
 * A taken sequence on its way out: unless finished and installed, its
 * stream is closed and its temporary removed when it goes.
 */
class EndingSequence {
public:
	explicit EndingSequence(Sequence s) : s_(std::move(s)) {}
	EndingSequence(const EndingSequence &) = delete;
	EndingSequence &operator=(const EndingSequence &) = delete;
	~EndingSequence();
	const Sequence &seq() const { return s_; }
	/* The stream is closed by the caller from here on. */
	void StreamClosed() { s_.fp = nullptr; }
	/* The temporary is no longer removed (installed, or kept for a look). */
	void KeepTemporary() { keep_ = true; }

private:
	Sequence s_;
	bool keep_ = false;
};

/* Closes fp without installing it: its temporary is removed, its lock given up. */
void SequenceAbandon(FILE *fp);

/*
 * Removes what dead writers left beside "<dir>/<adapter>.conf": the
 * temporaries "<adapter>.conf.tmp" and "<adapter>.conf.tmp.XXXXXX" that no
 * sequence of this process owns. Called with the store lock held
 * exclusively, when no other process can be writing them.
 */
void RemoveStaleTemporaries(const char *dir, const char *adapter);

} // namespace qova

#endif
