/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The test binary defines syslog, vsyslog and __syslog_chk, so every message
 * the library logs lands here instead of the system log.
 */
#ifndef QOVA_TEST_SYSLOG_CAPTURE_H
#define QOVA_TEST_SYSLOG_CAPTURE_H

#include <string>
#include <vector>

namespace qova::test {

struct LogEntry {
	int priority;
	std::string source;  /* text before ":<line> " */
	int line;            /* -1 when the message had no "<source>:<line> " */
	std::string text;    /* the message after the prefix */
	std::string raw;
};

void ClearLog();
std::vector<LogEntry> Logged();
/* "source: text" of each entry, line numbers left out. */
std::vector<std::string> LoggedLines();
/* True when some entry has exactly this source and text. */
bool WasLogged(const std::string &source, const std::string &text);

} // namespace qova::test

#endif
