/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One printer for both forms: what a command says to people is, line for
 * line, the "messages" of its --json report, and a table's text rows and
 * its JSON objects are the same records, hostile texts escaped on the way.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli_support.h"
#include "json.h"

namespace qova::test {
namespace {

using cli::json::Value;

std::vector<std::string> Lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

class CliPrinter : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* quotes, backslashes, a tab and a control character in texts that reach both forms */
		sys_.Write("/etc/tc/eth0.conf", Section(1, "SELF:80,443:dest", 1, 1, 10, 1000, "192.0.2.7", 0) +
							Section(2, "SELF:8\"0\\\\:src", 1, 3, 0, 0, "all", 0) +
							Section(3, "SELF:22\t\x01x:dest", 1, 2, 5, 50, "all", 0) +
							Section(4, "ALL::src", 0, 3, 1, 0, "2001:db8::/64", 1));
		sys_.Write("/etc/tc/eth1.conf", "[ADAPTER]\n\tlink_rate=900\n\tleaf=fq_codel\n" +
							Section(1, "ALL::src", 1, 3, 100, 0, "all", 0) +
							Section(2, "ALL::src", 1, 3, 100, 2000, "192.0.2.9", 1));
		sys_.Write("/etc/tc/eth9.conf", Section(1, "SELF:53:dest", 1, 2, 1, 20, "all", 0));
	}
	CliSystem sys_;
};

TEST_F(CliPrinter, TheTextOfEveryReportIsItsJsonMessages)
{
	MakeDirs(sys_ / "/out");
	const std::vector<std::string> commands[] = {
		{"check"}, {"dump", "--output-dir", sys_ / "/out"}, {"diff"}, {"link"}, {"link", "eth1", "--rate", "800"},
		{"help", "list"}, {"help"},
	};
	for (const auto &args : commands) {
		SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
		std::vector<std::string> json = {"--json"};
		json.insert(json.end(), args.begin(), args.end());
		CliResult r = sys_.Run(json);
		if (args[0] == "link" && args.size() > 1)
			sys_.Run({"link", "eth1", "--rate", "900"}); /* as it was, for the text form */
		CliResult t = sys_.Run(args);
		EXPECT_EQ(r.status, t.status) << r.err << t.err;
		ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one object on one line\n" << r.out;
		std::optional<Value> report = cli::json::Parse(r.out);
		ASSERT_TRUE(report && report->Get("messages")) << r.out;
		std::vector<std::string> said;
		for (const Value &m : report->Get("messages")->items)
			said.push_back(m.text);
		EXPECT_EQ(said, Lines(t.out)) << t.out << "\n" << r.out;
		EXPECT_FALSE(said.empty());
	}
}

TEST_F(CliPrinter, ListTextRowsAndJsonObjectsAreTheSameRules)
{
	CliResult t = sys_.Run({"list"});
	CliResult j = sys_.Run({"--json", "list"});
	ASSERT_EQ(t.status, 0) << t.err;
	ASSERT_EQ(j.status, 0) << j.err;
	for (size_t i = 0; i < j.out.size(); i++) {
		if (j.out[i] != '\n') {
			EXPECT_GE(static_cast<unsigned char>(j.out[i]), 0x20) << "unescaped at " << i << "\n" << j.out;
		}
	}
	std::optional<Value> rules = cli::json::Parse(j.out);
	ASSERT_TRUE(rules && rules->type == Value::kArray) << j.out;
	std::vector<std::string> lines = Lines(t.out);
	ASSERT_EQ(lines.size(), rules->items.size() + 1) << t.out;
	ASSERT_EQ(rules->items.size(), 7u) << j.out;
	EXPECT_EQ(lines[0].rfind("ADAPTER  ID  STATE  PORTS", 0), 0u) << t.out;
	/* the escaper: every text as the rule file holds it */
	const std::string ports[] = {"SELF:80,443:dest", "SELF:8\"0\\\\:src", "SELF:22\t\x01x:dest", "ALL::src"};
	for (size_t i = 0; i < rules->items.size(); i++) {
		const Value &r = rules->items[i];
		std::istringstream cells(lines[i + 1]);
		std::string adapter, id, state;
		cells >> adapter >> id >> state;
		EXPECT_EQ(adapter, r.Get("adapter")->text) << lines[i + 1];
		EXPECT_EQ(id, std::to_string(static_cast<int>(r.Get("id")->number))) << lines[i + 1];
		EXPECT_EQ(state, r.Get("enabled")->boolean ? "on" : "off") << lines[i + 1];
		EXPECT_NE(lines[i + 1].find(r.Get("source")->text), std::string::npos) << lines[i + 1];
		if (i < 4) {
			EXPECT_EQ(r.Get("ports")->text, ports[i]);
		}
	}
}

} // namespace
} // namespace qova::test
