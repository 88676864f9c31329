/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reading rule files: sections, conversions, service filtering, failures. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api.h"
#include "internal/raii.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

#include "fixtures/reader/refusing_malloc.h"

namespace {

using qova::test::LoggedLines;
using qova::test::WasLogged;

// Writes rule files and a service catalogue into a fake root, reads them through
// QOVAFwTcRuleGetByAdapter and compares the chain of rules, the return value, the logged messages
// and the platform's last error. Section, FullRule and With build the text, RuleFile stores it,
// Read runs the reader and takes ownership of the set, and Chain flattens the result for
// comparison. The log and the last error outlive a single call, so SetUp resets both, and the
// tests that check them case by case reset them again inside their loops.
constexpr const char kSrc[] = "firewall_tc_rule_get_by_adapter";

using Pairs = std::vector<std::pair<std::string, std::string>>;

/* A section as the writer writes it: header, then one tab-indented key per line. */
std::string Section(const std::string &name, const Pairs &pairs)
{
	std::string out = "[" + name + "]\n";
	for (const auto &[k, v] : pairs)
		out += "\t" + k + "=" + v + "\n";
	return out;
}

// Protocol, source and direction differ from what the reader falls back to (1, "all" and 0), so a
// value that was not read shows up as a mismatch.
Pairs FullRule(const std::string &ports)
{
	return {{"ports", ports},   {"enabled", "1"},  {"protocol", "3"},
		{"minrate", "10"},  {"maxrate", "100"}, {"source", "192.0.2.0/24"},
		{"ip_direction", "1"}};
}

/* Replaces (or with nullopt removes) keys of a rule. */
Pairs With(Pairs pairs, const std::map<std::string, std::optional<std::string>> &change)
{
	for (const auto &[key, value] : change) {
		// The old pair goes first, so a changed key appears once, at the end of the section. A key
		// the rule did not have is simply added, which is how the "other keys ignored" case gets
		// its comment key.
		std::erase_if(pairs, [&](const auto &p) { return p.first == key; });
		if (value)
			pairs.emplace_back(key, *value);
	}
	return pairs;
}

// A null set gives an empty vector. The pointers are borrowed from the set, so its owner has to
// outlive them.
std::vector<const QOVA_FW_RULES *> Chain(const QOVA_FW_TC_ADAPTER_RULES *set)
{
	std::vector<const QOVA_FW_RULES *> out;
	for (const QOVA_FW_RULES *r = set ? set->rules : nullptr; r; r = r->next)
		out.push_back(r);
	return out;
}

class RuleReader : public ::testing::Test {
protected:
	void SetUp() override
	{
		qova::test::MakeDirs(dir_);
		qova::test::ClearLog();
		// Plants a known last error. A test that still finds 0x0B00 afterwards has shown that the
		// reader left the error alone.
		MOKUCErrSetEx(0x0B00, "earlier", 7);
	}

	/* cifs, nfs and a are known; off is known but not usable. */
	void Catalogue() const
	{
		// Only off is marked usable=no; nfs and a leave the key out. This lets the filter test
		// show that a known but unusable service keeps its place in a rule's text.
		root_.Write("/etc/qova/services.conf",
			    "[cifs]\n\tprotocol=3\n\tports=137-139,445\n\tusable=yes\n"
			    "[nfs]\n\tprotocol=3\n\tports=2049\n"
			    "[a]\n\tprotocol=1\n\tports=1000\n"
			    "[off]\n\tprotocol=1\n\tports=1001\n\tusable=no\n");
	}

	void RuleFile(const std::string &content, const std::string &adapter = "eth0") const
	{
		qova::test::WriteFile(dir_ + "/" + adapter + ".conf", content);
	}

	// Starts from null, so a failed call leaves *out empty, and the reset releases the set of an
	// earlier Read. Tests that check what a failure does to the caller's pointer call the reader
	// directly instead.
	int Read(qova::RuleSetPtr *out, const std::string &adapter = "eth0") const
	{
		QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
		int rc = QOVAFwTcRuleGetByAdapter(dir_.c_str(), adapter.c_str(), &set);
		out->reset(set);
		return rc;
	}

	qova::test::FakeRoot root_;
	// Built from root_, so it has to stay declared after it.
	std::string dir_ = root_ / "/etc/tc";
};

TEST_F(RuleReader, MissingFileGivesAnEmptySetWithoutTheCatalogue)
{
	/* no catalogue exists: consulting it would fail the call */
	QOVA_FW_TC_ADAPTER_RULES earlier{};
	// Points at a local set, so the test can tell a pointer that was replaced from one that was
	// left alone.
	QOVA_FW_TC_ADAPTER_RULES *set = &earlier;
	ASSERT_EQ(QOVAFwTcRuleGetByAdapter(dir_.c_str(), "eth0", &set), 0);
	qova::RuleSetPtr owned(set);
	ASSERT_NE(set, &earlier);
	// With no file the name stays empty. A file that exists but has no sections gives a set named
	// after the adapter, as the next test shows.
	EXPECT_STREQ(set->adapter, "");
	EXPECT_EQ(set->rules, nullptr);
	EXPECT_TRUE(LoggedLines().empty()) << testing::PrintToString(LoggedLines());
	EXPECT_EQ(MOKUCErrGet(), 0x0B00);
}

TEST_F(RuleReader, FileWithoutSectionsGivesTheNamedEmptySet)
{
	Catalogue();
	RuleFile("# nothing here\n");
	qova::RuleSetPtr set;
	ASSERT_EQ(Read(&set), 0);
	ASSERT_NE(set, nullptr);
	EXPECT_STREQ(set->adapter, "eth0");
	EXPECT_EQ(set->rules, nullptr);
	EXPECT_TRUE(LoggedLines().empty()) << testing::PrintToString(LoggedLines());
}

TEST_F(RuleReader, KeepsFileOrderAndReadsEveryField)
{
	Catalogue();
	// Id 3 stands before id 1, so a reader that sorted by id would fail. The ADAPTER section
	// between them gives neither a rule nor a message, and the second rule has no source and no
	// direction, to bring out their defaults.
	RuleFile(Section("RULE_00003", FullRule("SELF:80,443:dest")) +
		 Section("ADAPTER", {{"name", "eth0"}}) +
		 Section("RULE_00001", {{"ports", "ALL::src"}, {"enabled", "0"},
					{"protocol", "2"}, {"minrate", "1"},
					{"maxrate", "0"}}));
	qova::RuleSetPtr set;
	ASSERT_EQ(Read(&set), 2);
	auto rules = Chain(set.get());
	ASSERT_EQ(rules.size(), 2u);

	const QOVA_FW_RULES *a = rules[0], *b = rules[1];
	EXPECT_EQ(a->id, 3);
	EXPECT_STREQ(a->ports, "SELF:80,443:dest");
	EXPECT_EQ(a->enabled, 1);
	EXPECT_EQ(a->protocol, 3);
	EXPECT_EQ(a->minrate, 10);
	EXPECT_EQ(a->maxrate, 100);
	EXPECT_STREQ(a->source, "192.0.2.0/24");
	EXPECT_EQ(a->ip_direction, 1);

	EXPECT_EQ(b->id, 1);
	EXPECT_STREQ(b->ports, "ALL::src");
	EXPECT_EQ(b->enabled, 0);
	EXPECT_EQ(b->protocol, 2);
	EXPECT_EQ(b->minrate, 1);
	EXPECT_EQ(b->maxrate, 0);
	EXPECT_STREQ(b->source, "all");
	EXPECT_EQ(b->ip_direction, 0);
	EXPECT_TRUE(LoggedLines().empty()) << testing::PrintToString(LoggedLines());
}

TEST_F(RuleReader, SkipsSectionsThatGiveNoRule)
{
	Catalogue();
	RuleFile(Section("RULEX", FullRule("ALL::src")) +
		 Section("RULE", FullRule("ALL::src")) +
		 Section("RULE_", FullRule("ALL::src")) +
		 Section("RULE_x1", FullRule("ALL::src")) +
		 Section("Foo", {{"ports", "ALL::src"}}) +
		 Section("Bar", {}) +                 /* no pairs, not a rule: no log */
		 Section("ADAPTER_eth0", {}) +
		 Section("RULE_00009", {}) +          /* a rule without pairs */
		 Section("RULE_00004", With(FullRule("ALL::src"), {{"maxrate", std::nullopt}})) +
		 Section("RULE_00005", With(FullRule("ALL::src"), {{"ports", std::nullopt}})) +
		 Section("RULE_7", FullRule("SELF:1:src")) +
		 Section("RULE_00007", FullRule("SELF:2:src")) +
		 Section("RULE_-3tail", FullRule("SELF:3:src")) +
		 Section("RULE_ 12", FullRule("SELF:4:src")));
	qova::RuleSetPtr set;
	// RULE_7, RULE_00007, "RULE_-3tail" and "RULE_ 12" survive. The id is the number right after
	// the underscore, with a leading blank, zeros or a sign accepted and trailing text ignored.
	ASSERT_EQ(Read(&set), 4);

	std::vector<std::pair<int, std::string>> got;
	for (const QOVA_FW_RULES *r : Chain(set.get()))
		got.emplace_back(r->id, r->ports);
	/* two sections with one id both become rules */
	std::vector<std::pair<int, std::string>> want = {
		{7, "SELF:1:src"}, {7, "SELF:2:src"}, {-3, "SELF:3:src"}, {12, "SELF:4:src"}};
	EXPECT_EQ(got, want);

	std::vector<std::string> logs;
	for (const auto &e : qova::test::Logged()) {
		EXPECT_EQ(e.source, kSrc) << e.raw;
		logs.push_back(e.text);
	}
	// The messages come in file order. Bar and ADAPTER_eth0 are empty without being rules and log
	// nothing. The B00 in the RULE_00009 line is the error SetUp planted, since an empty section
	// sets no error of its own.
	std::vector<std::string> expected = {
		"Failed to parse id from 'RULEX', ret = 0",
		"Failed to parse id from 'RULE', ret = -1",
		"Failed to parse id from 'RULE_', ret = -1",
		"Failed to parse id from 'RULE_x1', ret = 0",
		"unknown section name=[Foo]",
		"failed to MOKUCFileGetSection, path: " + dir_ +
			"/eth0.conf, section name: RULE_00009, nFields: 0, qova_error=[B00]\n",
		"Failed to get rule field",
		"Failed to get rule field",
	};
	EXPECT_EQ(logs, expected);
	/* skipped sections do not fail the call */
	EXPECT_EQ(MOKUCErrGet(), 0x0B00);
}

/*
 * A NUL byte ends a value the platform hands out: "SELF:80\0,443:dest" would
 * be read as SELF:80, source ports in place of destination ports. Such a
 * section gives no rule; the others are read.
 */
TEST_F(RuleReader, RefusesASectionWithANulByteInsteadOfReadingAnotherValue)
{
	using namespace std::string_literals;
	struct Case {
		const char *what;
		std::string section; /* between rule 1 and rule 3 */
		std::string logged;  /* "" when nothing is refused */
		size_t rules;
	};
	const std::string mid = Section("RULE_00002", FullRule("SELF:80,443:dest"));
	const Case cases[] = {
		{"in the ports value", "[RULE_00002]\n\tports=SELF:80\0,443:dest\n"s + mid.substr(mid.find("\tenabled")),
		 "Refused section [RULE_00002] of " + dir_ + "/eth0.conf: line 10 holds a NUL byte", 2},
		{"in the header", "[RULE_0\0002]\n"s + mid.substr(mid.find("\tports")),
		 "Refused section [RULE_0] of " + dir_ + "/eth0.conf: line 9 holds a NUL byte", 2},
		{"in a key the reader ignores", mid + "\tnote=a\0b\n"s,
		 "Refused section [RULE_00002] of " + dir_ + "/eth0.conf: line 17 holds a NUL byte", 2},
		{"none", mid, "", 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Catalogue();
		qova::test::ClearLog();
		RuleFile(Section("RULE_00001", FullRule("SELF:22:dest")) + c.section +
			 Section("RULE_00003", FullRule("SELF:25:dest")));
		qova::RuleSetPtr set;
		ASSERT_EQ(Read(&set), static_cast<int>(c.rules));
		std::vector<std::string> ports;
		for (const QOVA_FW_RULES *r : Chain(set.get()))
			ports.emplace_back(r->ports);
		if (c.rules == 2) {
			EXPECT_EQ(ports, (std::vector<std::string>{"SELF:22:dest", "SELF:25:dest"}));
		}
		std::vector<std::string> logs;
		for (const auto &e : qova::test::Logged())
			logs.push_back(e.text);
		EXPECT_EQ(logs, c.logged.empty() ? std::vector<std::string>{}
						  : std::vector<std::string>{c.logged});
	}
}

TEST_F(RuleReader, ConvertsValuesAsNumbersAndTexts)
{
	// Each case is a full rule with a few keys changed, followed by the values expected after
	// reading.
	struct Case {
		const char *name;
		std::map<std::string, std::optional<std::string>> change;
		int enabled, protocol, minrate, maxrate, direction;
		std::string source;
	};
	// Well past the 127 characters that the reader keeps of a source.
	const std::string longSource(200, 's');
	// Numbers are read in decimal up to the first character that does not fit, and text without a
	// number reads 0, so "0x10" is 0 and "12kbps" is 12. Any enabled value but 0 becomes 1, a
	// protocol of 0 or less becomes 1, and the direction is kept as read, even -4. The rate
	// 4294967297 is 2^32 + 1, so its low 32 bits give 1.
	const Case cases[] = {
		{"enabled 1", {{"enabled", "1"}}, 1, 3, 10, 100, 1, "192.0.2.0/24"},
		{"enabled 5", {{"enabled", "5"}}, 1, 3, 10, 100, 1, "192.0.2.0/24"},
		{"enabled -2", {{"enabled", "-2"}}, 1, 3, 10, 100, 1, "192.0.2.0/24"},
		{"enabled 0", {{"enabled", "0"}}, 0, 3, 10, 100, 1, "192.0.2.0/24"},
		{"enabled empty", {{"enabled", ""}}, 0, 3, 10, 100, 1, "192.0.2.0/24"},
		{"enabled word", {{"enabled", "yes"}}, 0, 3, 10, 100, 1, "192.0.2.0/24"},
		{"enabled hex reads 0", {{"enabled", "0x10"}}, 0, 3, 10, 100, 1, "192.0.2.0/24"},
		{"protocol 0", {{"protocol", "0"}}, 1, 1, 10, 100, 1, "192.0.2.0/24"},
		{"protocol -1", {{"protocol", "-1"}}, 1, 1, 10, 100, 1, "192.0.2.0/24"},
		{"protocol word", {{"protocol", "tcp"}}, 1, 1, 10, 100, 1, "192.0.2.0/24"},
		{"protocol 2", {{"protocol", "2"}}, 1, 2, 10, 100, 1, "192.0.2.0/24"},
		{"protocol blank 3", {{"protocol", " 3"}}, 1, 3, 10, 100, 1, "192.0.2.0/24"},
		{"rates signed, trailing text", {{"minrate", "-5"}, {"maxrate", "12kbps"}},
		 1, 3, -5, 12, 1, "192.0.2.0/24"},
		{"rate keeps low 32 bits", {{"maxrate", "4294967297"}}, 1, 3, 10, 1, 1,
		 "192.0.2.0/24"},
		{"rate plus sign", {{"minrate", "+7"}}, 1, 3, 7, 100, 1, "192.0.2.0/24"},
		{"no source, no direction", {{"source", std::nullopt}, {"ip_direction", std::nullopt}},
		 1, 3, 10, 100, 0, "all"},
		{"empty source", {{"source", ""}}, 1, 3, 10, 100, 1, ""},
		{"range source", {{"source", "192.0.2.1-192.0.2.9"}}, 1, 3, 10, 100, 1,
		 "192.0.2.1-192.0.2.9"},
		{"long source cut to 127", {{"source", longSource}}, 1, 3, 10, 100, 1,
		 std::string(127, 's')},
		{"direction 0", {{"ip_direction", "0"}}, 1, 3, 10, 100, 0, "192.0.2.0/24"},
		{"direction -4", {{"ip_direction", "-4"}}, 1, 3, 10, 100, -4, "192.0.2.0/24"},
		{"direction word", {{"ip_direction", "src"}}, 1, 3, 10, 100, 0, "192.0.2.0/24"},
		{"other keys ignored", {{"comment", "x"}}, 1, 3, 10, 100, 1, "192.0.2.0/24"},
	};
	Catalogue();
	std::string file;
	int id = 0;
	// Case i becomes the section with id i + 1. As the reader keeps file order, the chain can be
	// compared by position below.
	for (const Case &c : cases) {
		char name[32];
		snprintf(name, sizeof name, "RULE_%05d", ++id);
		file += Section(name, With(FullRule("ALL::src"), c.change));
	}
	RuleFile(file);
	qova::RuleSetPtr set;
	ASSERT_EQ(Read(&set), static_cast<int>(std::size(cases)));
	auto rules = Chain(set.get());
	// Has to stop the test on a mismatch, because the loop indexes cases by the position in the
	// chain.
	ASSERT_EQ(rules.size(), std::size(cases));
	for (size_t i = 0; i < rules.size(); i++) {
		const Case &c = cases[i];
		const QOVA_FW_RULES *r = rules[i];
		SCOPED_TRACE(c.name);
		EXPECT_EQ(r->id, static_cast<int>(i) + 1);
		EXPECT_EQ(r->enabled, c.enabled);
		EXPECT_EQ(r->protocol, c.protocol);
		EXPECT_EQ(r->minrate, c.minrate);
		EXPECT_EQ(r->maxrate, c.maxrate);
		EXPECT_EQ(r->ip_direction, c.direction);
		EXPECT_EQ(r->source, c.source);
	}
}

TEST_F(RuleReader, FiltersServiceTextsAgainstTheCatalogue)
{
	struct Case {
		const char *ports;
		std::optional<std::string> read; /* nullopt: the rule is dropped */
		// Null means no message is expected; an empty string means a message with an empty body,
		// as for "SYS:".
		const char *strtokBody;          /* body named by the strtok message */
	};
	// Names missing from the catalogue and empty items are removed. "SYS:bogus:src" had a name and
	// lost it, so the rule goes; "SYS:,,:src" never had one, so it shrinks to the bare prefix and
	// is logged. The prefixes SYS: and RESERVED: are matched exactly, so "sys:" and "SYSTEM:" pass
	// unchanged.
	const Case cases[] = {
		{"SYS:cifs,bogus,,nfs:DEST", "SYS:cifs,nfs:DEST", nullptr},
		{"SYS:bogus:src", std::nullopt, nullptr},
		{"SYS:", "SYS:", ""},
		{"SYS::dest", "SYS:", ""},
		{"SYS:,,:src", "SYS:", ",,"},
		{"SYS:,cifs,,:dest", "SYS:cifs:dest", nullptr},
		{"SYS:nfs,cifs", "SYS:nfs,cifs", nullptr},
		{"SYS:cifs:Src", "SYS:cifs:Src", nullptr},
		{"SYS:off:src", "SYS:off:src", nullptr},
		/*
		 * whatever follows the first colon is the direction as written, so
		 * the text read back filters to itself
		 */
		{"SYS:a,b:x", "SYS:a:x", nullptr},
		{"SYS:a,b:", "SYS:a:", nullptr},
		{"SYS:cifs,b:x,nfs", "SYS:cifs:x,nfs", nullptr},
		{"SYS:cifs,nfs:dst", "SYS:cifs,nfs:dst", nullptr},
		{"SYS:a::x", "SYS:a::x", nullptr},
		{"SYS::x", "SYS:", ""},
		{"RESERVED:cifs:src", "RESERVED:cifs:src", nullptr},
		{"RESERVED:bogus,nfs", "RESERVED:nfs", nullptr},
		{"RESERVED:bogus", std::nullopt, nullptr},
		{"RESERVED:", "RESERVED:", ""},
		{"sys:bogus:src", "sys:bogus:src", nullptr},
		{"SYSTEM:bogus", "SYSTEM:bogus", nullptr},
		{"ALL::src", "ALL::src", nullptr},
		{"SELF:777:src", "SELF:777:src", nullptr},
		{"", "", nullptr},
	};
	Catalogue();
	std::string file;
	int id = 0;
	for (const Case &c : cases) {
		char name[32];
		snprintf(name, sizeof name, "RULE_%05d", ++id);
		file += Section(name, FullRule(c.ports));
	}
	RuleFile(file);
	qova::RuleSetPtr set;
	// Kept for later: the expected count is only known once the loop has counted the cases that
	// keep their rule.
	int rc = Read(&set);

	// Dropped rules leave gaps in the chain, so a rule is found by its id and not by its position.
	std::map<int, const QOVA_FW_RULES *> byId;
	for (const QOVA_FW_RULES *r : Chain(set.get()))
		byId[r->id] = r;
	std::vector<std::string> strtokWanted;
	int kept = 0;
	for (size_t i = 0; i < std::size(cases); i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.ports);
		auto it = byId.find(static_cast<int>(i) + 1);
		if (!c.read) {
			EXPECT_EQ(it, byId.end());
			continue;
		}
		kept++;
		ASSERT_NE(it, byId.end());
		const char *ports = it->second->ports;
		EXPECT_EQ(ports, *c.read);
		/*
		 * The buffer holds the text with no spare room, allocator rounding
		 * aside: glibc also hands out a free chunk whole when splitting it
		 * would leave less than its least chunk, 32 bytes.
		 */
		size_t usable = malloc_usable_size(it->second->ports);
		EXPECT_GE(usable, strlen(ports) + 1);
		// On 64-bit glibc the smallest block has 24 usable bytes and sizes grow in steps of 16.
		// "SYS:cifs,nfs:DEST" needs 18 bytes with its terminator, so the limit is 18 + 15 + 32 =
		// 65; "SYS:" needs 5, so the 24 applies and the limit is 56.
		EXPECT_LE(usable, std::max<size_t>(24, strlen(ports) + 1 + 15) + 32);
		if (c.strtokBody)
			strtokWanted.push_back(std::string("failed to strtok [") + c.strtokBody +
					       "] errno=");
	}
	EXPECT_EQ(rc, kept);

	/* the strtok message is the only one, once per empty list */
	std::vector<std::string> logged;
	for (const auto &e : qova::test::Logged()) {
		std::string text = e.text;
		// The number after errno= is not part of what is tested, so each message is cut right
		// behind those six characters.
		size_t cut = text.find("errno=");
		logged.push_back(cut == std::string::npos ? text : text.substr(0, cut + 6));
	}
	EXPECT_EQ(logged, strtokWanted);
}

TEST_F(RuleReader, CatalogueOrRuleFileFailureFailsTheCall)
{
	struct Case {
		const char *name;
		const char *services;    /* nullptr: no catalogue file */
		bool servicesIsDir;
		bool ruleFileIsDir;
		std::vector<std::string> messages; /* %s: the rule file's path */
	};
	const Case cases[] = {
		{"no catalogue", nullptr, false, false,
		 {"Failed to enum services, ret=0",
		  "Failed to enum firewall info of eth0, errno=0xB00"}},
		{"catalogue without a valid service", "[x]\n\tprotocol=9\n\tports=1\n", false, false,
		 {"Failed to enum services, ret=0",
		  "Failed to enum firewall info of eth0, errno=0xB00"}},
		{"catalogue unreadable", nullptr, true, false,
		 {"Failed to enum services, ret=-1",
		  "Failed to enum firewall info of eth0, errno=0x900"}},
		{"rule file not a regular file", nullptr, false, true,
		 {"Refused to read %s: not a regular file",
		  "Failed to enum firewall info of eth0, errno=0xB00"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qova::test::FakeRoot root;
		const std::string dir = root / "/etc/tc";
		const std::string file = dir + "/eth0.conf";
		if (c.ruleFileIsDir) {
			qova::test::MakeDirs(file);
			root.Write("/etc/qova/services.conf", "[cifs]\n\tprotocol=1\n\tports=445\n");
		} else {
			qova::test::WriteFile(file, Section("RULE_00001", FullRule("ALL::src")));
		}
		if (c.servicesIsDir)
			qova::test::MakeDirs(root / "/etc/qova/services.conf");
		else if (c.services)
			root.Write("/etc/qova/services.conf", c.services);

		qova::test::ClearLog();
		MOKUCErrSetEx(0x0B00, "earlier", 7);
		QOVA_FW_TC_ADAPTER_RULES earlier{};
		QOVA_FW_TC_ADAPTER_RULES *set = &earlier;
		EXPECT_EQ(QOVAFwTcRuleGetByAdapter(dir.c_str(), "eth0", &set), -1);
		EXPECT_EQ(set, &earlier);
		std::vector<std::string> logged, wanted;
		for (const auto &e : qova::test::Logged()) {
			EXPECT_EQ(e.source, kSrc) << e.raw;
			logged.push_back(e.text);
		}
		for (std::string m : c.messages) {
			if (size_t at = m.find("%s"); at != std::string::npos)
				m.replace(at, 2, file);
			wanted.push_back(m);
		}
		EXPECT_EQ(logged, wanted);
		EXPECT_EQ(MOKUCErrGet(), 0x8000);
		EXPECT_STREQ(MOKUCErrorGetFile(), kSrc);
	}
}

TEST_F(RuleReader, CutsTheAdapterNameButUsesItWholeForThePath)
{
	Catalogue();
	// The set keeps 15 characters of the name. The last case has 6 + 14 = 20 and is cut to 6 + 9.
	struct {
		std::string adapter;
		std::string kept;
	} cases[] = {
		{std::string(15, 'a'), std::string(15, 'a')},
		{std::string(16, 'b'), std::string(15, 'b')},
		{"eth0.v" + std::string(14, 'c'), "eth0.v" + std::string(9, 'c')},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.adapter);
		/* a file under the cut name would be read if the path were cut too */
		RuleFile(Section("RULE_00002", FullRule("ALL::src")), c.kept);
		// Has to be written after the file above: for the 15-character name both calls write the
		// same file, and id 1 must be the one that stays.
		RuleFile(Section("RULE_00001", FullRule("ALL::src")), c.adapter);
		qova::RuleSetPtr set;
		ASSERT_EQ(Read(&set, c.adapter), 1);
		EXPECT_EQ(std::string(set->adapter), c.kept);
		// Id 1 comes from the file under the whole name; id 2 would mean that the path was built
		// from the cut one.
		EXPECT_EQ(set->rules->id, 1);
	}
}

TEST_F(RuleReader, RefusesBadArgumentsWithoutOpeningAnything)
{
	// With a working catalogue and real files behind several of the bad names, a call that got
	// past the argument check could succeed, so the -1 below has to come from that check.
	Catalogue();
	/* files that a name escaping the rule directory would reach */
	qova::test::WriteFile(root_ / "/etc/x.conf", Section("RULE_00001", FullRule("ALL::src")));
	qova::test::WriteFile(root_ / "/etc/tc/.conf", Section("RULE_00001", FullRule("ALL::src")));
	qova::test::WriteFile(root_ / "/etc/tc/..conf", Section("RULE_00001", FullRule("ALL::src")));
	qova::test::WriteFile(root_ / "/etc/tc/...conf", Section("RULE_00001", FullRule("ALL::src")));

	/* "<dir>/<adapter>.conf" of exactly 4095 characters fits the 4096-byte buffer */
	const std::string fits(4095 - dir_.size() - strlen("/.conf"), 'n');
	const std::string tooLong = fits + "n";

	struct Case {
		const char *name;
		const char *dir;
		const char *adapter;
		bool nullSet;
	};
	const Case cases[] = {
		{"null dir", nullptr, "eth0", false},
		{"null adapter", dir_.c_str(), nullptr, false},
		{"null set", dir_.c_str(), "eth0", true},
		{"empty name", dir_.c_str(), "", false},
		{"dot", dir_.c_str(), ".", false},
		{"dot dot", dir_.c_str(), "..", false},
		{"parent path", dir_.c_str(), "../x", false},
		{"slash inside", dir_.c_str(), "eth0/x", false},
		{"absolute", dir_.c_str(), "/etc/x", false},
		{"path one over the buffer", dir_.c_str(), tooLong.c_str(), false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qova::test::ClearLog();
		MOKUCErrSetEx(0x0B00, "earlier", 7);
		QOVA_FW_TC_ADAPTER_RULES earlier{};
		QOVA_FW_TC_ADAPTER_RULES *set = &earlier;
		EXPECT_EQ(QOVAFwTcRuleGetByAdapter(c.dir, c.adapter, c.nullSet ? nullptr : &set), -1);
		EXPECT_EQ(set, &earlier);
		// Comparing the whole log, not searching it, shows that nothing else was reported: no
		// catalogue and no file message follows the refusal.
		EXPECT_EQ(LoggedLines(), std::vector<std::string>{std::string(kSrc) + ": Bad parameters"});
		// Bad arguments have a code of their own, 0x0D00, unlike the 0x8000 of a failed read.
		EXPECT_EQ(MOKUCErrGet(), 0x0D00);
		EXPECT_STREQ(MOKUCErrorGetFile(), kSrc);
	}

	/* one character less is read (here: a file that does not exist) */
	qova::RuleSetPtr set;
	EXPECT_EQ(Read(&set, fits), 0);
	EXPECT_NE(set, nullptr);
	/* names with dots that stay inside the directory are fine */
	for (const char *name : {"...", "eth0.100", ".hidden"}) {
		SCOPED_TRACE(name);
		RuleFile(Section("RULE_00005", FullRule("ALL::src")), name);
		EXPECT_EQ(Read(&set, name), 1);
	}
}

TEST_F(RuleReader, OverwritesThePointerWithoutReleasingTheOldSet)
{
	Catalogue();
	RuleFile(Section("RULE_00001", FullRule("SELF:80:src")));
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	ASSERT_EQ(QOVAFwTcRuleGetByAdapter(dir_.c_str(), "eth0", &set), 1);
	// Takes ownership before the second call, which overwrites set and would otherwise lose the
	// only pointer to the first one.
	qova::RuleSetPtr first(set);
	ASSERT_EQ(QOVAFwTcRuleGetByAdapter(dir_.c_str(), "eth0", &set), 1);
	qova::RuleSetPtr second(set);
	ASSERT_NE(first.get(), second.get());
	/* the first set is still whole (ASan would flag a release) */
	EXPECT_STREQ(first->rules->ports, "SELF:80:src");
	EXPECT_STREQ(second->rules->ports, "SELF:80:src");
}

TEST_F(RuleReader, AllocationFailures)
{
	if (!qova::test::kCountingMalloc)
		GTEST_SKIP() << "needs the refusing allocator (not in the sanitizer build)";
	using qova::test::Refuse;
	Catalogue();
	RuleFile(Section("RULE_00001", FullRule("SELF:1:src")) +
		 Section("RULE_00002", FullRule("SELF:2:src")));

	// Each case refuses one allocation, picked by its exact size and by the function that asks for
	// it.
	struct Case {
		const char *name;
		size_t size;
		Refuse kind;
		int rc;
		int code;                        /* the last error afterwards */
		std::vector<std::string> texts;  /* of this source; a trailing '*' matches any rest */
		bool platformSized;              /* the size is the platform's choice */
	};
	// Refusing the set leaves the planted 0x0B00 in place, while the other two cases end with
	// 0x8000 and show 0x200 in their closing message. In the last case a second, readable rule
	// follows the lost one, and the call still fails instead of returning a set with one rule.
	const Case cases[] = {
		{"the set", sizeof(QOVA_FW_TC_ADAPTER_RULES), Refuse::kCalloc, -1, 0x0B00,
		 {"Failed to enum firewall info of eth0, errno=0xB00"}, false},
		{"the section list", sizeof(MOKUC_SZLIST) + 1024 * sizeof(char *), Refuse::kMalloc,
		 -1, 0x8000,
		 {"Failed to MOKUCSzListAlloc, errno=0X200",
		  "Failed to enum firewall info of eth0, errno=0x200"},
		 true},
		/* a rule lost for want of memory fails the read: no caller may miss it */
		{"the first rule record", sizeof(QOVA_FW_RULES), Refuse::kCalloc, -1, 0x8000,
		 {"Fail to init rule structure[0x0200 firewall_tc_buf_rule_init:*",
		  "Failed to enum firewall info of eth0, errno=0x200"},
		 false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qova::test::ClearLog();
		MOKUCErrSetEx(0x0B00, "earlier", 7);
		QOVA_FW_TC_ADAPTER_RULES earlier{};
		QOVA_FW_TC_ADAPTER_RULES *set = &earlier;
		// Armed as the last step before the call, so that no allocation made while preparing the
		// case can use up the refusal.
		qova::test::RefuseNext(c.size, c.kind);
		int rc = QOVAFwTcRuleGetByAdapter(dir_.c_str(), "eth0", &set);
		bool taken = qova::test::RefusalTaken();
		// When the call fails, set still points at the local earlier, which the owner must not
		// release.
		qova::RuleSetPtr owned(set != &earlier ? set : nullptr);
		if (!taken && c.platformSized)
			GTEST_SKIP() << "the platform no longer allocates its list in one block";
		// Without this a case could pass although its allocation was never refused, for instance
		// after a structure changed size.
		ASSERT_TRUE(taken);
		EXPECT_EQ(rc, c.rc);
		if (c.rc < 0)
			EXPECT_EQ(set, &earlier);
		else
			EXPECT_EQ(Chain(set).size(), 1u);
		EXPECT_EQ(MOKUCErrGet(), c.code);

		std::vector<std::string> logged;
		for (const auto &e : qova::test::Logged())
			if (e.source == kSrc)
				logged.push_back(e.text);
		ASSERT_EQ(logged.size(), c.texts.size()) << testing::PrintToString(logged);
		for (size_t i = 0; i < logged.size(); i++) {
			const std::string &want = c.texts[i];
			// Compares only what stands before the '*'. The message about the rule record is thus
			// checked up to the colon after firewall_tc_buf_rule_init, and what follows may change
			// freely.
			if (!want.empty() && want.back() == '*')
				EXPECT_EQ(logged[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
			else
				EXPECT_EQ(logged[i], want);
		}
	}
}

} // namespace
