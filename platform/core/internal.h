/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Helpers shared by the core stand-in's sources: error codes, the error
 * record macro and the barrier that keeps C++ exceptions inside the library.
 */
#ifndef QOVA_PLATFORM_CORE_INTERNAL_H
#define QOVA_PLATFORM_CORE_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string_view>

#include "standin.h"
#include "standin_support.h"

namespace qova::platform {

using qova::standin::kErrNoMemory;
using qova::standin::kErrOpen;
using qova::standin::kErrParam;
using qova::standin::kErrWrite;

/* Runs body; an exception becomes the failure value (memory: 0x0200). */
template <typename R, typename F>
R Shield(const char *source, int line, R failure, F &&body) noexcept
{
	try {
		return body();
	} catch (const std::bad_alloc &) {
		MOKUCErrSetEx(kErrNoMemory, source, line);
	} catch (...) {
		MOKUCErrSetEx(kErrParam, source, line);
	}
	return failure;
}

struct FileCloser {
	void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

/*
 * Calls line() for each line read from fd without its "\n" or "\r\n"; a
 * last line without a line end counts. False on a read error (errno set).
 */
bool ForEachLine(int fd, const std::function<void(std::string_view)> &line);

/* Leading spaces and tabs removed. */
inline std::string_view SkipBlanks(std::string_view text)
{
	size_t i = 0;
	while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
		i++;
	return text.substr(i);
}

/* A key and its value as places in one text, each ending in a '\0' there. */
struct TextPair {
	uint32_t key;
	uint32_t key_len;
	uint32_t value;
	uint32_t value_len;
};

/*
 * Sets the n pairs of text, whose keys differ among themselves, as that
 * many MOKUCSzHashSetValue calls would; on an empty hash without looking
 * for the keys first. The hash keeps text (owned by keep) and points into
 * it rather than copying, while it keeps few such texts. False on a
 * failure (recorded), some pairs maybe set.
 */
bool HashPutAll(MOKUC_SZHASH &hash, const char *text, const TextPair *pairs, size_t n,
		const std::shared_ptr<const void> &keep) noexcept;

} // namespace qova::platform

/* Records code with this file's source name (kSource) and the current line. */
#define QOVA_PERR(code) MOKUCErrSetEx((code), kSource, __LINE__)
#define QOVA_SHIELD(failure, body) \
	::qova::platform::Shield(kSource, __LINE__, (failure), (body))

#endif
