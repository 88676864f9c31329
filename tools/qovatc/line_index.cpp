/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "line_index.h"

#include <cstring>

namespace cli {

LineIndex::LineIndex(std::string_view text)
{
	/* a rule section is about eight lines of some 20 bytes */
	headers_.reserve(text.size() / 160 + 1);
	const char *p = text.data();
	const char *const end = p + text.size();
	for (int n = 1; p < end; n++) {
		const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
		const char *stop = nl ? nl : end;
		const char *next = nl ? nl + 1 : end;
		/* as the section reader: a "\r" before the line end is no part of the line */
		if (nl && stop > p && stop[-1] == '\r')
			stop--;
		while (p < stop && (*p == ' ' || *p == '\t'))
			p++;
		const size_t len = static_cast<size_t>(stop - p);
		if (len == 0 || *p == '#' || *p == ';') {
			p = next;
			continue;
		}
		if (*p == '[') {
			if (const char *close = static_cast<const char *>(memchr(p, ']', len)))
				headers_.push_back(Entry{std::string_view(p + 1, static_cast<size_t>(close - p - 1)), n});
			p = next;
			continue;
		}
		const char *eq = static_cast<const char *>(memchr(p, '=', len));
		if (eq && eq > p && !headers_.empty()) {
			std::string_view key(p, static_cast<size_t>(eq - p));
			for (size_t k = 0; k < kKeys.size(); k++)
				if (key == kKeys[k]) {
					headers_.back().keys[k] = n;
					break;
				}
		}
		p = next;
	}
}

long LineIndex::Find(size_t at, std::string_view name, int nth) const
{
	if (at < headers_.size() && headers_[at].name == name)
		return static_cast<long>(at);
	if (!named_) {
		for (size_t i = 0; i < headers_.size(); i++)
			byName_[headers_[i].name].push_back(i);
		named_ = true;
	}
	auto it = byName_.find(name);
	if (it == byName_.end() || nth < 0 || static_cast<size_t>(nth) >= it->second.size())
		return -1;
	return static_cast<long>(it->second[static_cast<size_t>(nth)]);
}

int LineIndex::Header(long header) const
{
	return header < 0 ? 0 : headers_[static_cast<size_t>(header)].line;
}

int LineIndex::Key(long header, std::string_view key) const
{
	if (header < 0)
		return 0;
	const Entry &e = headers_[static_cast<size_t>(header)];
	for (size_t k = 0; k < kKeys.size(); k++)
		if (key == kKeys[k])
			return e.keys[k] ? e.keys[k] : e.line;
	return e.line;
}

} // namespace cli
