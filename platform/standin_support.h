/* Pieces the stand-in libraries share: owners of platform lists and hashes, yes/no settings. */
#ifndef QOVA_STANDIN_SUPPORT_H
#define QOVA_STANDIN_SUPPORT_H

#include <strings.h>

#include "standin.h"

namespace qova::standin {

/* Error codes the stand-ins record in the platform's error state. */
inline constexpr int kErrNoMemory = 0x0200;
inline constexpr int kErrOpen = 0x0900;
inline constexpr int kErrWrite = 0x0B00;
inline constexpr int kErrParam = 0x0D00;

struct ListOwner {
	PMOKUC_SZLIST list;
	~ListOwner() { MOKUCSzListFree(list); }
};
struct HashOwner {
	PMOKUC_SZHASH hash;
	~HashOwner() { MOKUCSzHashFree(hash); }
};

/* "yes" or "no" in any case; fallback for anything else or a missing value. */
inline bool YesNo(const char *value, bool fallback)
{
	if (!value)
		return fallback;
	if (strcasecmp(value, "yes") == 0)
		return true;
	if (strcasecmp(value, "no") == 0)
		return false;
	return fallback;
}

} // namespace qova::standin

#endif
