/* String hashes: owned keys and values; a value text lives until its key is set again. */
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/internal.h"

using namespace qova::platform;

/*
 * A hash is filled with a few pairs, read and emptied again, once per
 * section of a file: its pairs are kept in order and searched while few,
 * indexed once many. Emptying keeps the pairs' strings for the next
 * filling, so a refill allocates nothing. A deque keeps every pair in
 * place as pairs are added, so values handed out stay valid.
 */
struct MOKUC_SZHASH {
	std::deque<std::pair<std::string, std::string>> pairs;
	size_t live = 0; /* pairs[0, live) are in the hash; the rest wait for reuse */
	using Index = std::unordered_map<std::string_view, size_t>;
	Index index; /* of the live keys, once many */
};

namespace {

constexpr const char kSource[] = "mokuc_szhash";
constexpr size_t kScan = 16;

/* The live pair of key, or null. */
std::pair<std::string, std::string> *Find(MOKUC_SZHASH &h, const char *key)
{
	if (h.live > kScan) {
		auto it = h.index.find(key);
		return it == h.index.end() ? nullptr : &h.pairs[it->second];
	}
	/* the first byte tells most keys apart without a call */
	for (size_t i = 0; i < h.live; i++) {
		const char *k = h.pairs[i].first.c_str();
		if (k[0] == key[0] && strcmp(k, key) == 0)
			return &h.pairs[i];
	}
	return nullptr;
}

} // namespace

extern "C" {

PMOKUC_SZHASH MOKUCSzHashAlloc(int size)
{
	if (size < 0) {
		QOVA_PERR(kErrParam);
		return nullptr;
	}
	/* the size is only a hint */
	return QOVA_SHIELD(static_cast<PMOKUC_SZHASH>(nullptr), [] { return new MOKUC_SZHASH; });
}

void MOKUCHashRemoveAll(PMOKUC_SZHASH hash)
{
	/* costs what the hash holds, not what it was sized for */
	if (!hash)
		return;
	hash->live = 0;
	if (!hash->index.empty())
		hash->index.clear();
}

const char *MOKUCSzHashGetValue(PMOKUC_SZHASH hash, const char *key)
{
	if (!hash || !key)
		return nullptr;
	return QOVA_SHIELD(static_cast<const char *>(nullptr), [&]() -> const char * {
		auto *p = Find(*hash, key);
		return p ? p->second.c_str() : nullptr;
	});
}

int MOKUCSzHashSetValue(PMOKUC_SZHASH *hash, const char *key, const char *value)
{
	if (!hash || !*hash || !key || !value) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	return QOVA_SHIELD(-1, [&] {
		MOKUC_SZHASH &h = **hash;
		if (auto *p = Find(h, key)) {
			p->second = value;
			return 0;
		}
		if (h.live == h.pairs.size())
			h.pairs.emplace_back();
		auto &slot = h.pairs[h.live];
		/* a failure below leaves the slot outside the live pairs */
		slot.first = key;
		slot.second = value;
		if (h.live + 1 > kScan) {
			if (h.index.empty()) {
				/* built aside: a failure leaves no partial index */
				MOKUC_SZHASH::Index index;
				for (size_t i = 0; i < h.live; i++)
					index.emplace(h.pairs[i].first, i);
				h.index.swap(index);
			}
			h.index.emplace(slot.first, h.live);
		}
		h.live++;
		return 0;
	});
}

void MOKUCSzHashFree(PMOKUC_SZHASH hash)
{
	delete hash;
}

}
