/* Pieces the stand-in libraries share: owners of platform lists and hashes, yes/no settings. */
#ifndef QOVA_STANDIN_SUPPORT_H
#define QOVA_STANDIN_SUPPORT_H

#include <strings.h>

#include "standin.h"

namespace qova::standin {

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
