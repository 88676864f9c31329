/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Key/value files: key="value" or key=value lines, '#' comments. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "root.h"
#include "core/internal.h"

using namespace qova::platform;

namespace {

constexpr const char kSource[] = "mokuc_keyvalue";

enum class Lookup { Found, Absent, Error };

/*
 * The value of the last line that sets key (later lines override earlier
 * ones). Predicates pass record=false: their "no" is not a platform error.
 */
Lookup Find(const char *file, const char *key, std::string *value, bool record)
{
	/* non-blocking, and only a regular file: a FIFO would be waited on for ever */
	int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		if (record)
			QOVA_PERR(kErrOpen);
		return Lookup::Error;
	}
	std::unique_ptr<int, void (*)(int *)> owner(&fd, [](int *f) { close(*f); });
	struct stat st{};
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		if (record)
			QOVA_PERR(kErrOpen);
		errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		return Lookup::Error;
	}
	const std::string_view want(key);
	bool found = false;
	bool ok = ForEachLine(fd, [&](std::string_view raw) {
		std::string_view line = SkipBlanks(raw);
		if (line.empty() || line[0] == '#')
			return;
		size_t eq = line.find('=');
		if (eq == std::string_view::npos || line.substr(0, eq) != want)
			return;
		std::string_view v = line.substr(eq + 1);
		if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
			v = v.substr(1, v.size() - 2);
		value->assign(v);
		found = true;
	});
	if (!ok) {
		if (record)
			QOVA_PERR(kErrOpen);
		return Lookup::Error;
	}
	return found ? Lookup::Found : Lookup::Absent;
}

} // namespace

extern "C" {

/* flags: no flag is defined; the value is ignored. */
int MOKUCFileGetKeyValue(const char *file, const char *key, char *buf, int size, int flags)
{
	(void)flags;
	if (!file || !key || !*key || !buf || size <= 0) {
		QOVA_PERR(kErrParam);
		return -1;
	}
	buf[0] = '\0';
	return QOVA_SHIELD(-1, [&] {
		std::string value;
		switch (Find(file, key, &value, true)) {
		case Lookup::Error:
			return -1;
		case Lookup::Absent:
			return 0;
		case Lookup::Found:
			break;
		}
		/* a value that does not fit is refused, never cut */
		if (value.size() >= static_cast<size_t>(size)) {
			QOVA_PERR(kErrParam);
			return -1;
		}
		memcpy(buf, value.c_str(), value.size() + 1);
		return static_cast<int>(value.size()) + 1;
	});
}

int MOKUCFileCheckKeyValue(const char *file, const char *key, const char *value, int flags)
{
	(void)flags;
	if (!file || !key || !*key || !value)
		return 0;
	return QOVA_SHIELD(0, [&] {
		std::string found;
		return Find(file, key, &found, false) == Lookup::Found && found == value ? 1 : 0;
	});
}

int MOKUCSupportGet(const char *key)
{
	if (!key || !*key)
		return 0;
	return QOVA_SHIELD(0, [&] {
		std::string path = qova::RootPath("/etc.defaults/qovainfo.conf");
		std::string found;
		return Find(path.c_str(), key, &found, false) == Lookup::Found && found == "yes" ? 1 : 0;
	});
}

}
