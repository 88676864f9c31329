/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "internal/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/raii.h"

namespace qova {

bool TextWithNul(const char *path, std::string *text)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0)
		return false;
	Fd owner(fd);
	struct stat st{};
	if (fstat(fd, &st) != 0)
		return false;
	if (!S_ISREG(st.st_mode)) {
		errno = EINVAL;
		return false;
	}
	text->clear();
	bool nul = false;
	char chunk[65536];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		if (!nul && memchr(chunk, '\0', static_cast<size_t>(n))) {
			/* from the start: the sections before it are counted too */
			nul = true;
			if (lseek(fd, 0, SEEK_SET) != 0)
				return false;
			text->reserve(static_cast<size_t>(st.st_size));
			continue;
		}
		if (nul)
			text->append(chunk, static_cast<size_t>(n));
	}
	return true;
}

} // namespace qova
