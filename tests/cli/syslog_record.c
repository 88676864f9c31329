/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Preloaded into the tool by its tests: every message it gives to the
 * system log is appended to the file $QOVATC_TEST_SYSLOG instead, one line
 * each, so a test can tell what a run would have logged.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

/* the build hides symbols by default; these must replace the C library's */
#define EXPORT __attribute__((visibility("default")))

EXPORT void vsyslog(int priority, const char *fmt, va_list ap)
{
	const char *path = getenv("QOVATC_TEST_SYSLOG");
	FILE *f = path ? fopen(path, "a") : NULL;
	(void)priority;
	if (!f)
		return;
	vfprintf(f, fmt, ap);
	fputc('\n', f);
	fclose(f);
}

EXPORT void syslog(int priority, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsyslog(priority, fmt, ap);
	va_end(ap);
}

EXPORT void __syslog_chk(int priority, int flag, const char *fmt, ...)
{
	va_list ap;
	(void)flag;
	va_start(ap, fmt);
	vsyslog(priority, fmt, ap);
	va_end(ap);
}

EXPORT void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap)
{
	(void)flag;
	vsyslog(priority, fmt, ap);
}

/* the messages never reach a terminal either: LOG_PERROR is the program's own copy */
EXPORT void openlog(const char *ident, int option, int facility)
{
	(void)ident;
	(void)option;
	(void)facility;
}
