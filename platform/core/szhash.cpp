/* String hashes: owned keys and values; a value text lives until its key is set again. */
#include <string>
#include <unordered_map>

#include "core/internal.h"

using namespace qova::platform;

struct MOKUC_SZHASH {
	std::unordered_map<std::string, std::string> map;
};

namespace {
constexpr const char kSource[] = "mokuc_szhash";
}

extern "C" {

PMOKUC_SZHASH MOKUCSzHashAlloc(int size)
{
	if (size < 0) {
		QOVA_PERR(kErrParam);
		return nullptr;
	}
	return QOVA_SHIELD(static_cast<PMOKUC_SZHASH>(nullptr), [&] {
		auto *hash = new MOKUC_SZHASH;
		/* the size is only a hint; a huge one must not fail the call */
		try {
			hash->map.reserve(static_cast<size_t>(size < 4096 ? size : 4096));
		} catch (...) {
		}
		return hash;
	});
}

void MOKUCHashRemoveAll(PMOKUC_SZHASH hash)
{
	/*
	 * clear() also zeroes every bucket, and a hash sized for 1024 keys that
	 * is emptied before each section of a file would pay that per section;
	 * erasing the pairs costs only what the hash holds.
	 */
	if (hash)
		hash->map.erase(hash->map.begin(), hash->map.end());
}

const char *MOKUCSzHashGetValue(PMOKUC_SZHASH hash, const char *key)
{
	if (!hash || !key)
		return nullptr;
	return QOVA_SHIELD(static_cast<const char *>(nullptr), [&]() -> const char * {
		auto it = hash->map.find(key);
		return it == hash->map.end() ? nullptr : it->second.c_str();
	});
}

int MOKUCSzHashSetValue(PMOKUC_SZHASH *hash, const char *key, const char *value)
{
	if (!hash || !*hash || !key || !value) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	return QOVA_SHIELD(-1, [&] {
		(*hash)->map[key] = value;
		return 0;
	});
}

void MOKUCSzHashFree(PMOKUC_SZHASH hash)
{
	delete hash;
}

}
