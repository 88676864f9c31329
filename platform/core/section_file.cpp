/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Section files. Callers read one section per call through the path, so a
 * parsed copy of each recently read file is kept and reused while the file's
 * identity (device, inode, size, mtime, ctime) is unchanged.
 *
 * A reader lists the sections, then reads each of them once: a pass. Within
 * a pass of one thread (each section read once, within a second of the
 * listing) the sections come from the copy the listing saw, without asking
 * the file again, so a file replaced during a pass is read whole from one
 * version. Any other read, such as a section read a second time, asks the
 * file as above. Every section comes whole from one parsed copy.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/internal.h"

using namespace qova::platform;

namespace {

constexpr const char kSource[] = "mokuc_section";
/*
 * Files kept parsed: a reader goes through one rule file section by section,
 * and a dump alternates at most between an interface's file and upload.conf.
 * More would hold the parse of several interfaces' files at once.
 */
constexpr size_t kCacheEntries = 2;
constexpr size_t kScanPairs = 16;

/* Views into the parsed file's own text, each ending in a '\0' put there. */
struct Section {
	std::string_view name;
	uint32_t hash;
	size_t first; /* its pairs: pairs[first, first + count) */
	size_t count;
};

uint32_t HashOf(std::string_view text)
{
	uint32_t h = 2166136261u;
	for (unsigned char c : text)
		h = (h ^ c) * 16777619u;
	return h;
}

struct Parsed {
	std::unique_ptr<char[]> text; /* the file and a terminator; never moved once parsed */
	std::vector<Section> sections;
	std::vector<TextPair> pairs;
	/* open addressing over the names: 1 + the first section of a name; 0 is free */
	std::vector<size_t> index;

	Parsed() = default;
	Parsed(const Parsed &) = delete;
	Parsed &operator=(const Parsed &) = delete;

	/* The first section named name, or -1. */
	long Find(const char *name) const
	{
		if (index.empty())
			return -1;
		const std::string_view want(name);
		const uint32_t h = HashOf(want);
		const size_t mask = index.size() - 1;
		for (size_t at = h & mask;; at = (at + 1) & mask) {
			if (!index[at])
				return -1;
			const Section &s = sections[index[at] - 1];
			if (s.hash == h && s.name == want)
				return static_cast<long>(index[at] - 1);
		}
	}

	void BuildIndex()
	{
		size_t size = 16;
		while (size < sections.size() * 2)
			size *= 2;
		index.assign(size, 0);
		const size_t mask = size - 1;
		for (size_t i = 0; i < sections.size(); i++) {
			const Section &s = sections[i];
			for (size_t at = s.hash & mask;; at = (at + 1) & mask) {
				if (!index[at]) {
					index[at] = i + 1;
					break;
				}
				const Section &seen = sections[index[at] - 1];
				if (seen.hash == s.hash && seen.name == s.name)
					break; /* a later section of a name is listed, never read */
			}
		}
	}
};

/* A set of bytes. */
struct CharBits {
	uint64_t bits[4] = {};
	bool Has(char c) const
	{
		auto b = static_cast<unsigned char>(c);
		return (bits[b >> 6] >> (b & 63)) & 1;
	}
	void Add(char c)
	{
		auto b = static_cast<unsigned char>(c);
		bits[b >> 6] |= UINT64_C(1) << (b & 63);
	}
};

/*
 * The whole of fd read into *text with one byte to spare after its *length
 * bytes; false with errno set on a read error.
 */
bool ReadAll(int fd, off_t size, std::unique_ptr<char[]> *text, size_t *length)
{
	/* one byte more than the size, so that the end is seen without growing */
	size_t room = size > 0 ? static_cast<size_t>(size) + 1 : 4096;
	auto buf = std::make_unique_for_overwrite<char[]>(room + 1);
	size_t have = 0;
	for (;;) {
		if (have == room) {
			auto bigger = std::make_unique_for_overwrite<char[]>(room * 2 + 1);
			memcpy(bigger.get(), buf.get(), have);
			buf = std::move(bigger);
			room *= 2;
		}
		ssize_t n = read(fd, buf.get() + have, room - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		have += static_cast<size_t>(n);
	}
	*text = std::move(buf);
	*length = have;
	return true;
}

/*
 * The file read in one go into out.text and parsed in place: names, keys
 * and values are views of the text, each ended by a '\0' written over the
 * character that delimits it. Lines end at "\n" or "\r\n"; a last line
 * without a line end counts, as it is. False (errno set) on a read error.
 */
bool ParseInto(Parsed &out, int fd, off_t size)
{
	size_t length = 0;
	if (!ReadAll(fd, size, &out.text, &length))
		return false;
	if (length >= UINT32_MAX) {
		/* places in the text are kept in 32 bits */
		errno = EFBIG;
		return false;
	}
	char *const base = out.text.get();
	char *p = base;
	char *const end = p + length;
	/* the spare byte: a last line without a line end is ended there */
	*end = '\0';
	/* about a line per 20 bytes, a section per 8 lines: room for most files at once */
	out.pairs.reserve(length / 20);
	out.sections.reserve(length / 160);
	std::unordered_map<std::string_view, size_t> keys; /* of a large current section */
	CharBits firsts; /* the first bytes of the current section's keys */
	for (char *next; p < end; p = next) {
		char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
		char *stop = nl ? nl : end;
		next = nl ? nl + 1 : end;
		if (nl && stop > p && stop[-1] == '\r')
			stop--;
		while (p < stop && (*p == ' ' || *p == '\t'))
			p++;
		if (p == stop || *p == '#' || *p == ';')
			continue;
		const size_t len = static_cast<size_t>(stop - p);
		if (*p == '[') {
			char *close = static_cast<char *>(memchr(p, ']', len));
			if (!close)
				continue; /* neither a header nor a key line */
			*close = '\0';
			std::string_view name(p + 1, static_cast<size_t>(close - p - 1));
			out.sections.push_back(Section{name, HashOf(name), out.pairs.size(), 0});
			keys.clear();
			firsts = CharBits{};
			continue;
		}
		char *eq = static_cast<char *>(memchr(p, '=', len));
		if (out.sections.empty() || !eq || eq == p)
			continue;
		*eq = '\0';
		*stop = '\0';
		const TextPair pair{static_cast<uint32_t>(p - base), static_cast<uint32_t>(eq - p),
				    static_cast<uint32_t>(eq + 1 - base),
				    static_cast<uint32_t>(stop - eq - 1)};
		const std::string_view key(p, pair.key_len);
		auto key_of = [base](const TextPair &t) { return std::string_view(base + t.key, t.key_len); };
		Section &cur = out.sections.back();
		/* sections are small: scan them, index only the large ones */
		TextPair *seen = nullptr;
		if (!firsts.Has(key[0])) {
			/* no key of the section begins so: a new one */
			firsts.Add(key[0]);
			if (!keys.empty())
				keys.emplace(key, out.pairs.size());
		} else if (cur.count < kScanPairs) {
			for (size_t i = cur.first; i < cur.first + cur.count; i++)
				if (base[out.pairs[i].key] == key[0] && key_of(out.pairs[i]) == key)
					seen = &out.pairs[i];
		} else {
			if (keys.empty())
				for (size_t i = cur.first; i < cur.first + cur.count; i++)
					keys.emplace(key_of(out.pairs[i]), i);
			auto it = keys.find(key);
			if (it != keys.end())
				seen = &out.pairs[it->second];
			else
				keys.emplace(key, out.pairs.size());
		}
		if (seen) {
			/* the later line wins */
			seen->value = pair.value;
			seen->value_len = pair.value_len;
		} else {
			out.pairs.push_back(pair);
			cur.count++;
		}
	}
	out.BuildIndex();
	return true;
}

struct Identity {
	dev_t dev;
	ino_t ino;
	off_t size;
	timespec mtime;
	timespec ctime;
};

bool SameTime(const timespec &a, const timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Same(const Identity &a, const Identity &b)
{
	return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
	       SameTime(a.mtime, b.mtime) && SameTime(a.ctime, b.ctime);
}

int64_t Nanos(const timespec &t)
{
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

/*
 * File times come from a coarse clock: a rewrite within the same tick as the
 * write we parsed would leave the identity unchanged. A copy is trusted only
 * when it was parsed a safe margin after the file's last change; until then
 * every call parses again (the check racy-index handling in VCSs uses).
 */
bool Settled(const Identity &id, const timespec &parsed_at)
{
	bool coarse = id.mtime.tv_nsec == 0 && id.ctime.tv_nsec == 0;
	int64_t margin = coarse ? INT64_C(2000000000) : INT64_C(50000000);
	int64_t changed = Nanos(id.mtime) > Nanos(id.ctime) ? Nanos(id.mtime) : Nanos(id.ctime);
	return changed + margin < Nanos(parsed_at);
}

struct Entry {
	std::string path;
	Identity id;
	timespec parsed_at;
	std::shared_ptr<const Parsed> data;
	uint64_t used;
};

struct Cache {
	std::mutex mutex;
	std::vector<Entry> entries;
	uint64_t clock = 0;
};

/* Never destroyed: a reader running from an exit handler still finds it. */
Cache &TheCache()
{
	static Cache *cache = new Cache;
	return *cache;
}

Identity IdentityOf(const struct stat &st)
{
	return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

/* The settled copy of path parsed from the file of identity id, or null. */
std::shared_ptr<const Parsed> Cached(const char *path, const Identity &id)
{
	Cache &c = TheCache();
	std::lock_guard<std::mutex> lock(c.mutex);
	for (Entry &e : c.entries) {
		if (e.path != path)
			continue;
		if (!Same(e.id, id) || !Settled(e.id, e.parsed_at))
			return nullptr;
		e.used = ++c.clock;
		return e.data;
	}
	return nullptr;
}

/* The parsed file, or null with the error recorded and errno set. */
std::shared_ptr<const Parsed> Load(const char *path)
{
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	/*
	 * A caller reads one section per call: a settled copy is found by one
	 * stat of the path, without opening the file each time. Anything else
	 * (no copy, a change, not a regular file, an error) goes the full way.
	 */
	struct stat quick{};
	if (stat(path, &quick) == 0 && S_ISREG(quick.st_mode))
		if (std::shared_ptr<const Parsed> data = Cached(path, IdentityOf(quick)))
			return data;
	/* non-blocking: a FIFO planted under the name is refused below, not waited on */
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		int saved = errno;
		QOVA_PERR(kErrOpen);
		errno = saved;
		return nullptr;
	}
	std::unique_ptr<int, void (*)(int *)> owner(&fd, [](int *f) {
		int saved = errno;
		close(*f);
		errno = saved;
	});
	struct stat st{};
	int bad = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR
					      : !S_ISREG(st.st_mode) ? EINVAL : 0;
	if (bad) {
		/* a directory or a device is no section file */
		QOVA_PERR(kErrOpen);
		errno = bad;
		return nullptr;
	}
	Identity id = IdentityOf(st);

	Cache &c = TheCache();
	std::lock_guard<std::mutex> lock(c.mutex);
	std::vector<Entry> &cache = c.entries;
	Entry *slot = nullptr;
	for (Entry &e : cache)
		if (e.path == path)
			slot = &e;
	if (slot && Same(slot->id, id) && Settled(slot->id, slot->parsed_at)) {
		slot->used = ++c.clock;
		return slot->data;
	}
	auto parsed = std::make_shared<Parsed>();
	bool ok = ParseInto(*parsed, fd, st.st_size);
	std::shared_ptr<const Parsed> data = std::move(parsed);
	if (!ok) {
		int saved = errno;
		QOVA_PERR(kErrOpen);
		if (slot)
			cache.erase(cache.begin() + (slot - cache.data()));
		errno = saved;
		return nullptr;
	}
	if (!slot) {
		if (cache.size() < kCacheEntries) {
			cache.emplace_back();
			slot = &cache.back();
		} else {
			slot = &cache.front();
			for (Entry &e : cache)
				if (e.used < slot->used)
					slot = &e;
		}
		slot->path = path;
	}
	slot->id = id;
	slot->parsed_at = now;
	slot->data = data;
	slot->used = ++c.clock;
	return data;
}

/* The sections of one listing, until each has been read once. */
struct Pass {
	std::string path;
	std::shared_ptr<const Parsed> data;
	std::vector<bool> read;
	int64_t started = 0;
};

constexpr int64_t kPassNanos = INT64_C(1000000000);

Pass &ThePass()
{
	thread_local Pass pass;
	return pass;
}

int64_t Monotonic()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return Nanos(now);
}

void PassStart(const char *path, const std::shared_ptr<const Parsed> &data)
{
	Pass &p = ThePass();
	p.path = path;
	p.data = data;
	p.read.assign(data->sections.size(), false);
	p.started = Monotonic();
}

/*
 * The copy of the current pass when it is on path, still young, and has
 * section, not yet read in it (it is then marked read, and *at is its
 * index); null otherwise.
 */
std::shared_ptr<const Parsed> PassCopy(const char *path, const char *section, long *at)
{
	Pass &p = ThePass();
	if (!p.data || p.path != path || Monotonic() - p.started > kPassNanos)
		return nullptr;
	long found = p.data->Find(section);
	if (found < 0 || p.read[static_cast<size_t>(found)])
		return nullptr;
	p.read[static_cast<size_t>(found)] = true;
	*at = found;
	return p.data;
}

/* After a read that asked the file: the pass goes on only on the same copy. */
void PassCheck(const char *path, long at, const std::shared_ptr<const Parsed> &data)
{
	Pass &p = ThePass();
	if (!p.data || p.path != path)
		return;
	if (p.data != data) {
		p = Pass{};
		return;
	}
	if (at >= 0)
		p.read[static_cast<size_t>(at)] = true;
}

/* The pairs of the section at index at (none when it is negative) put into *hash. */
int SectionPairs(const std::shared_ptr<const Parsed> &file, long at, PMOKUC_SZHASH *hash)
{
	if (at < 0)
		return 0;
	const Section &s = file->sections[static_cast<size_t>(at)];
	if (!HashPutAll(**hash, file->text.get(), file->pairs.data() + s.first, s.count, file))
		return -1;
	return static_cast<int>(s.count);
}

} // namespace

extern "C" {

int MOKUCFileEnumSection(const char *path, PMOKUC_SZLIST *list)
{
	if (!path || !list || !*list) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	return QOVA_SHIELD(-1, ([path, list] {
		std::shared_ptr<const Parsed> file = Load(path);
		if (!file)
			return -1;
		const int before = (*list)->nItem;
		for (const Section &s : file->sections) {
			if (MOKUCSzListPush(list, s.name.data()) < 0) {
				while ((*list)->nItem > before)
					MOKUCSzListRemove(*list, (*list)->nItem - 1);
				return -1;
			}
		}
		PassStart(path, file);
		return static_cast<int>(file->sections.size());
	}));
}

int MOKUCFileGetSection(const char *path, const char *section, PMOKUC_SZHASH *hash)
{
	if (!path || !section || !hash || !*hash) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	return QOVA_SHIELD(-1, ([path, section, hash] {
		long at = -1;
		if (std::shared_ptr<const Parsed> copy = PassCopy(path, section, &at))
			return SectionPairs(copy, at, hash);
		std::shared_ptr<const Parsed> file = Load(path);
		if (!file)
			return -1;
		at = file->Find(section);
		PassCheck(path, at, file);
		return SectionPairs(file, at, hash);
	}));
}

}
