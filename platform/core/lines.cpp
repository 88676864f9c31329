/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Line reading shared by the key/value readers. */
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "core/internal.h"

namespace qova::platform {

bool ForEachLine(int fd, const std::function<void(std::string_view)> &line)
{
	/* the files are small: read whole, without a stream's buffers */
	std::string text;
	char chunk[4096];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		try {
			text.append(chunk, static_cast<size_t>(n));
		} catch (const std::bad_alloc &) {
			errno = ENOMEM;
			return false;
		}
	}
	for (std::string_view rest(text); !rest.empty();) {
		size_t nl = rest.find('\n');
		std::string_view one = rest.substr(0, nl);
		if (nl == std::string_view::npos) {
			rest = std::string_view();
		} else {
			if (!one.empty() && one.back() == '\r')
				one.remove_suffix(1);
			rest.remove_prefix(nl + 1);
		}
		line(one);
	}
	return true;
}

} // namespace qova::platform
