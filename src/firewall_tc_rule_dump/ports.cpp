/* Port lists cut into multiport matches of at most 15 slots. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/log.h"
#include "internal/raii.h"
#include "internal.h"
#include "out.h"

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
/* Lists up to this long are cut in one pass over them; longer ones through a window. */
constexpr int kShortList = 64;

/* Push onto a list that the platform may move. */
bool Push(SzListPtr &list, const char *text)
{
	return MOKUCSzListPush(InOut(list), text) >= 0;
}

enum class ItemResult { kTaken, kDropped };

/* text into out, cut to fit: what snprintf "%s" gives, without its cost per item. */
size_t CopyCut(char (&out)[kItemMax], const char *text)
{
	size_t len = strnlen(text, kItemMax - 1);
	memcpy(out, text, len);
	out[len] = '\0';
	return len;
}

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

char *RangeSeparator(char *item)
{
	char *sep = strchr(item, '-');
	return sep ? sep : strchr(item, ':');
}

/*
 * Normalises one item into out (its length in *len). A range is cut at its
 * first "-" or, when it has none, at its first ":" (both ends are checked
 * and ordered, so a reversed "9000:8000" cannot reach the consumer, which
 * refuses it).
 */
ItemResult NormalizeItem(char *item, char (&out)[kItemMax], int *cost, size_t *len)
{
	char *sep = RangeSeparator(item);
	if (!sep) {
		*len = CopyCut(out, item);
		*cost = 1;
		return ItemResult::kTaken;
	}
	char sepChar = *sep;
	*sep = '\0';
	const char *start = item;
	const char *end = sep + 1;
	ItemResult result = ItemResult::kTaken;
	if (QOVAServiceConfPortsCheck(start) != 1) {
		QLOG("Failed to QOVAServiceConfPortsCheck(%s)", start);
		result = ItemResult::kDropped;
	} else if (QOVAServiceConfPortsCheck(end) != 1) {
		QLOG("Failed to QOVAServiceConfPortsCheck(%s)", end);
		result = ItemResult::kDropped;
	} else {
		int32_t lo = PortEnd(start);
		int32_t hi = PortEnd(end);
		if (lo == hi) {
			*len = CopyCut(out, start);
			*cost = 1;
		} else {
			/* "%s-%s", lower end first */
			out::Cut cut(out);
			if (lo < hi)
				cut << start << '-' << end;
			else
				cut << end << '-' << start;
			*len = cut.size();
			*cost = 2;
		}
	}
	*sep = sepChar;
	return result;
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

/* What NormalizeItem decides for item, without its log line. */
bool ItemDropped(char *item)
{
	char *sep = RangeSeparator(item);
	if (!sep)
		return false;
	char sepChar = *sep;
	*sep = '\0';
	bool dropped = QOVAServiceConfPortsCheck(item) != 1 || QOVAServiceConfPortsCheck(sep + 1) != 1;
	*sep = sepChar;
	return dropped;
}

/* The plain loop, consuming list from its front. */
int ChunksWriteConsuming(FILE *fp, int sport, PMOKUC_SZLIST list,
			 QOVA_FW_TC_IPTABLES_RULE *work, const QOVA_FW_TC_CLASS *cls)
{
	int pairs = 0;
	while (PortsNormalize(sport, list, work) > 0) {
		MarkRuleWrite(fp, work, cls);
		++pairs;
	}
	return pairs;
}

/* work's ports_opt set to the match of one joined chunk, as PortMatchGet writes it. */
bool ChunkMatchSet(int sport, const char *chunk, size_t len, QOVA_FW_TC_IPTABLES_RULE *work)
{
	bool multi = memchr(chunk, ',', len) || memchr(chunk, '-', len);
	const char *prefix = multi ? (sport ? "-m multiport --sports " : "-m multiport --dports ")
				   : (sport ? "--sport " : "--dport ");
	size_t plen = strlen(prefix);
	if (work->ports_opt)
		work->ports_opt[0] = '\0';
	char *grown = static_cast<char *>(realloc(work->ports_opt, plen + len + 1));
	if (!grown) {
		QLOG_LASTERR("Failed to alloc memory[0x%04X %s:%d]");
		QERR(kErrNoMemory);
		return false;
	}
	work->ports_opt = grown;
	memcpy(grown, prefix, plen);
	for (size_t i = 0; i < len; ++i)
		grown[plen + i] = chunk[i] == '-' ? ':' : chunk[i];
	grown[plen + len] = '\0';
	return true;
}

/*
 * The chunks of a list in one pass over it, without taking its items out:
 * the same items, texts, cuts and messages as PortsNormalize taking each
 * chunk from the front, at no allocation per item or chunk.
 */
int ChunksWriteDirect(FILE *fp, int sport, PMOKUC_SZLIST list, int from,
		      QOVA_FW_TC_IPTABLES_RULE *work, const QOVA_FW_TC_CLASS *cls)
{
	char chunk[kSlotBudget * kItemMax];
	size_t len = 0;
	int used = 0;
	int pairs = 0;
	for (int i = from; i < list->nItem; ++i) {
		char *item = MOKUCSzListGet(list, i);
		if (!item)
			return pairs; /* the chunk under way fails, as it would there */
		char text[kItemMax];
		int cost = 0;
		size_t n = 0;
		if (NormalizeItem(item, text, &cost, &n) == ItemResult::kDropped)
			continue;
		if (used + cost > kSlotBudget) {
			if (!ChunkMatchSet(sport, chunk, len, work))
				return pairs;
			MarkRuleWrite(fp, work, cls);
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
	if (used > 0 && ChunkMatchSet(sport, chunk, len, work)) {
		MarkRuleWrite(fp, work, cls);
		++pairs;
	}
	return pairs;
}

} // namespace

int PortChunksWrite(FILE *fp, int sport, PMOKUC_SZLIST list, QOVA_FW_TC_IPTABLES_RULE *work,
		    const QOVA_FW_TC_CLASS *cls)
{
	/*
	 * Taking each chunk from the front of a long list shifts the whole rest
	 * of it once per item. PortsNormalize works instead on a window: the
	 * front of the remaining items, up to the first item that no chunk
	 * could still take (the one after 15 items that cost a slot each, and
	 * the dropped ranges before it). It stops where it would on the whole
	 * list, so chunks and messages are the same.
	 */
	if (!list || !work)
		return ChunksWriteConsuming(fp, sport, list, work, cls);
	if (list->nItem <= kShortList)
		return ChunksWriteDirect(fp, sport, list, 0, work, cls);
	SzListPtr window(MOKUCSzListAlloc(2 * kSlotBudget));
	if (!window)
		return ChunksWriteDirect(fp, sport, list, 0, work, cls);
	int next = 0;
	int pairs = 0;
	for (;;) {
		int kept = 0;
		for (int i = 0; i < window->nItem; ++i)
			kept += !ItemDropped(MOKUCSzListGet(window.get(), i));
		while (next < list->nItem) {
			char *item = MOKUCSzListGet(list, next);
			bool dropped = item && ItemDropped(item);
			if (kept >= kSlotBudget && !dropped)
				break;
			if (!item || !Push(window, item)) {
				/* on in one pass from the same point, the list left whole */
				int from = next - window->nItem;
				window.reset();
				return pairs + ChunksWriteDirect(fp, sport, list, from, work, cls);
			}
			kept += !dropped;
			++next;
		}
		if (PortsNormalize(sport, window.get(), work) <= 0)
			return pairs;
		MarkRuleWrite(fp, work, cls);
		++pairs;
	}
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
