/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Existence test and temporary files. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"

using namespace qova::platform;

namespace {
constexpr const char kSource[] = "mokuc_file";
}

extern "C" {

/* Follows symbolic links: a dangling link is no file. Never records an error. */
int MOKUCFileExist(const char *path)
{
	if (!path || !*path)
		return 0;
	struct stat st{};
	return stat(path, &st) == 0 ? 1 : 0;
}

/* Created with mode 0600 (mkstemp); the descriptor is close-on-exec. */
FILE *MOKUCFileTempFileOpen(char *tmpl)
{
	if (!tmpl) {
		QOVA_PERR(kErrParam);
		errno = EINVAL;
		return nullptr;
	}
	size_t len = strlen(tmpl);
	if (len < 6 || strcmp(tmpl + len - 6, "XXXXXX") != 0) {
		QOVA_PERR(kErrParam);
		errno = EINVAL;
		return nullptr;
	}
	int fd = mkostemp(tmpl, O_CLOEXEC);
	if (fd < 0) {
		int saved = errno;
		QOVA_PERR(kErrOpen);
		errno = saved;
		return nullptr;
	}
	FILE *out = fdopen(fd, "w");
	if (!out) {
		int saved = errno;
		unlink(tmpl);
		close(fd);
		QOVA_PERR(kErrNoMemory);
		errno = saved;
		return nullptr;
	}
	return out;
}

}
