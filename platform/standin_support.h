/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Pieces the stand-in libraries share: owners of platform lists and hashes, yes/no settings. */
#ifndef QOVA_STANDIN_SUPPORT_H
#define QOVA_STANDIN_SUPPORT_H

#include <strings.h>

#include "standin.h"

namespace qova::standin {

/* The error state's codes (qovacore.h) under the stand-ins' short names. */
inline constexpr int kErrNoMemory = MOKUC_ERR_NO_MEMORY;
inline constexpr int kErrOpen = MOKUC_ERR_OPEN;
inline constexpr int kErrWrite = MOKUC_ERR_WRITE;
inline constexpr int kErrParam = MOKUC_ERR_PARAM;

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
