/* Line reading shared by the section and key/value readers. */
#include <cerrno>
#include <cstdlib>

#include "core/internal.h"

namespace qova::platform {

bool ForEachLine(FILE *in, const std::function<void(std::string_view)> &line)
{
	char *buf = nullptr;
	size_t cap = 0;
	std::unique_ptr<char *, void (*)(char **)> owner(&buf, [](char **b) { free(*b); });
	errno = 0;
	for (;;) {
		ssize_t n = getline(&buf, &cap, in);
		if (n < 0)
			break;
		std::string_view text(buf, static_cast<size_t>(n));
		if (!text.empty() && text.back() == '\n') {
			text.remove_suffix(1);
			if (!text.empty() && text.back() == '\r')
				text.remove_suffix(1);
		}
		line(text);
	}
	/* getline's ENOMEM leaves neither flag set */
	if (ferror(in) || !feof(in)) {
		if (!errno)
			errno = EIO;
		return false;
	}
	return true;
}

} // namespace qova::platform
