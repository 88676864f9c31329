/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The map stays true: every source file is in its build list, includes come
 * from the include roots, and src/README.md names the file of each export.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/fs.h"

namespace {

namespace fs = std::filesystem;
using qova::test::ReadFile;

const fs::path kTop = QOVATC_SOURCE_DIR;

/* Source files under dir, relative to it. */
std::set<std::string> Sources(const fs::path &dir)
{
	std::set<std::string> out;
	for (const auto &e : fs::recursive_directory_iterator(dir))
		if (e.is_regular_file() && e.path().extension() == ".cpp")
			out.insert(fs::relative(e.path(), dir).string());
	return out;
}

/* Every word of a CMake file that names a .cpp file. */
std::set<std::string> Listed(const fs::path &cmake)
{
	std::set<std::string> out;
	std::istringstream in(ReadFile(cmake));
	std::string word;
	while (in >> word) {
		while (!word.empty() && (word.back() == ')' || word.back() == '('))
			word.pop_back();
		if (word.size() > 4 && word.compare(word.size() - 4, 4, ".cpp") == 0)
			out.insert(word);
	}
	return out;
}

TEST(Layout, EverySourceFileIsInItsBuildList)
{
	for (const char *dir : {"src", "platform", "tools/qovatc"}) {
		SCOPED_TRACE(dir);
		EXPECT_EQ(Listed(kTop / dir / "CMakeLists.txt"), Sources(kTop / dir));
	}
}

TEST(Layout, IncludesComeFromTheIncludeRoots)
{
	const std::regex parent(R"(^\s*#\s*include\s*"\.\./)");
	for (const char *dir : {"src", "platform", "common", "tools"}) {
		for (const auto &e : fs::recursive_directory_iterator(kTop / dir)) {
			if (!e.is_regular_file())
				continue;
			std::ifstream in(e.path());
			std::string line;
			for (int n = 1; std::getline(in, line); n++)
				EXPECT_FALSE(std::regex_search(line, parent))
					<< e.path().string() << ":" << n << ": " << line;
		}
	}
}

/* A line of source that starts the definition of an exported function. */
bool Defines(const std::string &source, const std::string &name)
{
	std::istringstream in(source);
	std::string line;
	while (std::getline(in, line)) {
		size_t at = line.find(name + "(");
		if (line.rfind("extern \"C\" ", 0) == 0 && at != std::string::npos &&
		    (line[at - 1] == ' ' || line[at - 1] == '*'))
			return true;
	}
	return false;
}

/* Each row "| `QOVAFw...` ... | `file` |" names the file that defines them. */
TEST(Layout, ReadmeNamesTheFileOfEachExport)
{
	const std::string map = ReadFile(kTop / "src/libqovatc.map");
	std::set<std::string> exports;
	const std::regex mapName(R"((QOVAFw\w+);)");
	for (std::sregex_iterator it(map.begin(), map.end(), mapName), end; it != end; ++it)
		exports.insert((*it)[1]);
	ASSERT_EQ(exports.size(), 19u);

	std::set<std::string> mapped;
	std::istringstream readme(ReadFile(kTop / "src/README.md"));
	std::string row;
	const std::regex rowForm(R"(^\| (.*) \| `([^`]+\.cpp)` \|$)");
	const std::regex rowName(R"(`(QOVAFw\w+)`)");
	while (std::getline(readme, row)) {
		std::smatch m;
		if (!std::regex_match(row, m, rowForm))
			continue;
		const std::string names = m[1];
		const std::string file = m[2];
		const std::string source = ReadFile(kTop / "src" / file);
		for (std::sregex_iterator it(names.begin(), names.end(), rowName), end; it != end;
		     ++it) {
			const std::string name = (*it)[1];
			EXPECT_TRUE(Defines(source, name)) << name << " is not defined in " << file;
			EXPECT_TRUE(mapped.insert(name).second) << name << " is mapped twice";
		}
	}
	EXPECT_EQ(mapped, exports);
}

} // namespace
