/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The tool's line index of rule files: for tricky files, each section the
 * platform's reader lists is found at its own header line, and each key at
 * the line whose value the reader takes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/raii.h"
#include "line_index.h"
#include "support/fs.h"

namespace {

using cli::LineIndex;

/* The names the platform lists for text, in its order. */
std::vector<std::string> Listed(const std::string &text)
{
	qova::test::TempDir dir;
	std::string path = dir / "eth0.conf";
	qova::test::WriteFile(path, text);
	qova::SzListPtr names(MOKUCSzListAlloc(16));
	int n = MOKUCFileEnumSection(path.c_str(), qova::InOut(names));
	std::vector<std::string> out;
	for (int i = 0; i < n; i++)
		out.push_back(MOKUCSzListGet(names.get(), i));
	return out;
}

struct Expect {
	std::string name;
	int header;
	int ports; /* the line of ports=, or the header's when absent */
};

TEST(LineIndex, FindsEveryListedSectionAndItsKeysOnTrickyFiles)
{
	struct Case {
		const char *what;
		std::string text;
		std::vector<Expect> sections;
	};
	const Case cases[] = {
		{"a header twice: each at its own line",
		 "[RULE_00001]\n\tports=A\n[RULE_00001]\n\tports=B\n",
		 {{"RULE_00001", 1, 2}, {"RULE_00001", 3, 4}}},
		{"a section without keys points at its header",
		 "[RULE_00001]\n[RULE_00002]\n\tenabled=1\n\tports=X\n",
		 {{"RULE_00001", 1, 1}, {"RULE_00002", 2, 4}}},
		{"CRLF line ends",
		 "[ADAPTER]\r\n\tlink_rate=9\r\n[RULE_00003]\r\n\tports=SELF:80\r\n",
		 {{"ADAPTER", 1, 1}, {"RULE_00003", 3, 4}}},
		{"a key twice: the later line, whose value is read",
		 "[RULE_00001]\n\tports=A\n\tports=B\n",
		 {{"RULE_00001", 1, 3}}},
		{"comments, blank lines, indented headers and a key before any header",
		 "ports=early\n# [RULE_00009]\n\n  [RULE_00001]\n ; ports=no\n\tports = spaced\n\tports=Y\n",
		 {{"RULE_00001", 4, 7}}},
		{"a header without its bracket is no header",
		 "[RULE_00001]\n[RULE_00002\n\tports=Z\n",
		 {{"RULE_00001", 1, 3}}},
		{"a last line without a line end",
		 "[RULE_00001]\n\tenabled=0\n[B]\n\tports=L",
		 {{"RULE_00001", 1, 1}, {"B", 3, 4}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> listed = Listed(c.text);
		ASSERT_EQ(listed.size(), c.sections.size());
		LineIndex index(c.text);
		std::vector<int> nth(listed.size(), 0);
		for (size_t i = 0; i < listed.size(); i++) {
			ASSERT_EQ(listed[i], c.sections[i].name);
			for (size_t j = 0; j < i; j++)
				nth[i] += listed[j] == listed[i];
			long h = index.Find(i, listed[i], nth[i]);
			EXPECT_EQ(index.Header(h), c.sections[i].header) << listed[i];
			EXPECT_EQ(index.Key(h, "ports"), c.sections[i].ports) << listed[i];
			/* a key the index does not keep: the header */
			EXPECT_EQ(index.Key(h, "link_rate"), c.sections[i].header) << listed[i];
		}
	}
}

TEST(LineIndex, ASectionOutOfPlaceIsFoundByItsName)
{
	LineIndex index("[A]\n\tports=1\n[B]\n[A]\n\tports=2\n");
	/* listed elsewhere than its header stands: by name, the nth of it */
	EXPECT_EQ(index.Header(index.Find(0, "B", 0)), 3);
	EXPECT_EQ(index.Header(index.Find(7, "A", 1)), 4);
	EXPECT_EQ(index.Key(index.Find(7, "A", 1), "ports"), 5);
	EXPECT_EQ(index.Find(0, "C", 0), -1);
	EXPECT_EQ(index.Find(9, "A", 2), -1);
	EXPECT_EQ(index.Header(-1), 0);
	EXPECT_EQ(index.Key(-1, "ports"), 0);
}

} // namespace
