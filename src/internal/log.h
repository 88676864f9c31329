/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Logging and error recording. Each source file names itself once with
 * QOVA_SOURCE("firewall_tc_rule_open"); the macros then prefix every message
 * with "<source>:<line> " and keep errno intact across the call, so a
 * following "%m" or errno test still sees the failure's own error.
 */
#ifndef QOVA_INTERNAL_LOG_H
#define QOVA_INTERNAL_LOG_H

#include <cerrno>
#include <syslog.h>

#include "internal/api.h" /* QOVATC_ERR_RULE_READ, with the exports' visibility */

#define QOVA_SOURCE(name) static constexpr const char kQovaSource[] = name

namespace qova {

/*
 * Where the library's messages go. The shared library gives them to syslog
 * always; a program built from the library's objects (the tool) may take
 * them instead, to show them with its own report. Not exported.
 */
using LogSink = void (*)(int priority, const char *message) noexcept;
void LogSinkSet(LogSink sink) noexcept;

/* One message, formatted as syslog does (%m included); errno is kept. */
void LogMessage(int priority, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

} // namespace qova

/* "%s:%d <fmt>" at LOG_ERR. */
#define QLOG(fmt, ...)                                                        \
	::qova::LogMessage(LOG_ERR, "%s:%d " fmt, kQovaSource,                \
			   __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/*
 * For messages whose format ends in "[0x%04X %s:%d]": appends the platform's
 * last error as it stands now, i.e. before this failure records its own.
 */
#define QLOG_LASTERR(fmt, ...)                                                \
	QLOG(fmt __VA_OPT__(, ) __VA_ARGS__, MOKUCErrGet(),                   \
	     MOKUCErrorGetFile(), MOKUCErrorGetLine())

/* Records code as the platform's last error, at this source and line. */
#define QERR(code) MOKUCErrSetEx((code), kQovaSource, __LINE__)

namespace qova {
/* The platform's codes, and the library's own for a failed rule file read. */
enum ErrCode : int {
	kErrNoMemory = MOKUC_ERR_NO_MEMORY,
	kErrOpen = MOKUC_ERR_OPEN,
	kErrWrite = MOKUC_ERR_WRITE,
	kErrBadParam = MOKUC_ERR_PARAM,
	kErrRuleRead = QOVATC_ERR_RULE_READ,
};
} // namespace qova

#endif
