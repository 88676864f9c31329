/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/paths.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "root.h"

namespace qova {

bool ValidAdapterName(const char *name)
{
	if (!name || !*name || strchr(name, '/'))
		return false;
	return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool ComposePath(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	// n excludes the terminating NUL, so n == size is already a cut: 4096 bytes hold 4095
	// characters.
	return n >= 0 && static_cast<size_t>(n) < size;
}

bool SystemPath(char *buf, size_t size, const char *abs)
{
	return RootPath(abs, buf, size);
}

} // namespace qova
