/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The shared library exports exactly the names of its version script. */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "support/shell.h"

namespace {

using qova::test::Shell;

// Takes lines holding a single QOVAFw name and a semicolon; braces, labels and wildcards fall
// through. A map that cannot be opened gives an empty set.
std::set<std::string> MapNames()
{
	std::ifstream in(QOVATC_MAP);
	std::set<std::string> names;
	std::string line;
	std::regex name(R"(^\s*(QOVAFw\w+);\s*$)");
	std::smatch m;
	while (std::getline(in, line))
		if (std::regex_match(line, m, name))
			names.insert(m[1]);
	return names;
}

} // namespace

TEST(Abi, ExportsExactlyTheVersionScript)
{
	std::set<std::string> map = MapNames();
	// Without a fixed count, two empty sets would compare equal and pass.
	EXPECT_EQ(map.size(), 19u);

	std::string out = Shell(std::string("nm -D --defined-only ") + QOVATC_LIBRARY);
	std::set<std::string> exported;
	// Groups are the type letter, the name and an optional @ or @@ version suffix, which is left
	// out of the comparison.
	std::regex sym(R"(^[0-9a-f]+ ([A-Za-z]) (\S+?)(@@?\S+)?$)");
	std::smatch m;
	size_t pos = 0;
	while (pos < out.size()) {
		size_t nl = out.find('\n', pos);
		std::string line = out.substr(pos, nl == std::string::npos ? nl : nl - pos);
		// A last line without a newline ends the loop too.
		pos = nl == std::string::npos ? out.size() : nl + 1;
		if (!std::regex_match(line, m, sym))
			continue;
		/* the version node itself shows up as an absolute symbol */
		if (m[1] == "A")
			continue;
		exported.insert(m[2]);
	}
	EXPECT_EQ(exported, map);
}

TEST(Abi, SonameIsVersion6)
{
	std::string out = Shell(std::string("objdump -p ") + QOVATC_LIBRARY);
	EXPECT_NE(out.find("SONAME               libqovatc.so.6"), std::string::npos) << out;
}
