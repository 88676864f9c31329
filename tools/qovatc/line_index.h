/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The lines of a rule file's section headers and of the keys under each, to
 * point a person at a line. It locates, it decides nothing: what a section
 * holds is what the platform's section reader gives.
 */
#ifndef QOVATC_LINE_INDEX_H
#define QOVATC_LINE_INDEX_H

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cli {

class LineIndex {
public:
	/* The keys whose lines are kept: those of a rule section. */
	static constexpr std::array<std::string_view, 7> kKeys = {
		"ports", "enabled", "protocol", "minrate", "maxrate", "source", "ip_direction"};

	/* Indexes text, which must outlive the index. One pass, no copy of it. */
	explicit LineIndex(std::string_view text);

	/*
	 * The header of the section that the reader lists at index `at` (from
	 * 0) under `name`, the nth (from 0) of that name: found by its place,
	 * and by name when the places do not agree (a header line the reader
	 * sees otherwise). -1 when there is none.
	 */
	long Find(size_t at, std::string_view name, int nth) const;
	/* Its line (1-based), or 0 for -1. */
	int Header(long header) const;
	/*
	 * The line of key under it: the last one, whose value the reader takes;
	 * the header's line when the section has no such key or key is not one
	 * of kKeys; 0 for -1.
	 */
	int Key(long header, std::string_view key) const;
	size_t Headers() const { return headers_.size(); }

private:
	struct Entry {
		std::string_view name;
		int line;
		std::array<int, kKeys.size()> keys{}; /* 0: absent */
	};
	std::vector<Entry> headers_;
	/* name -> its headers in order; built at the first search by name */
	mutable std::unordered_map<std::string_view, std::vector<size_t>> byName_;
	mutable bool named_ = false;
};

} // namespace cli

#endif
