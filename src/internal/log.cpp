/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace qova {

namespace {

std::atomic<LogSink> g_sink{nullptr};

} // namespace

void LogSinkSet(LogSink sink) noexcept
{
	g_sink.store(sink);
}

void LogMessage(int priority, const char *fmt, ...) noexcept
{
	int saved = errno;
	va_list ap;
	va_start(ap, fmt);
	LogSink sink = g_sink.load();
	if (!sink) {
		vsyslog(priority, fmt, ap);
		va_end(ap);
		errno = saved;
		return;
	}
	/* glibc's printf expands %m from errno, as syslog does */
	va_list again;
	va_copy(again, ap);
	char small[1024];
	int n = vsnprintf(small, sizeof small, fmt, ap);
	if (n >= 0 && static_cast<size_t>(n) >= sizeof small) {
		if (char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1))) {
			errno = saved;
			vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
			sink(priority, big);
			free(big);
		} else {
			sink(priority, small); /* cut rather than lost */
		}
	} else if (n >= 0) {
		sink(priority, small);
	}
	va_end(again);
	va_end(ap);
	errno = saved;
}

} // namespace qova
