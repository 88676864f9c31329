/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* String hashes: owned keys and values; a value text lives until its key is set again. */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/internal.h"

using namespace qova::platform;

namespace {

/* A text with room to spare, so that refilling it rarely allocates. */
class Text {
public:
	/* Throws on want of memory, leaving the text as it was. */
	void Assign(std::string_view s)
	{
		if (s.size() >= room_) {
			size_t room = s.size() < 16 ? 16 : s.size() + 1;
			auto grown = std::make_unique_for_overwrite<char[]>(room);
			memcpy(grown.get(), s.data(), s.size());
			buf_ = std::move(grown);
			room_ = room;
		} else {
			/* s may be this very text */
			memmove(buf_.get(), s.data(), s.size());
		}
		buf_[s.size()] = '\0';
		len_ = s.size();
	}
	const char *c_str() const { return buf_.get(); }
	std::string_view view() const { return std::string_view(buf_.get(), len_); }

private:
	std::unique_ptr<char[]> buf_;
	size_t room_ = 0;
	size_t len_ = 0;
};

/*
 * One pair. Held by pointer, so it stays in place as pairs are added. Key
 * and value are either its own texts or views into a text the hash keeps
 * (a parsed section file), each ending in a '\0'.
 */
struct Entry {
	std::string_view key;
	const char *value = "";
	Text own_key;
	Text own_value;

	/* Throw on want of memory, leaving the entry as it was. */
	void Own(std::string_view k, std::string_view v)
	{
		own_key.Assign(k);
		own_value.Assign(v);
		key = own_key.view();
		value = own_value.c_str();
	}
	void OwnValue(std::string_view v)
	{
		own_value.Assign(v);
		value = own_value.c_str();
	}
};

/* A key's length and first byte: tells most keys of a section apart without a call. */
uint32_t Tag(const char *key, size_t len)
{
	uint32_t shortened = len < 0xFFFFFF ? static_cast<uint32_t>(len) : 0xFFFFFF;
	return shortened << 8 | static_cast<unsigned char>(key[0]);
}

} // namespace

/*
 * A hash is filled with a few pairs, read and emptied again, once per
 * section of a file: its pairs are kept in order and searched while few,
 * indexed once many. Emptying keeps the pairs' strings for the next
 * filling, so a refill allocates nothing. A section's pairs are not copied
 * at all: they point into the parsed file, which the hash keeps.
 */
struct MOKUC_SZHASH {
	std::vector<std::unique_ptr<Entry>> pairs;
	std::vector<uint32_t> tags; /* Tag() of each live key */
	size_t live = 0;            /* pairs[0, live) are in the hash; the rest wait for reuse */
	/*
	 * Where the next search starts: after the last key found, since readers
	 * ask for a section's keys mostly in the order of its lines. Atomic, so
	 * that readers in several threads stay well defined.
	 */
	std::atomic<size_t> next{0};
	using Index = std::unordered_map<std::string_view, size_t>;
	Index index; /* of the live keys, once many */
	std::vector<std::shared_ptr<const void>> kept; /* texts that pairs point into */
};

namespace {

constexpr const char kSource[] = "mokuc_szhash";
constexpr size_t kScan = 16;

/* The live pair of the len characters at key, or null. */
Entry *Find(MOKUC_SZHASH &h, const char *key, size_t len) noexcept
{
	if (h.live > kScan) {
		auto it = h.index.find(std::string_view(key, len));
		return it == h.index.end() ? nullptr : h.pairs[it->second].get();
	}
	const uint32_t tag = Tag(key, len);
	size_t from = h.next.load(std::memory_order_relaxed);
	if (from >= h.live)
		from = 0;
	for (size_t n = 0, i = from; n < h.live; n++, i = i + 1 == h.live ? 0 : i + 1) {
		if (h.tags[i] != tag)
			continue;
		Entry &e = *h.pairs[i];
		if (e.key == std::string_view(key, len)) {
			h.next.store(i + 1, std::memory_order_relaxed);
			return &e;
		}
	}
	return nullptr;
}

/*
 * The live pair of the C text key, or null: what Find gives, comparing the
 * texts as they go (every key ends in a '\0') rather than measuring first.
 */
Entry *FindText(MOKUC_SZHASH &h, const char *key) noexcept
{
	if (h.live > kScan)
		return Find(h, key, strlen(key));
	size_t from = h.next.load(std::memory_order_relaxed);
	if (from >= h.live)
		from = 0;
	for (size_t n = 0, i = from; n < h.live; n++, i = i + 1 == h.live ? 0 : i + 1) {
		Entry &e = *h.pairs[i];
		const char *a = e.key.data(), *b = key;
		while (*a == *b && *a) {
			a++;
			b++;
		}
		if (*a == *b) {
			h.next.store(i + 1, std::memory_order_relaxed);
			return &e;
		}
	}
	return nullptr;
}

/* Files whose texts one hash points into at most: past that its pairs are copied. */
constexpr size_t kKeptTexts = 4;

/*
 * Adds a key not in the hash, as a copy, or as the views themselves when
 * viewed (they then end in a '\0' and live as long as the hash keeps their
 * text). A failure (an exception) leaves the hash as it was.
 */
void Add(MOKUC_SZHASH &h, std::string_view key, std::string_view value, bool viewed)
{
	if (h.live == h.pairs.size())
		h.pairs.push_back(std::make_unique<Entry>());
	if (h.tags.size() < h.pairs.size())
		h.tags.resize(h.pairs.size());
	Entry &slot = *h.pairs[h.live];
	/* a failure below leaves the slot outside the live pairs */
	if (viewed) {
		slot.key = key;
		slot.value = value.data();
	} else {
		slot.Own(key, value);
	}
	if (h.live + 1 > kScan) {
		if (h.index.empty()) {
			/* built aside: a failure leaves no partial index */
			MOKUC_SZHASH::Index index;
			for (size_t i = 0; i < h.live; i++)
				index.emplace(h.pairs[i]->key, i);
			h.index.swap(index);
		}
		h.index.emplace(slot.key, h.live);
	}
	h.tags[h.live] = Tag(key.data(), key.size());
	h.live++;
}

void Set(MOKUC_SZHASH &h, std::string_view key, std::string_view value, bool viewed)
{
	Entry *e = Find(h, key.data(), key.size());
	if (!e)
		Add(h, key, value, viewed);
	else if (viewed)
		e->value = value.data();
	else
		e->OwnValue(value);
}

/* Whether pairs may point into text: the hash keeps it then. */
bool Keep(MOKUC_SZHASH &h, const std::shared_ptr<const void> &text)
{
	if (!text)
		return false;
	if (h.live == 0) {
		/* the texts of earlier fillings have no pair left */
		h.kept.clear();
	}
	for (const auto &k : h.kept)
		if (k == text)
			return true;
	if (h.kept.size() >= kKeptTexts)
		return false;
	h.kept.push_back(text);
	return true;
}

} // namespace

namespace qova::platform {

bool HashPutAll(MOKUC_SZHASH &hash, const char *text, const TextPair *pairs, size_t n,
		const std::shared_ptr<const void> &keep) noexcept
{
	return QOVA_SHIELD(false, [&] {
		/* an empty hash cannot hold any of the keys, which differ among themselves */
		const bool fresh = hash.live == 0;
		const bool viewed = Keep(hash, keep);
		if (fresh && viewed && n <= kScan) {
			/* a reader's usual filling: a few views, no index */
			while (hash.pairs.size() < n)
				hash.pairs.push_back(std::make_unique<Entry>());
			if (hash.tags.size() < hash.pairs.size())
				hash.tags.resize(hash.pairs.size());
			for (size_t i = 0; i < n; i++) {
				const TextPair &p = pairs[i];
				Entry &e = *hash.pairs[i];
				e.key = std::string_view(text + p.key, p.key_len);
				e.value = text + p.value;
				hash.tags[i] = Tag(e.key.data(), p.key_len);
			}
			hash.live = n;
			return true;
		}
		for (size_t i = 0; i < n; i++) {
			const TextPair &p = pairs[i];
			const std::string_view key(text + p.key, p.key_len);
			const std::string_view value(text + p.value, p.value_len);
			if (fresh)
				Add(hash, key, value, viewed);
			else
				Set(hash, key, value, viewed);
		}
		return true;
	});
}

} // namespace qova::platform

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
	hash->next.store(0, std::memory_order_relaxed);
	if (!hash->index.empty())
		hash->index.clear();
}

const char *MOKUCSzHashGetValue(PMOKUC_SZHASH hash, const char *key)
{
	if (!hash || !key)
		return nullptr;
	/* a search allocates nothing and cannot throw */
	Entry *e = FindText(*hash, key);
	return e ? e->value : nullptr;
}

int MOKUCSzHashSetValue(PMOKUC_SZHASH *hash, const char *key, const char *value)
{
	if (!hash || !*hash || !key || !value) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	return QOVA_SHIELD(-1, [&] {
		Set(**hash, key, value, false);
		return 0;
	});
}

void MOKUCSzHashFree(PMOKUC_SZHASH hash)
{
	delete hash;
}

}
