/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/rule_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/log.h"
#include "internal/raii.h"
#include "root.h"

QOVA_SOURCE("rule_store");

namespace qova {

namespace {

/* The process's hold on the lock file: one descriptor, counted takes. */
struct Hold {
	std::mutex m;
	int fd = -1;
	int shared = 0;
	int exclusive = 0;
};

Hold &TheHold()
{
	static Hold *h = new Hold; /* never destroyed: used from destructors */
	return *h;
}

long long NowMs()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* flock op on fd, retried until wait_ms have passed. */
bool Wait(int fd, int op, int wait_ms)
{
	long long deadline = NowMs() + wait_ms;
	for (;;) {
		if (flock(fd, op | LOCK_NB) == 0)
			return true;
		if (errno != EWOULDBLOCK && errno != EINTR)
			return false;
		if (NowMs() >= deadline) {
			errno = ETIMEDOUT;
			return false;
		}
		timespec pause{0, 20 * 1000 * 1000};
		nanosleep(&pause, nullptr);
	}
}

/*
 * The directory of the lock: made when missing (mode 0755, and its parent
 * under a root), and only used when no one but its owner, this process's
 * user or root, can change what is in it.
 */
bool LockDirUsable(const std::string &dir)
{
	std::string parent = dir.substr(0, dir.rfind('/'));
	int parent_err = 0;
	if (!parent.empty() && mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
		parent_err = errno;
	if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
		/* a missing parent that could not be made says why */
		if (errno == ENOENT && parent_err)
			errno = parent_err;
		return false;
	}
	struct stat st{};
	if (lstat(dir.c_str(), &st) != 0)
		return false;
	if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
	    (st.st_mode & 022)) {
		QLOG("Refused the lock directory %s: not a directory that only its owner "
		     "may change", dir.c_str());
		errno = EPERM;
		return false;
	}
	return true;
}

int OpenLockFile(const std::string &path)
{
	if (!LockDirUsable(path.substr(0, path.rfind('/'))))
		return -1;
	int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	struct stat st{};
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
		QLOG("Refused the lock %s: not a regular file of this user", path.c_str());
		close(fd);
		errno = EPERM;
		return -1;
	}
	/* a lock that others may open is a lock that others may hold */
	if ((st.st_mode & 077) && fchmod(fd, 0600) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

} // namespace

std::string LockHolders(int fd)
{
	struct stat st{};
	if (fstat(fd, &st) != 0)
		return "an unknown process";
	char want[64];
	snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
		 static_cast<unsigned long long>(st.st_ino));
	std::ifstream locks("/proc/locks");
	std::string line, who;
	while (std::getline(locks, line)) {
		if (line.find("->") != std::string::npos)
			continue; /* a waiter, not a holder */
		std::istringstream f(line);
		std::string id, type, advisory, mode, pid, dev;
		if (!(f >> id >> type >> advisory >> mode >> pid >> dev) || dev != want)
			continue;
		std::ifstream comm("/proc/" + pid + "/comm");
		std::string name;
		std::getline(comm, name);
		who += (who.empty() ? "" : ", ") + ("pid " + pid) + (name.empty() ? "" : " (" + name + ")");
	}
	return who.empty() ? "an unknown process" : who;
}

bool RuleDirRefused(const char *dir)
{
	if (geteuid() != 0)
		return false;
	struct stat st{};
	if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
		return false;
	bool others = st.st_uid != 0 || (st.st_mode & S_IWOTH) ||
		      ((st.st_mode & S_IWGRP) && st.st_gid != 0);
	if (others) {
		QLOG("Refused the rule directory %s: others than root may change it "
		     "(owner %u, mode %04o)", dir, static_cast<unsigned>(st.st_uid),
		     static_cast<unsigned>(st.st_mode & 07777));
		errno = EPERM;
	}
	return others;
}

std::string StoreLockHolders()
{
	int fd = open(RootPath(kStoreLockPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return "an unknown process";
	std::string who = LockHolders(fd);
	close(fd);
	return who;
}

bool StoreLock::Acquire(LockMode mode, int wait_ms)
{
	if (taken_)
		return true;
	Hold &h = TheHold();
	std::lock_guard<std::mutex> g(h.m);
	std::string path = RootPath(kStoreLockPath);
	bool exclusive = mode == LockMode::kExclusive;
	if (h.fd < 0) {
		h.fd = OpenLockFile(path);
		if (h.fd < 0) {
			/*
			 * A user other than the lock's owner may not open it:
			 * such a reader goes on unlocked, and cannot write.
			 */
			if (!exclusive && geteuid() != 0) {
				taken_ = true;
				mode_ = mode;
				return true;
			}
			QLOG("Failed to open the lock %s, errno=%m", path.c_str());
			return false;
		}
	}
	bool ok = true;
	if (exclusive && h.exclusive == 0)
		ok = Wait(h.fd, LOCK_EX, wait_ms);
	else if (!exclusive && h.exclusive == 0 && h.shared == 0)
		ok = Wait(h.fd, LOCK_SH, wait_ms);
	if (!ok) {
		int err = errno;
		if (err == ETIMEDOUT)
			QLOG("Timed out after %.1f s waiting for the lock %s, held by %s", wait_ms / 1000.0,
			     path.c_str(), LockHolders(h.fd).c_str());
		else
			QLOG("Failed to lock %s, errno=%m", path.c_str());
		if (h.shared == 0 && h.exclusive == 0) {
			close(h.fd);
			h.fd = -1;
		}
		errno = err;
		return false;
	}
	(exclusive ? h.exclusive : h.shared)++;
	taken_ = held_ = true;
	mode_ = mode;
	return true;
}

void StoreLock::Release()
{
	if (!taken_)
		return;
	taken_ = false;
	if (!held_)
		return;
	held_ = false;
	Hold &h = TheHold();
	std::lock_guard<std::mutex> g(h.m);
	int &count = mode_ == LockMode::kExclusive ? h.exclusive : h.shared;
	count--;
	if (h.exclusive == 0 && h.shared == 0) {
		close(h.fd);
		h.fd = -1;
	} else if (mode_ == LockMode::kExclusive && h.exclusive == 0) {
		/* the shared takes still open keep it, shared */
		flock(h.fd, LOCK_SH);
	}
}

/* --- stamps ------------------------------------------------------------ */

namespace {

struct Stamp {
	bool exists = false;
	dev_t dev = 0;
	ino_t ino = 0;
	off_t size = 0;
	timespec mtime{}, ctime{};
	bool operator==(const Stamp &o) const
	{
		return exists == o.exists &&
		       (!exists || (dev == o.dev && ino == o.ino && size == o.size &&
				    mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
				    ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec));
	}
};

/* A stamp of path, or false when it cannot be told (an error other than absence). */
bool StampOf(const char *path, Stamp *s)
{
	struct stat st{};
	if (lstat(path, &st) != 0) {
		if (errno != ENOENT)
			return false;
		*s = Stamp{};
		return true;
	}
	s->exists = true;
	s->dev = st.st_dev;
	s->ino = st.st_ino;
	s->size = st.st_size;
	s->mtime = st.st_mtim;
	s->ctime = st.st_ctim;
	return true;
}

struct Registry {
	std::mutex m;
	std::map<std::string, Stamp> stamps;
	std::map<FILE *, Sequence> sequences;
};

Registry &TheRegistry()
{
	static Registry *r = new Registry;
	return *r;
}

} // namespace

void NoteRuleFile(const char *path)
{
	Registry &r = TheRegistry();
	Stamp s;
	bool known = StampOf(path, &s);
	std::lock_guard<std::mutex> g(r.m);
	if (known)
		r.stamps[path] = s;
	else
		r.stamps.erase(path);
}

void ForgetRuleFile(const char *path)
{
	Registry &r = TheRegistry();
	std::lock_guard<std::mutex> g(r.m);
	r.stamps.erase(path);
}

std::string RuleFileChanged(const char *path)
{
	Registry &r = TheRegistry();
	Stamp was;
	{
		std::lock_guard<std::mutex> g(r.m);
		auto it = r.stamps.find(path);
		if (it == r.stamps.end())
			return std::string();
		was = it->second;
	}
	Stamp now;
	if (!StampOf(path, &now))
		return std::string("it cannot be examined (") + strerror(errno) + ")";
	if (now == was)
		return std::string();
	if (!was.exists)
		return "it was created";
	if (!now.exists)
		return "it was removed";
	return "it was replaced or changed";
}

void SequenceBegin(Sequence seq)
{
	Registry &r = TheRegistry();
	struct stat st{};
	seq.fd = fileno(seq.fp);
	if (fstat(seq.fd, &st) == 0) {
		seq.dev = st.st_dev;
		seq.ino = st.st_ino;
	}
	std::lock_guard<std::mutex> g(r.m);
	FILE *fp = seq.fp;
	r.sequences[fp] = std::move(seq);
}

bool SequenceTake(FILE *fp, Sequence *out)
{
	Registry &r = TheRegistry();
	std::lock_guard<std::mutex> g(r.m);
	auto it = r.sequences.find(fp);
	if (it == r.sequences.end())
		return false;
	*out = std::move(it->second);
	r.sequences.erase(it);
	return true;
}

void SequencesPrune()
{
	Registry &r = TheRegistry();
	std::vector<Sequence> gone;
	{
		std::lock_guard<std::mutex> g(r.m);
		for (auto it = r.sequences.begin(); it != r.sequences.end();) {
			/* the stream's descriptor no longer names its temporary */
			struct stat st{};
			int fd = it->second.fd;
			bool alive = fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == it->second.dev &&
				     st.st_ino == it->second.ino;
			if (alive) {
				++it;
				continue;
			}
			gone.push_back(std::move(it->second));
			it = r.sequences.erase(it);
		}
	}
	for (Sequence &s : gone)
		unlink(s.tmp.c_str());
}

bool SequenceOwns(const std::string &path)
{
	Registry &r = TheRegistry();
	std::lock_guard<std::mutex> g(r.m);
	for (const auto &[fp, seq] : r.sequences)
		if (seq.tmp == path)
			return true;
	return false;
}

EndingSequence::~EndingSequence()
{
	if (s_.fp)
		fclose(s_.fp);
	if (!keep_)
		unlink(s_.tmp.c_str());
}

void SequenceAbandon(FILE *fp)
{
	Sequence seq;
	if (!SequenceTake(fp, &seq)) {
		fclose(fp);
		return;
	}
	EndingSequence ending(std::move(seq));
}

void RemoveStaleTemporaries(const char *dir, const char *adapter)
{
	DirPtr d(opendir(dir));
	if (!d)
		return;
	std::string fixed = std::string(adapter) + ".conf.tmp";
	while (dirent *e = readdir(d.get())) {
		std::string name = e->d_name;
		bool ours = name == fixed ||
			    (name.size() == fixed.size() + 7 && name.compare(0, fixed.size() + 1, fixed + ".") == 0);
		if (!ours)
			continue;
		std::string path = std::string(dir) + "/" + name;
		if (!SequenceOwns(path))
			unlink(path.c_str());
	}
}

} // namespace qova
