/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * String lists: a header and a pointer array in one heap block that may move,
 * and the item texts in pools beside it that never move.
 *
 * Lists are split from a text, read and freed again by the thousand, and a
 * heap block per item made their allocation and release most of that work.
 * Texts are carved from pools of a few KB instead. Each text is preceded by
 * the address of its pool, which counts its texts not yet removed and is
 * released with the last of them, so a list used as a queue does not keep
 * what it dropped.
 */
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/internal.h"

using namespace qova::platform;

namespace {

constexpr const char kSource[] = "mokuc_szlist";
constexpr int kMinAlloc = 4;

/* Pool room: grown by doubling from a list's first pool, within these bounds. */
constexpr size_t kMinPool = 128;
constexpr size_t kMaxPool = 4096;

struct Pool {
	size_t size; /* bytes of room after the header */
	size_t used;
	size_t live; /* texts carved and not yet released */
};
static_assert(sizeof(Pool) % alignof(Pool *) == 0, "texts follow the header aligned");

size_t BlockBytes(int slots)
{
	return sizeof(MOKUC_SZLIST) + static_cast<size_t>(slots) * sizeof(char *);
}

bool Valid(const MOKUC_SZLIST *list)
{
	return list && list->nItem >= 0 && list->nAlloc >= list->nItem;
}

char *Room(Pool *pool)
{
	return reinterpret_cast<char *>(pool + 1);
}

Pool *Owner(const char *text)
{
	Pool *pool;
	memcpy(&pool, text - sizeof pool, sizeof pool);
	return pool;
}

/* The room one text of len characters takes: its pool's address, the text, aligned. */
size_t SlotBytes(size_t len)
{
	const size_t align = alignof(Pool *);
	return sizeof(Pool *) + (len + 1 + align - 1) / align * align;
}

/*
 * A pool with need bytes free: the pool of the list's last item while it has
 * room, else a new one. Null when memory runs out (the error recorded).
 */
Pool *PoolFor(const MOKUC_SZLIST *list, size_t need)
{
	const char *last = list->nItem > 0 ? list->pszItem[list->nItem - 1] : nullptr;
	Pool *pool = last ? Owner(last) : nullptr;
	if (pool && pool->size - pool->used >= need)
		return pool;
	size_t room = pool ? pool->size * 2 : static_cast<size_t>(list->nAlloc) * 16;
	room = room < kMinPool ? kMinPool : room > kMaxPool ? kMaxPool : room;
	if (room < need)
		room = need; /* long texts get a pool of their own */
	pool = static_cast<Pool *>(malloc(sizeof(Pool) + room));
	if (!pool) {
		QOVA_PERR(kErrNoMemory);
		return nullptr;
	}
	pool->size = room;
	pool->used = 0;
	pool->live = 0;
	return pool;
}

/* A copy of the len characters at text, carved from pool (which has the room). */
char *Copy(Pool *pool, const char *text, size_t len)
{
	char *slot = Room(pool) + pool->used;
	memcpy(slot, &pool, sizeof pool);
	pool->used += SlotBytes(len);
	pool->live++;
	char *copy = slot + sizeof pool;
	memcpy(copy, text, len);
	copy[len] = '\0';
	return copy;
}

/* Gives a carved text back; its pool goes with its last text. */
void Release(char *text)
{
	if (!text)
		return;
	Pool *pool = Owner(text);
	if (--pool->live == 0)
		free(pool);
}

/* Room for n more items; *list may move. */
bool Reserve(PMOKUC_SZLIST *list, int n)
{
	PMOKUC_SZLIST cur = *list;
	if (cur->nAlloc - cur->nItem >= n)
		return true;
	if (n > INT_MAX - cur->nItem) {
		QOVA_PERR(kErrNoMemory);
		return false;
	}
	const int want = cur->nItem + n;
	int slots = cur->nAlloc > INT_MAX / 2 ? INT_MAX : cur->nAlloc * 2;
	if (slots < want)
		slots = want;
	if (slots < kMinAlloc)
		slots = kMinAlloc;
	void *moved = realloc(cur, BlockBytes(slots));
	if (!moved) {
		QOVA_PERR(kErrNoMemory);
		return false;
	}
	cur = static_cast<PMOKUC_SZLIST>(moved);
	cur->nAlloc = slots;
	*list = cur;
	return true;
}

struct Piece {
	const char *text;
	size_t len;
};

/*
 * Appends copies of the n pieces, with one check for room in the list and
 * one in the pool; false after a recorded failure, the list's items as
 * they were.
 */
bool AppendAll(PMOKUC_SZLIST *list, const Piece *pieces, int n)
{
	size_t need = 0;
	for (int i = 0; i < n; i++) {
		if (pieces[i].len > SIZE_MAX / 4 || need > SIZE_MAX / 4) {
			QOVA_PERR(kErrNoMemory);
			return false;
		}
		need += SlotBytes(pieces[i].len);
	}
	if (!Reserve(list, n))
		return false;
	PMOKUC_SZLIST cur = *list;
	Pool *pool = PoolFor(cur, need);
	if (!pool)
		return false;
	for (int i = 0; i < n; i++)
		cur->pszItem[cur->nItem++] = Copy(pool, pieces[i].text, pieces[i].len);
	return true;
}

/* Drops the items from index keep on (undoing a partial append). */
void Truncate(PMOKUC_SZLIST list, int keep)
{
	while (list->nItem > keep)
		Release(list->pszItem[--list->nItem]);
}

/* The characters of sep as a set; the terminator is never in it. */
struct CharSet {
	uint64_t bits[4] = {};
	explicit CharSet(const char *sep)
	{
		for (const unsigned char *s = reinterpret_cast<const unsigned char *>(sep); *s; s++)
			bits[*s >> 6] |= UINT64_C(1) << (*s & 63);
	}
	bool Has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
};

} // namespace

extern "C" {

PMOKUC_SZLIST MOKUCSzListAlloc(int size)
{
	if (size < 0) {
		QOVA_PERR(kErrParam);
		return nullptr;
	}
	int slots = size < kMinAlloc ? kMinAlloc : size;
	auto *list = static_cast<PMOKUC_SZLIST>(malloc(BlockBytes(slots)));
	if (!list) {
		QOVA_PERR(kErrNoMemory);
		return nullptr;
	}
	list->nAlloc = slots;
	list->nItem = 0;
	return list;
}

int MOKUCSzListPush(PMOKUC_SZLIST *list, const char *text)
{
	if (!list || !Valid(*list) || !text) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	const Piece one{text, strlen(text)};
	if (!AppendAll(list, &one, 1))
		return -1;
	return (*list)->nItem;
}

char *MOKUCSzListGet(PMOKUC_SZLIST list, int index)
{
	if (!Valid(list) || index < 0 || index >= list->nItem)
		return nullptr;
	return list->pszItem[index];
}

int MOKUCSzListFind(PMOKUC_SZLIST list, const char *text)
{
	if (!Valid(list) || !text)
		return -1;
	for (int i = 0; i < list->nItem; i++)
		if (list->pszItem[i] && strcmp(list->pszItem[i], text) == 0)
			return i;
	return -1;
}

int MOKUCSzListRemove(PMOKUC_SZLIST list, int index)
{
	if (!Valid(list) || index < 0 || index >= list->nItem) {
		QOVA_PERR(kErrParam);
		return 0;
	}
	Release(list->pszItem[index]);
	memmove(&list->pszItem[index], &list->pszItem[index + 1],
		static_cast<size_t>(list->nItem - index - 1) * sizeof(char *));
	list->nItem--;
	return 1;
}

int MOKUCSzListJoin(PMOKUC_SZLIST list, const char *sep, char **buf, int *size)
{
	if (!Valid(list) || !sep || !buf || !size || *size < 0) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	const size_t sep_len = strlen(sep);
	size_t total = 0;
	for (int i = 0; i < list->nItem; i++) {
		const char *item = list->pszItem[i] ? list->pszItem[i] : "";
		total += strlen(item) + (i ? sep_len : 0);
		if (total >= static_cast<size_t>(INT_MAX)) {
			QOVA_PERR(kErrNoMemory);
			return -1;
		}
	}
	/* the caller's buffer stays valid and unchanged when growing fails */
	if (!*buf || static_cast<size_t>(*size) < total + 1) {
		void *grown = realloc(*buf, total + 1);
		if (!grown) {
			QOVA_PERR(kErrNoMemory);
			return -1;
		}
		*buf = static_cast<char *>(grown);
		*size = static_cast<int>(total + 1);
	}
	char *out = *buf;
	for (int i = 0; i < list->nItem; i++) {
		if (i) {
			memcpy(out, sep, sep_len);
			out += sep_len;
		}
		const char *item = list->pszItem[i] ? list->pszItem[i] : "";
		size_t len = strlen(item);
		memcpy(out, item, len);
		out += len;
	}
	*out = '\0';
	return static_cast<int>(total);
}

int MOKUCStrTok(const char *text, const char *sep, PMOKUC_SZLIST *list)
{
	if (!text || !sep || !list || !Valid(*list)) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	const int before = (*list)->nItem;
	/* the pieces are copied in batches: one check for room per batch */
	Piece batch[32];
	int held = 0;
	int added = 0;
	auto flush = [&] {
		if (held && !AppendAll(list, batch, held)) {
			Truncate(*list, before);
			return false;
		}
		added += held;
		held = 0;
		return true;
	};
	auto piece = [&](const char *p, const char *end) {
		batch[held++] = Piece{p, static_cast<size_t>(end - p)};
		return held < static_cast<int>(std::size(batch)) || flush();
	};
	if (sep[0] && !sep[1]) {
		/* one separator, as for port and name lists: the C library finds it */
		const char c = sep[0];
		for (const char *p = text;;) {
			while (*p == c)
				p++;
			if (!*p)
				break;
			const char *end = strchrnul(p, c);
			if (!piece(p, end))
				return -1;
			p = end;
		}
	} else {
		const CharSet seps(sep);
		for (const char *p = text;;) {
			while (*p && seps.Has(static_cast<unsigned char>(*p)))
				p++;
			if (!*p)
				break;
			const char *end = p;
			while (*end && !seps.Has(static_cast<unsigned char>(*end)))
				end++;
			if (!piece(p, end))
				return -1;
			p = end;
		}
	}
	return flush() ? added : -1;
}

void MOKUCSzListFree(PMOKUC_SZLIST list)
{
	if (!list)
		return;
	if (Valid(list))
		Truncate(list, 0);
	free(list);
}

}
