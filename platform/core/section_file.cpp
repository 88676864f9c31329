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
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/internal.h"

using namespace qova::platform;

namespace {

constexpr const char kSource[] = "mokuc_section";
constexpr size_t kCacheEntries = 8;
constexpr size_t kScanPairs = 16;
constexpr size_t kSectionPairs = 8;

/* Views into the parsed file's own text, each ending in a '\0' put there. */
struct Section {
	std::string_view name;
	std::vector<std::pair<std::string_view, std::string_view>> pairs;
};

struct Parsed {
	std::string text; /* the file; never moved once parsed */
	std::vector<Section> sections;
	std::unordered_map<std::string_view, size_t> first; /* name -> first section */
	Parsed() = default;
	Parsed(const Parsed &) = delete;
	Parsed &operator=(const Parsed &) = delete;
};

/* The whole of fd read into text; false with errno set on a read error. */
bool ReadAll(int fd, off_t size, std::string *text)
{
	text->resize(size > 0 ? static_cast<size_t>(size) + 1 : 4096);
	size_t have = 0;
	for (;;) {
		if (have == text->size())
			text->resize(text->size() * 2);
		ssize_t n = read(fd, text->data() + have, text->size() - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		have += static_cast<size_t>(n);
	}
	text->resize(have);
	return true;
}

/*
 * Calls line() for each line of text without its "\n" or "\r\n"; a last
 * line without a line end counts, as it is.
 */
template <class F> void ForEachLineOf(std::string_view text, F &&line)
{
	while (!text.empty()) {
		size_t nl = text.find('\n');
		if (nl == std::string_view::npos) {
			line(text);
			return;
		}
		std::string_view one = text.substr(0, nl);
		if (!one.empty() && one.back() == '\r')
			one.remove_suffix(1);
		line(one);
		text.remove_prefix(nl + 1);
	}
}

/*
 * The file read in one go into out.text and parsed in place: names, keys
 * and values are views of the text, each ended by a '\0' written over the
 * character that delimits it. False (errno set) on a read error.
 */
bool ParseInto(Parsed &out, int fd, off_t size)
{
	if (!ReadAll(fd, size, &out.text))
		return false;
	/* one more byte, so that a last line without a line end can be ended too */
	out.text.push_back('\0');
	char *const base = out.text.data();
	auto end = [base](std::string_view v) { base[v.data() + v.size() - base] = '\0'; };
	std::unordered_map<std::string_view, size_t> keys; /* of the current section */
	Section *cur = nullptr;
	ForEachLineOf(std::string_view(base, out.text.size() - 1), [&](std::string_view raw) {
		std::string_view line = SkipBlanks(raw);
		if (line.empty() || line[0] == '#' || line[0] == ';')
			return;
		if (line[0] == '[') {
			size_t close = line.find(']');
			if (close == std::string_view::npos)
				return; /* neither a header nor a key line */
			std::string_view name = line.substr(1, close - 1);
			end(name);
			out.sections.push_back(Section{name, {}});
			cur = &out.sections.back();
			/* room for a rule's keys at once, not grown pair by pair */
			cur->pairs.reserve(kSectionPairs);
			out.first.emplace(cur->name, out.sections.size() - 1);
			keys.clear();
			return;
		}
		size_t eq = line.find('=');
		if (!cur || eq == std::string_view::npos || eq == 0)
			return;
		std::string_view key = line.substr(0, eq);
		std::string_view value = line.substr(eq + 1);
		end(key);
		end(value);
		/* sections are small: scan them, index only the large ones */
		std::pair<std::string_view, std::string_view> *seen = nullptr;
		if (cur->pairs.size() < kScanPairs) {
			for (auto &p : cur->pairs)
				if (p.first == key)
					seen = &p;
		} else {
			if (keys.empty())
				for (size_t i = 0; i < cur->pairs.size(); i++)
					keys.emplace(cur->pairs[i].first, i);
			auto it = keys.find(key);
			if (it != keys.end())
				seen = &cur->pairs[it->second];
			else
				keys.emplace(key, cur->pairs.size());
		}
		if (seen)
			seen->second = value; /* the later line wins */
		else
			cur->pairs.emplace_back(key, value);
	});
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
	int fd = open(path, O_RDONLY | O_CLOEXEC);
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
 * section, not yet read in it (it is then marked read); null otherwise.
 */
std::shared_ptr<const Parsed> PassCopy(const char *path, const char *section)
{
	Pass &p = ThePass();
	if (!p.data || p.path != path || Monotonic() - p.started > kPassNanos)
		return nullptr;
	auto it = p.data->first.find(section);
	if (it == p.data->first.end() || p.read[it->second])
		return nullptr;
	p.read[it->second] = true;
	return p.data;
}

/* After a read that asked the file: the pass goes on only on the same copy. */
void PassCheck(const char *path, const char *section, const std::shared_ptr<const Parsed> &data)
{
	Pass &p = ThePass();
	if (!p.data || p.path != path)
		return;
	if (p.data != data) {
		p = Pass{};
		return;
	}
	auto it = data->first.find(section);
	if (it != data->first.end())
		p.read[it->second] = true;
}

int SectionPairs(const Parsed &file, const char *section, PMOKUC_SZHASH *hash)
{
	auto it = file.first.find(section);
	if (it == file.first.end())
		return 0;
	const Section &s = file.sections[it->second];
	for (const auto &[key, value] : s.pairs)
		if (MOKUCSzHashSetValue(hash, key.data(), value.data()) < 0)
			return -1;
	return static_cast<int>(s.pairs.size());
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
		if (std::shared_ptr<const Parsed> copy = PassCopy(path, section))
			return SectionPairs(*copy, section, hash);
		std::shared_ptr<const Parsed> file = Load(path);
		if (!file)
			return -1;
		PassCheck(path, section, file);
		return SectionPairs(*file, section, hash);
	}));
}

}
