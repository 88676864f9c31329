/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A rule file that cannot be read whole fails the read, so no caller
 * rewrites or compiles it without the rules it missed: sections whose read
 * fails, a file replaced or removed between the listing and a section, a
 * file that cannot be looked at. The section reads of the platform are
 * interposed here to fail or to change the file at a chosen call.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "dump_support.h"
#include "internal/api.h"
#include "internal/raii.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

namespace {

/* Runs before the n-th section read from now (1 = the next), once. */
int g_countdown = 0;
std::function<int()> g_before;
/* The n-th section name from now comes back as null. */
int g_nullName = 0;

} // namespace

extern "C" int MOKUCFileGetSection(const char *path, const char *section, PMOKUC_SZHASH *hash)
{
	using Fn = int (*)(const char *, const char *, PMOKUC_SZHASH *);
	static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "MOKUCFileGetSection"));
	if (g_countdown > 0 && --g_countdown == 0 && g_before) {
		int r = g_before();
		if (r < 0)
			return r;
	}
	return real ? real(path, section, hash) : -1;
}

extern "C" char *MOKUCSzListGet(PMOKUC_SZLIST list, int index)
{
	using Fn = char *(*)(PMOKUC_SZLIST, int);
	static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "MOKUCSzListGet"));
	if (g_nullName > 0 && --g_nullName == 0)
		return nullptr;
	return real ? real(list, index) : nullptr;
}

namespace {

using namespace qova::test;

constexpr const char kSrc[] = "firewall_tc_rule_get_by_adapter";

/* Some message of the reader holds text. */
bool Mentions(const std::string &text)
{
	for (const LogEntry &e : Logged())
		if (e.source == kSrc && e.text.find(text) != std::string::npos)
			return true;
	return false;
}

std::string Rule(int id, const char *ports)
{
	char head[32];
	snprintf(head, sizeof head, "[RULE_%05d]\n", id);
	return std::string(head) + "\tports=" + ports +
	       "\n\tenabled=1\n\tprotocol=1\n\tminrate=10\n\tmaxrate=100\n"
	       "\tsource=all\n\tip_direction=0\n";
}

const std::string kThreeRules = Rule(1, "SELF:80:src") + Rule(2, "SELF:81:src") +
				Rule(3, "SELF:82:src");

class ReaderFailure : public ::testing::Test {
protected:
	void SetUp() override
	{
		root_.Write("/etc/qova/services.conf", "[cifs]\n\tprotocol=3\n\tports=445\n");
		root_.Write("/etc/tc/eth0.conf", kThreeRules);
		ClearLog();
	}
	void TearDown() override
	{
		g_countdown = 0;
		g_before = nullptr;
		g_nullName = 0;
	}
	std::string Path() const { return root_ / "/etc/tc/eth0.conf"; }
	std::string Dir() const { return root_ / "/etc/tc"; }

	FakeRoot root_;
};

struct FailCase {
	const char *name;
	int at;                  /* which section read is disturbed */
	std::function<int(const std::string &path)> disturb;
	const char *message;     /* logged before the closing message; '|' between alternatives */
};

TEST_F(ReaderFailure, ASectionThatCannotBeReadFailsTheWholeRead)
{
	const FailCase cases[] = {
		{"an I/O error on the second section", 2,
		 [](const std::string &) {
			 errno = EIO;
			 return -1;
		 },
		 "failed to MOKUCFileGetSection"},
		{"the file replaced before the third section", 3,
		 [](const std::string &path) {
			 WriteFile(path + ".new", Rule(1, "SELF:80:src") + Rule(2, "SELF:81:src"));
			 return rename((path + ".new").c_str(), path.c_str());
		 },
		 "changed while it was read"},
		{"the file removed before the second section", 2,
		 [](const std::string &path) { return unlink(path.c_str()); },
		 /* the platform may still answer from the copy it parsed */
		 "section name: RULE_00002, nFields: -1|changed while it was read"},
		{"the file rewritten in place with the same sections", 1,
		 [](const std::string &path) {
			 WriteFile(path, kThreeRules + "\n");
			 return 0;
		 },
		 "changed while it was read"},
	};
	for (const FailCase &c : cases) {
		SCOPED_TRACE(c.name);
		root_.Write("/etc/tc/eth0.conf", kThreeRules);
		ClearLog();
		std::string path = Path();
		g_countdown = c.at;
		g_before = [&] { return c.disturb(path); };
		QOVA_FW_TC_ADAPTER_RULES marker{};
		QOVA_FW_TC_ADAPTER_RULES *set = &marker;
		EXPECT_EQ(QOVAFwTcRuleGetByAdapter(Dir().c_str(), "eth0", &set), -1);
		EXPECT_EQ(set, &marker);
		EXPECT_EQ(MOKUCErrGet(), 0x8000);
		bool any = false;
		std::string alternatives = c.message;
		for (size_t start = 0, bar;; start = bar + 1) {
			bar = alternatives.find('|', start);
			any = any || Mentions(alternatives.substr(start, bar - start));
			if (bar == std::string::npos)
				break;
		}
		EXPECT_TRUE(any) << testing::PrintToString(LoggedLines());
		EXPECT_TRUE(Mentions("Failed to enum firewall info of eth0"));
	}
}

TEST_F(ReaderFailure, AMissingSectionNameFailsTheRead)
{
	g_nullName = 2;
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	EXPECT_EQ(QOVAFwTcRuleGetByAdapter(Dir().c_str(), "eth0", &set), -1);
	EXPECT_EQ(set, nullptr);
	EXPECT_TRUE(Mentions("section name is NULL"));
}

TEST_F(ReaderFailure, AFileThatCannotBeLookedAtIsNoEmptyFile)
{
	/* a link to itself: stat fails with ELOOP, not ENOENT */
	unlink(Path().c_str());
	ASSERT_EQ(symlink("eth0.conf", Path().c_str()), 0);
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	EXPECT_EQ(QOVAFwTcRuleGetByAdapter(Dir().c_str(), "eth0", &set), -1);
	EXPECT_EQ(set, nullptr);
	EXPECT_TRUE(Mentions("Failed to stat"));

	/* a file that is simply not there still reads as no rules */
	unlink(Path().c_str());
	EXPECT_EQ(QOVAFwTcRuleGetByAdapter(Dir().c_str(), "eth0", &set), 0);
	qova::RuleSetPtr owned(set);
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(set->rules, nullptr);
}

TEST_F(ReaderFailure, AnEmptySectionIsStillSkipped)
{
	root_.Write("/etc/tc/eth0.conf", Rule(1, "SELF:80:src") + "[RULE_00002]\n" +
						  Rule(3, "SELF:82:src"));
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	EXPECT_EQ(QOVAFwTcRuleGetByAdapter(Dir().c_str(), "eth0", &set), 2);
	qova::RuleSetPtr owned(set);
	EXPECT_TRUE(Mentions("failed to MOKUCFileGetSection, path: " + Path() +
			     ", section name: RULE_00002, nFields: 0"));
}

TEST_F(ReaderFailure, TheDumpFailsAsAWholeAndInstallsNothing)
{
	InstallFixture(root_, "worked_example");
	TempDir out;
	WriteFile(out / "tc_rules.dump", "old4");
	WriteFile(out / "tc_6_rules.dump", "old6");
	WriteFile(out / "tc_cmd.sh", "oldcmd");
	WriteFile(out / "tc_cmd.sh.reset", "oldreset");
	auto before = Snapshot(out.path());
	QOVA_FW_TC_DUMP_PATHS paths = DumpPaths(out.path());
	g_countdown = 2;
	g_before = [] {
		errno = EIO;
		return -1;
	};
	EXPECT_EQ(QOVAFwTcRulesDump(Dir().c_str(), &paths), -1);
	EXPECT_EQ(Snapshot(out.path()), before);

	/* the same system without the fault dumps */
	EXPECT_GT(QOVAFwTcRulesDump(Dir().c_str(), &paths), 0);
	EXPECT_NE(Snapshot(out.path()), before);
}

} // namespace
