/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <syslog.h>

namespace qova::test {
namespace {

std::mutex mu;
// Built on first use, so a message logged during static initialisation finds a live list.
std::vector<LogEntry> &Entries()
{
	static std::vector<LogEntry> entries;
	return entries;
}

void RecordOrThrow(int priority, const char *fmt, va_list ap)
{
	char *text = nullptr;
	/* glibc's printf expands %m, as syslog does */
	if (vasprintf(&text, fmt, ap) < 0)
		return;
	// Frees the buffer even if building the entry throws.
	std::unique_ptr<char, decltype(&free)> owned(text, free);
	// The mask drops the facility bits and keeps the severity.
	LogEntry e{priority & LOG_PRIMASK, "", -1, "", text};
	owned.reset();
	size_t colon = e.raw.find(':');
	size_t space = e.raw.find(' ');
	if (colon != std::string::npos && space != std::string::npos && colon < space) {
		char *end = nullptr;
		long line = strtol(e.raw.c_str() + colon + 1, &end, 10);
		if (end == e.raw.c_str() + space && space > colon + 1) {
			e.source = e.raw.substr(0, colon);
			e.line = static_cast<int>(line);
			e.text = e.raw.substr(space + 1);
		}
	}
	if (e.line < 0)
		e.text = e.raw;
	std::lock_guard<std::mutex> lock(mu);
	Entries().push_back(std::move(e));
}

/* syslog never throws: a message that cannot be kept in memory is lost */
void Record(int priority, const char *fmt, va_list ap) noexcept
{
	try {
		RecordOrThrow(priority, fmt, ap);
	} catch (...) {
	}
}

} // namespace

void ClearLog()
{
	std::lock_guard<std::mutex> lock(mu);
	Entries().clear();
}

std::vector<LogEntry> Logged()
{
	std::lock_guard<std::mutex> lock(mu);
	return Entries();
}

std::vector<std::string> LoggedLines()
{
	std::vector<std::string> out;
	for (const LogEntry &e : Logged())
		out.push_back(e.line < 0 ? e.text : e.source + ": " + e.text);
	return out;
}

bool WasLogged(const std::string &source, const std::string &text)
{
	for (const LogEntry &e : Logged())
		if (e.source == source && e.text == text)
			return true;
	return false;
}

} // namespace qova::test

extern "C" {

void syslog(int priority, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	qova::test::Record(priority, fmt, ap);
	va_end(ap);
}

void vsyslog(int priority, const char *fmt, va_list ap)
{
	qova::test::Record(priority, fmt, ap);
}

// Fortified glibc builds call this in place of syslog; the unnamed argument is the fortify flag.
void __syslog_chk(int priority, int, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	qova::test::Record(priority, fmt, ap);
	va_end(ap);
}

void __vsyslog_chk(int priority, int, const char *fmt, va_list ap)
{
	qova::test::Record(priority, fmt, ap);
}

}
