/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Fixed system paths (/etc/tc, the control script, the key files, the
 * platform's configuration) are resolved under $QOVATC_ROOT when it is set
 * and not empty, so a whole system can live inside one directory. Paths that
 * callers pass are never resolved.
 */
#ifndef QOVA_COMMON_ROOT_H
#define QOVA_COMMON_ROOT_H

#include <cstddef>
#include <string>

namespace qova {

/* abs must begin with "/". The root itself, or "" for the real root. */
std::string RootDir();
std::string RootPath(const char *abs);
/* Into a fixed buffer: false (buffer untouched) when it does not fit. */
bool RootPath(const char *abs, char *out, size_t size);

} // namespace qova

#endif
