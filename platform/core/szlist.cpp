/* String lists: a header and a pointer array in one heap block that may move. */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

using namespace qova::platform;

namespace {

constexpr const char kSource[] = "mokuc_szlist";
constexpr int kMinAlloc = 4;

size_t BlockBytes(int slots)
{
	return sizeof(MOKUC_SZLIST) + static_cast<size_t>(slots) * sizeof(char *);
}

bool Valid(const MOKUC_SZLIST *list)
{
	return list && list->nItem >= 0 && list->nAlloc >= list->nItem;
}

/* Room for one more item; *list may move. */
bool Grow(PMOKUC_SZLIST *list)
{
	PMOKUC_SZLIST cur = *list;
	if (cur->nItem < cur->nAlloc)
		return true;
	if (cur->nAlloc == INT_MAX) {
		QOVA_PERR(kErrNoMemory);
		return false;
	}
	int slots = cur->nAlloc > INT_MAX / 2 ? INT_MAX : cur->nAlloc * 2;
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

/* Drops the items from index keep on (undoing a partial append). */
void Truncate(PMOKUC_SZLIST list, int keep)
{
	while (list->nItem > keep)
		free(list->pszItem[--list->nItem]);
}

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
	char *copy = strdup(text);
	if (!copy) {
		QOVA_PERR(kErrNoMemory);
		return -1;
	}
	if (!Grow(list)) {
		free(copy);
		return -1;
	}
	PMOKUC_SZLIST cur = *list;
	cur->pszItem[cur->nItem++] = copy;
	return cur->nItem;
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
	free(list->pszItem[index]);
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
	const char *p = text;
	int added = 0;
	for (;;) {
		p += strspn(p, sep);
		if (!*p)
			break;
		size_t len = strcspn(p, sep);
		char *piece = strndup(p, len);
		if (!piece) {
			QOVA_PERR(kErrNoMemory);
			Truncate(*list, before);
			return -1;
		}
		if (!Grow(list)) {
			free(piece);
			Truncate(*list, before);
			return -1;
		}
		(*list)->pszItem[(*list)->nItem++] = piece;
		added++;
		p += len;
	}
	return added;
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
