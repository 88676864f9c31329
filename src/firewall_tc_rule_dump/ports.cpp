/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Port lists cut into multiport matches of at most 15 slots. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log.h"
#include "internal/raii.h"
#include "internal.h"
#include "out.h"
#include "plan.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

/* The multiport match takes at most 15 ports, a range counting as two. */
constexpr int kSlotBudget = 15;
/* A normalised item is cut to 63 characters. */
constexpr size_t kItemMax = 64;
/* Room for "-m multiport --dports " ahead of the joined list. */
constexpr int kMatchPrefixRoom = 32;
/* A new list's first size: most port lists are short, and lists grow. */
constexpr int kSmallList = 16;

/* Push onto a list that the platform may move. */
bool Push(SzListPtr &list, const char *text)
{
	return MOKUCSzListPush(InOut(list), text) >= 0;
}

enum class ItemResult { kTaken, kDropped };

/* text into out, cut to fit: what snprintf "%s" gives, without its cost per item. */
size_t CopyCut(char (&out)[kItemMax], std::string_view text)
{
	size_t len = text.size() < kItemMax - 1 ? text.size() : kItemMax - 1;
	memcpy(out, text.data(), len);
	out[len] = '\0';
	return len;
}

/* A terminated copy of a part of an item, on the stack unless it is long. */
class Terminated {
public:
	explicit Terminated(std::string_view text) : size_(text.size())
	{
		char *to = small_;
		if (text.size() >= sizeof small_) {
			long_.reset(new char[text.size() + 1]);
			to = long_.get();
		}
		memcpy(to, text.data(), text.size());
		to[text.size()] = '\0';
		text_ = to;
	}
	const char *c_str() const { return text_; }
	std::string_view view() const { return {text_, size_}; }

private:
	char small_[kItemMax];
	std::unique_ptr<char[]> long_;
	const char *text_;
	size_t size_;
};

/*
 * strtol(text, nullptr, 10) cast to 32 bits. A text of a few plain digits
 * (what a port the platform accepted is) is read here; anything else, with
 * blanks, a sign or more digits, goes to strtol.
 */
int32_t PortEnd(const char *text)
{
	int32_t value = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9' && p - text < 9; ++p)
		value = value * 10 + (*p - '0');
	if (p > text && !(*p >= '0' && *p <= '9'))
		return value;
	return static_cast<int32_t>(strtol(text, nullptr, 10));
}

/* A range's separator: its first "-", or its first ":" when it has none. */
size_t RangeSeparator(std::string_view item)
{
	/* one pass: items are a few characters, shorter than a call into the library */
	size_t colon = std::string_view::npos;
	for (size_t i = 0; i < item.size(); ++i) {
		if (item[i] == '-')
			return i;
		if (item[i] == ':' && colon == std::string_view::npos)
			colon = i;
	}
	return colon;
}

/*
 * Normalises one item into out (its length in *len). A range is cut at its
 * first "-" or, when it has none, at its first ":" (both ends are checked
 * and ordered, so a reversed "9000:8000" cannot reach the consumer, which
 * refuses it).
 */
ItemResult NormalizeItem(std::string_view item, char (&out)[kItemMax], int *cost, size_t *len)
{
	size_t sep = RangeSeparator(item);
	if (sep == std::string_view::npos) {
		*len = CopyCut(out, item);
		*cost = 1;
		return ItemResult::kTaken;
	}
	const Terminated start(item.substr(0, sep));
	const Terminated end(item.substr(sep + 1));
	if (QOVAServiceConfPortsCheck(start.c_str()) != 1) {
		QLOG("Failed to QOVAServiceConfPortsCheck(%s)", start.c_str());
		return ItemResult::kDropped;
	}
	if (QOVAServiceConfPortsCheck(end.c_str()) != 1) {
		QLOG("Failed to QOVAServiceConfPortsCheck(%s)", end.c_str());
		return ItemResult::kDropped;
	}
	int32_t lo = PortEnd(start.c_str());
	int32_t hi = PortEnd(end.c_str());
	if (lo == hi) {
		*len = CopyCut(out, item.substr(0, sep));
		*cost = 1;
		return ItemResult::kTaken;
	}
	/* "%s-%s", lower end first */
	out::Cut cut(out);
	if (lo < hi)
		cut << start.view() << '-' << end.view();
	else
		cut << end.view() << '-' << start.view();
	*len = cut.size();
	*cost = 2;
	return ItemResult::kTaken;
}

/*
 * A list appended to itself: copied into a new list, since pushing onto it
 * while reading it could move the items being read.
 */
int SelfDuplicate(PMOKUC_SZLIST *target)
{
	SzListPtr list(MOKUCSzListAlloc(512));
	if (!list) {
		QLOG("Failed to allocate for push ports, errno=%m");
		return -1;
	}
	for (int round = 0; round < 2; ++round) {
		for (int i = 0; i < (*target)->nItem; ++i) {
			const char *item = MOKUCSzListGet(*target, i);
			if (!item || !Push(list, item)) {
				QLOG("Failed to push port to portList");
				return -1;
			}
		}
	}
	MOKUCSzListFree(*target);
	*target = list.release();
	return 0;
}

/* Room for a match: its option and a full chunk. */
constexpr size_t kMatchMax = kMatchPrefixRoom + kSlotBudget * kItemMax;

/* The match of one joined chunk, as PortMatchGet writes it, into out. */
std::string_view ChunkMatch(int sport, const char *chunk, size_t len, char (&out)[kMatchMax])
{
	bool multi = memchr(chunk, ',', len) || memchr(chunk, '-', len);
	std::string_view prefix = multi ? (sport ? "-m multiport --sports " : "-m multiport --dports ")
					: (sport ? "--sport " : "--dport ");
	memcpy(out, prefix.data(), prefix.size());
	char *to = out + prefix.size();
	for (size_t i = 0; i < len; ++i)
		to[i] = chunk[i] == '-' ? ':' : chunk[i];
	return {out, prefix.size() + len};
}

/* The pairs of the matches kept in cache. */
int CachedWrite(MarkLines *to, const ChunkCache &cache, QOVA_FW_TC_IPTABLES_RULE *work,
		const QOVA_FW_TC_CLASS *cls)
{
	to->Begin(work, cls);
	std::string_view rest = cache.matches;
	for (int i = 0; i < cache.pairs; ++i) {
		size_t end = rest.find('\0');
		to->Add(rest.substr(0, end));
		rest.remove_prefix(end + 1);
	}
	return cache.pairs;
}

/* Keeps one more match; a cache that cannot take it is given up. */
void CacheMatch(ChunkCache *cache, bool *clean, std::string_view match)
{
	if (!cache || !*clean)
		return;
	try {
		cache->matches.append(match).push_back('\0');
	} catch (const std::bad_alloc &) {
		*clean = false;
	}
}

} // namespace

/*
 * The chunks in one pass over the items, none taken out: the items, texts,
 * cuts and messages of PortsNormalize taking each chunk from the front of a
 * list of them, with no allocation. A missing item (null data) fails the
 * chunk under way, as it would there.
 */
int PortChunksWrite(MarkLines *to, int sport, const std::string_view *items, size_t count,
		    QOVA_FW_TC_IPTABLES_RULE *work, const QOVA_FW_TC_CLASS *cls, ChunkCache *cache)
{
	if (cache && cache->ready)
		return CachedWrite(to, *cache, work, cls);
	if (cache) {
		cache->matches.clear();
		cache->pairs = 0;
	}
	to->Begin(work, cls);
	bool clean = true;
	char chunk[kSlotBudget * kItemMax];
	char match[kMatchMax];
	size_t len = 0;
	int used = 0;
	int pairs = 0;
	for (size_t i = 0; i < count; ++i) {
		if (!items[i].data())
			return pairs;
		char text[kItemMax];
		int cost = 0;
		size_t n = 0;
		if (NormalizeItem(items[i], text, &cost, &n) == ItemResult::kDropped) {
			clean = false;
			continue;
		}
		if (used + cost > kSlotBudget) {
			std::string_view m = ChunkMatch(sport, chunk, len, match);
			to->Add(m);
			CacheMatch(cache, &clean, m);
			++pairs;
			len = 0;
			used = 0;
		}
		if (len)
			chunk[len++] = ',';
		memcpy(chunk + len, text, n);
		len += n;
		used += cost;
	}
	if (used > 0) {
		std::string_view m = ChunkMatch(sport, chunk, len, match);
		to->Add(m);
		CacheMatch(cache, &clean, m);
		++pairs;
	}
	if (cache && clean) {
		cache->pairs = pairs;
		cache->ready = true;
	}
	return pairs;
}

int PortChunksWrite(FILE *fp, int sport, PMOKUC_SZLIST list, QOVA_FW_TC_IPTABLES_RULE *work,
		    const QOVA_FW_TC_CLASS *cls)
{
	if (!list || !work) {
		/* PortsNormalize's refusal, logged as the plain loop would */
		PortsNormalize(sport, list, work);
		return 0;
	}
	std::vector<std::string_view> items(static_cast<size_t>(list->nItem));
	for (int i = 0; i < list->nItem; ++i)
		if (const char *item = MOKUCSzListGet(list, i))
			items[static_cast<size_t>(i)] = item;
	MarkLines lines;
	int pairs = PortChunksWrite(&lines, sport, items.data(), items.size(), work, cls);
	lines.Write(fp);
	return pairs;
}

int PortsNormalize(int sport, PMOKUC_SZLIST portList, QOVA_FW_TC_IPTABLES_RULE *rule)
{
	if (!portList || !rule) {
		QLOG("Bad parameters");
		return -1;
	}
	/* a chunk holds at most one item per slot */
	SzListPtr normalized(MOKUCSzListAlloc(kSlotBudget));
	if (!normalized) {
		QLOG_LASTERR("Failed to MOKUCSzListAlloc, qovaerr=[0x%04X %s:%d]");
		return -1;
	}

	int used = 0;
	size_t textLen = 0;
	while (portList->nItem > 0) {
		char *item = MOKUCSzListGet(portList, 0);
		if (!item)
			return -1;
		char text[kItemMax];
		int cost = 0;
		size_t n = 0;
		if (NormalizeItem(item, text, &cost, &n) == ItemResult::kDropped) {
			/* a range with a rejected end is dropped, not shortened */
			if (!MOKUCSzListRemove(portList, 0))
				return -1;
			continue;
		}
		if (used + cost > kSlotBudget)
			break;
		if (!MOKUCSzListRemove(portList, 0))
			return -1;
		if (!Push(normalized, text))
			return -1;
		used += cost;
		textLen += n + 1;
	}

	int size = static_cast<int>(textLen + 1);
	CharPtr joined(static_cast<char *>(malloc(size)));
	if (!joined) {
		QLOG_LASTERR("Failed to alloc memory[0x%04X %s:%d]");
		QERR(kErrNoMemory);
		return -1;
	}
	joined.get()[0] = '\0';
	int rc = MOKUCSzListJoin(normalized.get(), ",", InOut(joined), &size);
	if (rc < 0) {
		QLOG_LASTERR("Failed to transfer normalized list to str[0x%04X %s:%d]");
		return -1;
	}

	if (rule->ports_opt)
		rule->ports_opt[0] = '\0';
	char *grown = static_cast<char *>(realloc(rule->ports_opt, size + kMatchPrefixRoom));
	if (!grown) {
		QLOG_LASTERR("Failed to alloc memory[0x%04X %s:%d]");
		QERR(kErrNoMemory);
		return -1;
	}
	if (!rule->ports_opt)
		grown[0] = '\0';
	rule->ports_opt = grown;
	PortMatchGet(sport ? "--sport" : "--dport", joined.get(), rule->ports_opt,
		     size + kMatchPrefixRoom);
	return used;
}

int PortMatchGet(const char *opt, char *ports, char *out, int size)
{
	if (!opt || !ports || !out || size <= 0) {
		QLOG("Bad parameters");
		return -1;
	}
	if (!*ports)
		return 0;
	if (strpbrk(ports, ",-")) {
		for (char *p = ports; *p; ++p)
			if (*p == '-')
				*p = ':';
		/* "-m multiport %ss %s" */
		out::Cut(out, static_cast<size_t>(size)) << "-m multiport " << opt << "s " << ports;
	} else {
		/* "%s %s" */
		out::Cut(out, static_cast<size_t>(size)) << opt << ' ' << ports;
	}
	return 0;
}

int PortsDuplicate(PMOKUC_SZLIST src, PMOKUC_SZLIST *target)
{
	if (!src || !target) {
		QLOG("Bad parameters");
		return -1;
	}
	if (src == *target)
		return SelfDuplicate(target);
	/*
	 * Appended in place (a rule's services add up to one list, copying it
	 * for every service would be quadratic); a failed push takes the new
	 * items off the end again, so the target keeps exactly its items.
	 */
	SzListPtr created;
	if (!*target) {
		created.reset(MOKUCSzListAlloc(kSmallList));
		if (!created) {
			QLOG("Failed to allocate for push ports, errno=%m");
			return -1;
		}
	}
	PMOKUC_SZLIST list = created ? created.release() : *target;
	const int before = list->nItem;
	for (int i = 0; i < src->nItem; ++i) {
		const char *item = MOKUCSzListGet(src, i);
		if (!item || MOKUCSzListPush(&list, item) < 0) {
			while (list->nItem > before && MOKUCSzListRemove(list, list->nItem - 1))
				;
			/* a push may have moved the list */
			if (*target)
				*target = list;
			else
				MOKUCSzListFree(list);
			QLOG("Failed to push port to portList");
			return -1;
		}
	}
	*target = list;
	return 0;
}

} // namespace qova
