// SPDX-License-Identifier: LGPL-2.1-or-later
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/adapter_section.h"
#include "internal/log.h"
#include "internal/raii.h"

QOVA_SOURCE("firewall_tc_rule_open");

namespace qova {
namespace {

/* A header as the section reader takes one: blanks, '[', a ']' on the line. */
bool HeaderName(const char *line, size_t len, std::string *name)
{
	size_t p = 0;
	while (p < len && (line[p] == ' ' || line[p] == '\t'))
		p++;
	if (p >= len || line[p] != '[')
		return false;
	const char *close = static_cast<const char *>(memchr(line + p, ']', len - p));
	if (!close)
		return false;
	name->assign(line + p + 1, static_cast<size_t>(close - line - p - 1));
	return true;
}

} // namespace

bool AdapterSectionsRead(const char *path, std::string *text)
{
	text->clear();
	/* never blocked by a fifo: what is no file holds no section, the rename onto it fails */
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return errno == ENOENT;
	struct stat st{};
	int statted = fstat(fd, &st);
	if (statted != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return statted == 0;
	}
	FilePtr in(fdopen(fd, "r"));
	if (!in) {
		close(fd);
		return false;
	}
	char *raw = nullptr;
	size_t cap = 0;
	ssize_t n;
	bool keep = false;
	std::string name;
	while ((n = getline(&raw, &cap, in.get())) >= 0) {
		size_t len = static_cast<size_t>(n);
		if (HeaderName(raw, len, &name))
			keep = name.compare(0, 7, "ADAPTER") == 0;
		if (!keep)
			continue;
		text->append(raw, len);
		if (len == 0 || raw[len - 1] != '\n')
			text->push_back('\n');
	}
	CharPtr line(raw);
	return !ferror(in.get());
}

bool AdapterSectionsCopy(const char *path, FILE *out)
{
	std::string text;
	if (!AdapterSectionsRead(path, &text)) {
		QLOG("Failed to read %s, errno=%m", path);
		return false;
	}
	if (!text.empty() && fwrite(text.data(), 1, text.size(), out) != text.size()) {
		QLOG("Failed to write the [ADAPTER] section of %s, errno=%m", path);
		return false;
	}
	return true;
}

bool AdapterSectionsReplace(FILE *fp, const std::string &text)
{
	if (fflush(fp) != 0 || ftruncate(fileno(fp), 0) != 0 || fseek(fp, 0, SEEK_SET) != 0)
		return false;
	return text.empty() || fwrite(text.data(), 1, text.size(), fp) == text.size();
}

} // namespace qova
