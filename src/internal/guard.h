/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * No exception crosses the C ABI. Every exported function runs its whole
 * body, argument checks and path building included, as
 *
 *	return QOVA_GUARD(-1, [&] { ... });
 *
 * A throw becomes the function's documented failure value, logged like any
 * other failure with this source and the guard's line ("out of memory" for
 * a refused allocation, which also records 0x0200). errno is kept.
 */
#ifndef QOVA_INTERNAL_GUARD_H
#define QOVA_INTERNAL_GUARD_H

#include <cerrno>
#include <new>
#include <syslog.h>

#include "internal/log.h"

namespace qova {

/* The catch side of a guard: logs (and records) what was thrown. */
inline void GuardCaught(const char *source, int line, bool noMemory) noexcept
{
	int saved = errno;
	if (noMemory) {
		LogMessage(LOG_ERR, "%s:%d out of memory", source, line);
		MOKUCErrSetEx(kErrNoMemory, source, line);
	} else {
		LogMessage(LOG_ERR, "%s:%d internal error", source, line);
	}
	errno = saved;
}

template <class R, class F>
R Guard(const char *source, int line, R failure, F &&body) noexcept
{
	try {
		return body();
	} catch (const std::bad_alloc &) {
		GuardCaught(source, line, true);
	} catch (...) {
		GuardCaught(source, line, false);
	}
	return failure;
}

/* For the exports that return nothing. */
template <class F> void GuardVoid(const char *source, int line, F &&body) noexcept
{
	try {
		body();
	} catch (const std::bad_alloc &) {
		GuardCaught(source, line, true);
	} catch (...) {
		GuardCaught(source, line, false);
	}
}

} // namespace qova

#define QOVA_GUARD(failure, ...)                                              \
	::qova::Guard(kQovaSource, __LINE__, (failure), __VA_ARGS__)
#define QOVA_GUARD_VOID(...) ::qova::GuardVoid(kQovaSource, __LINE__, __VA_ARGS__)

#endif
