/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* One vocabulary across commands: the same key and word for the same thing. */
#include <gtest/gtest.h>

#include "cli_support.h"
#include "json.h"

namespace qova::test {
namespace {

using cli::json::Value;

/* The first object of array key in report whose id is id. */
const Value *Row(const Value &report, const std::string &key, int id)
{
	const Value *rows = report.type == Value::kArray ? &report : report.Get(key);
	if (!rows)
		return nullptr;
	for (const Value &r : rows->items)
		if (const Value *v = r.Get("id"); v && v->number == id)
			return &r;
	return nullptr;
}

TEST(CliVocabulary, TheSameKeysAndWordsInListAddAndCheck)
{
	struct Case {
		std::vector<std::string> options;
		const char *protocol; /* as list says it: the word --protocol takes */
		int max;              /* max_kBps: as the rule file holds it */
	} cases[] = {
		{{"--ports", "80", "--protocol", "tcp", "--max", "5"}, "tcp", 5},
		{{"--ports", "53", "--protocol", "udp", "--max", "0"}, "udp", 0},
		{{"--ports", "all", "--protocol", "both", "--max", "7"}, "both", 7},
		{{"--ports", "svc:cifs", "--max", "0"}, "both", 0},
	};
	CliSystem sys;
	int id = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.protocol);
		std::vector<std::string> add = {"--json", "add", "eth0"};
		add.insert(add.end(), c.options.begin(), c.options.end());
		CliResult r = sys.Run(add);
		ASSERT_EQ(r.status, 0) << r.err;
		std::optional<Value> added = cli::json::Parse(r.out);
		ASSERT_TRUE(added && added->Get("id")) << r.out;
		id = static_cast<int>(added->Get("id")->number);

		r = sys.Run({"--json", "list"});
		std::optional<Value> list = cli::json::Parse(r.out);
		ASSERT_TRUE(list) << r.out;
		const Value *listed = Row(*list, "", id);
		ASSERT_TRUE(listed) << r.out;
		EXPECT_EQ(listed->Get("protocol")->text, c.protocol);
		EXPECT_EQ(listed->Get("max_kBps")->number, c.max);

		r = sys.Run({"--json", "check"});
		std::optional<Value> check = cli::json::Parse(r.out);
		ASSERT_TRUE(check) << r.out;
		const Value *checked = Row(*check, "rules", id);
		ASSERT_TRUE(checked && checked->Get("max_kBps") && checked->Get("ceil_kBps")) << r.out;
		EXPECT_EQ(checked->Get("max_kBps")->number, c.max) << r.out;
		/* the ceiling is the maximum, or the share a shared maximum gets */
		EXPECT_TRUE(c.max ? checked->Get("ceil_kBps")->number == c.max : checked->Get("ceil_kBps")->number > 1000)
			<< r.out;
		EXPECT_EQ(checked->Get("rule"), nullptr) << "one key for the rule id\n" << r.out;
	}
	/* the text says a shared maximum as such */
	CliResult r = sys.Run({"list"});
	EXPECT_NE(r.out.find("shared"), std::string::npos) << r.out;
}

} // namespace
} // namespace qova::test
