/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* check's whole report on a generated system, against its golden. */
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.h"
#include "support/fs.h"

namespace qova::test {
namespace {

const std::string kFixture = std::string(QOVATC_SOURCE_DIR) + "/tests/fixtures/check/generated";

std::string WithoutRoot(std::string text, const std::string &root)
{
	for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at + 4))
		text.replace(at, root.size(), "ROOT");
	return text;
}

TEST(CliCheckGolden, ReportOfAGeneratedSystemIsTheGolden)
{
	const struct {
		std::vector<std::string> args;
		const char *golden;
	} cases[] = {{{"check"}, "check.txt"}, {{"--json", "check"}, "check.json"}};
	for (const auto &c : cases) {
		TempDir root;
		std::error_code ec;
		std::filesystem::copy(kFixture + "/root", root.path(), std::filesystem::copy_options::recursive, ec);
		ASSERT_FALSE(ec) << ec.message();
		CliResult r = RunCli(root.path(), c.args);
		EXPECT_EQ(r.status, 5) << c.golden << "\n" << r.err;
		EXPECT_EQ(r.err, "") << c.golden;
		std::string expected = ReadFile(kFixture + "/expected/" + c.golden);
		ASSERT_FALSE(expected.empty()) << c.golden;
		EXPECT_EQ(WithoutRoot(r.out, root.path()), expected) << c.golden;
	}
}

} // namespace
} // namespace qova::test
