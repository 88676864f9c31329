/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Path composition in the library's fixed 4096-byte buffers. */
#ifndef QOVA_INTERNAL_PATHS_H
#define QOVA_INTERNAL_PATHS_H

#include <cstddef>

namespace qova {

constexpr size_t kPathMax = 4096;

/*
 * An adapter name becomes a file name: empty, ".", ".." and names holding
 * "/" would name a file outside the rule directory, so they are refused.
 */
bool ValidAdapterName(const char *name);

/*
 * snprintf into buf, refusing (false) instead of cutting: a truncated
 * derived name can name another file.
 */
bool ComposePath(char *buf, size_t size, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

/* A path under $QOVATC_ROOT (see common/root.h); false when too long. */
bool SystemPath(char *buf, size_t size, const char *abs);

} // namespace qova

#endif
