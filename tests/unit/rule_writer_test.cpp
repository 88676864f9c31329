/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Writing rule files: open, write, close, and what a failed close leaves. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/qovacore.h"
#include "qovatc.h"
#include "support/child.h"
#include "support/fs.h"
#include "support/limits.h"
#include "support/syslog_capture.h"

namespace {

using qova::test::ListDir;
using qova::test::ReadFile;
using qova::test::TempDir;
using qova::test::WasLogged;
using qova::test::WriteFile;

/* A record on the stack; ports points into the object itself. */
struct Rule {
	QOVA_FW_RULES r{};
	std::string ports;

	Rule(int id, std::string p, int enabled, int protocol, int minrate,
	     int maxrate, const char *source, int direction)
		: ports(std::move(p))
	{
		r.id = id;
		r.enabled = enabled;
		r.protocol = protocol;
		r.minrate = minrate;
		r.maxrate = maxrate;
		r.ip_direction = direction;
		// snprintf cuts a source that is too long and ends it with NUL, so a Rule starts out with
		// a valid source; the unterminated case has to overwrite it by hand.
		snprintf(r.source, sizeof r.source, "%s", source);
		// Must come from the member, not from the moved-from parameter p. The pointer holds as
		// long as the string is neither resized nor moved.
		r.ports = ports.data();
	}
	// A copy would carry r.ports of its origin and dangle once that is gone. Arrays such as
	// rules[] still work, because their elements are built in place.
	Rule(const Rule &) = delete;
};

class RuleWriter : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The captured log and the last error are not part of the fixture, so both are cleared
		// before a test.
		qova::test::ClearLog();
		MOKUCErrSetEx(0, "none", 0);
	}

	std::string Conf(const std::string &adapter = "eth0") const
	{
		return dir_ / (adapter + ".conf");
	}
	/* The writer's temporary of adapter open now (its name is unique), or "". */
	std::string Tmp(const std::string &adapter = "eth0") const
	{
		const std::string stem = adapter + ".conf.tmp.";
		for (const std::string &name : ListDir(dir_.path()))
			if (name.size() == stem.size() + 6 && name.compare(0, stem.size(), stem) == 0)
				return dir_ / name;
		return std::string();
	}

	TempDir dir_;
};

// The error state is kept apart from the log, so refusals are checked in both; callers clear it
// first with MOKUCErrSetEx(0, ...), or an older error could pass.
void ExpectError(int code, const char *source)
{
	EXPECT_EQ(MOKUCErrGet(), code);
	EXPECT_STREQ(MOKUCErrorGetFile(), source);
}

/* Restores the file-creation mask so mode tests see exact bits. */
class ScopedUmask {
public:
	explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
	~ScopedUmask() { umask(old_); }

private:
	mode_t old_;
};

// If stat fails, the test is marked as failed and the zeroed st makes this return 0. The mask
// 07777 leaves permission, set-id and sticky bits and drops the file type.
mode_t ModeOf(const std::string &path)
{
	struct stat st{};
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

// What the records a and b of the first test must give. The ids are padded to five digits but not
// cut, and empty ports and source still get their lines, so both sections have eight lines.
const char kTwoSections[] =
	"[RULE_00007]\n"
	"\tports=SELF:80,443,1000-2000:dest\n"
	"\tenabled=1\n"
	"\tprotocol=3\n"
	"\tminrate=100\n"
	"\tmaxrate=2000\n"
	"\tsource=10.0.0.1-10.0.0.9\n"
	"\tip_direction=1\n"
	"[RULE_123456]\n"
	"\tports=\n"
	"\tenabled=0\n"
	"\tprotocol=-1\n"
	"\tminrate=-5\n"
	"\tmaxrate=2147483647\n"
	"\tsource=\n"
	"\tip_direction=0\n";

TEST_F(RuleWriter, WritesExactSectionsAndReplacesRuleFile)
{
	WriteFile(Conf(), "[RULE_00001]\n\tports=ALL::src\n");
	Rule a(7, "SELF:80,443,1000-2000:dest", 1, 3, 100, 2000,
	       "10.0.0.1-10.0.0.9", 1);
	Rule b(123456, "", 0, -1, -5, 2147483647, "", 0);

	FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
	ASSERT_NE(fp, nullptr);
	/* the old rule file stays as it is until close */
	EXPECT_EQ(ReadFile(Conf()), "[RULE_00001]\n\tports=ALL::src\n");
	EXPECT_EQ(QOVAFwTcRuleWrite(fp, &a.r), 0);
	EXPECT_EQ(QOVAFwTcRuleWrite(fp, &b.r), 0);
	// Close is the step that takes effect: it renames the temporary over the old rule file, so the
	// directory ends with one name.
	ASSERT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), 0);

	EXPECT_EQ(ReadFile(Conf()), kTwoSections);
	EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"eth0.conf"});
	EXPECT_TRUE(qova::test::Logged().empty());
}

TEST_F(RuleWriter, RecordsReadBackWithTheSameValues)
{
	// The reader needs a service catalogue; cifs is defined because one record has the ports
	// "SYS:cifs:dest". root must stay alive until the rules are read.
	qova::test::FakeRoot root;
	root.Write("/etc/qova/services.conf", "[cifs]\n\tprotocol=3\n\tports=445\n");
	const std::string long_source(127, '1');
	// Covers the ends of the int range, a negative id, long texts and empty ones. The lowest int
	// is written as -2147483647 - 1 because 2147483648 alone does not fit an int.
	Rule rules[] = {
		{7, "ALL::src", 1, 3, 0, 100, "all", 0},
		{123456, "SELF:80,443,1000-2000:dest", 0, 1, 5, -1, "10.0.0.1-10.0.0.9", 1},
		{0, "SYS:cifs:dest", 1, 2, 2147483647, -2147483647 - 1, "192.168.0.0/24", -7},
		{-3, "SELF:" + std::string(1500, '9'), 1, 3, 1, 2, long_source.c_str(), 1},
		{42, "", 0, 1, 1, 2, "", 0},
	};
	FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
	ASSERT_NE(fp, nullptr);
	for (const Rule &r : rules)
		EXPECT_EQ(QOVAFwTcRuleWrite(fp, &r.r), 0);
	ASSERT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), 0);

	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	ASSERT_EQ(QOVAFwTcRuleGetByAdapter(dir_.path().c_str(), "eth0", &set), 5)
		<< testing::PrintToString(qova::test::LoggedLines());
	const QOVA_FW_RULES *got = set->rules;
	for (const Rule &want : rules) {
		ASSERT_NE(got, nullptr);
		SCOPED_TRACE(want.r.id);
		EXPECT_EQ(got->id, want.r.id);
		EXPECT_EQ(got->enabled, want.r.enabled);
		EXPECT_STREQ(got->ports, want.r.ports);
		EXPECT_EQ(got->protocol, want.r.protocol);
		EXPECT_EQ(got->minrate, want.r.minrate);
		EXPECT_EQ(got->maxrate, want.r.maxrate);
		EXPECT_STREQ(got->source, want.r.source);
		EXPECT_EQ(got->ip_direction, want.r.ip_direction);
		got = got->next;
	}
	EXPECT_EQ(got, nullptr);
	QOVAFwTcRulesFreeByAdapter(set);
}

// The width of five counts the minus sign: -3 becomes "-0003", while 100000 is wider and is
// written in full.
TEST_F(RuleWriter, SectionHeaderIsZeroFilledId)
{
	const struct {
		int id;
		const char *header;
	} cases[] = {
		{7, "[RULE_00007]\n"},
		{0, "[RULE_00000]\n"},
		{99999, "[RULE_99999]\n"},
		{100000, "[RULE_100000]\n"},
		{-3, "[RULE_-0003]\n"},
	};
	for (const auto &c : cases) {
		Rule r(c.id, "ALL::src", 1, 1, 1, 2, "all", 0);
		FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
		ASSERT_NE(fp, nullptr);
		EXPECT_EQ(QOVAFwTcRuleWrite(fp, &r.r), 0);
		ASSERT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), 0);
		std::string text = ReadFile(Conf());
		// The first tab starts the ports line, so this cuts out the header with its line feed.
		EXPECT_EQ(text.substr(0, text.find('\t')), c.header) << c.id;
	}
}

// Opening begins an empty temporary and close installs it, so a caller that writes nothing wipes
// the existing rules.
TEST_F(RuleWriter, OpenThenCloseLeavesEmptyRuleFile)
{
	WriteFile(Conf(), "[RULE_00001]\n\tports=ALL::src\n");
	FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
	ASSERT_NE(fp, nullptr);
	ASSERT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), 0);
	EXPECT_EQ(ReadFile(Conf()), "");
	EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"eth0.conf"});
}

struct KeptCase {
	const char *label;
	std::string before;
	std::string kept; /* what stands above the new rule */
};

/* The adapter's own sections survive a rewrite as they stand, at the top. */
TEST_F(RuleWriter, RewriteKeepsTheAdapterSections)
{
	qova::test::FakeRoot root;
	root.Write("/etc/qova/services.conf", "[cifs]\n\tprotocol=3\n\tports=445\n");
	const std::string rule = "[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n";
	const std::string settings = "[ADAPTER]\n\tlink_rate=950\n\tleaf=fq_codel\n";
	const KeptCase cases[] = {
		{"none", rule, ""},
		{"above the rules", settings + rule, settings},
		{"below the rules", rule + settings, settings},
		{"between rules, a comment and CRLF in it",
		 rule + "[ADAPTER]\r\n# the modem syncs at 1000\n\tlink_rate=950\r\n" +
			 "[RULE_00002]\n\tports=ALL::src\n",
		 "[ADAPTER]\r\n# the modem syncs at 1000\n\tlink_rate=950\r\n"},
		{"last line without line feed", rule + "[ADAPTER]\n\toverhead=34",
		 "[ADAPTER]\n\toverhead=34\n"},
		{"indented header, two of them, and another ADAPTER name",
		 "  [ADAPTER]\n\tlink_rate=1\n" + rule + "[ADAPTER_note]\n\tx=y\n[Foo]\n\tz=1\n",
		 "  [ADAPTER]\n\tlink_rate=1\n[ADAPTER_note]\n\tx=y\n"},
		/* a key line before any header belongs to no section, a commented header to none */
		{"no header of its own", "\tlink_rate=5\n#[ADAPTER]\n" + rule, ""},
	};
	/* one adapter per case: a file this test rewrites behind the writer's back is refused */
	int n = 0;
	for (const KeptCase &c : cases) {
		SCOPED_TRACE(c.label);
		const std::string adapter = "eth" + std::to_string(n++);
		WriteFile(Conf(adapter), c.before);
		FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), adapter.c_str());
		ASSERT_NE(fp, nullptr);
		Rule r(3, "SELF:22", 1, 1, 10, 20, "all", 0);
		ASSERT_EQ(QOVAFwTcRuleWrite(fp, &r.r), 0);
		ASSERT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, adapter.c_str()), 0);
		EXPECT_EQ(ReadFile(Conf(adapter)), c.kept + "[RULE_00003]\n\tports=SELF:22\n\tenabled=1\n"
								"\tprotocol=1\n\tminrate=10\n\tmaxrate=20\n"
								"\tsource=all\n\tip_direction=0\n");
		/* the reader still takes exactly the rules */
		QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
		EXPECT_EQ(QOVAFwTcRuleGetByAdapter(dir_.path().c_str(), adapter.c_str(), &set), 1);
		QOVAFwTcRulesFreeByAdapter(set);
	}
}

TEST_F(RuleWriter, OpenCreatesMissingDirectoryWithMode0644)
{
	// With no mask in force, the mode of the new directory is exactly what the writer asked for.
	ScopedUmask mask(0);
	std::string rules = dir_ / "tc";
	FILE *fp = QOVAFwTcRuleOpen(rules.c_str(), "eth0");
	// 0644 has no search bit, so without root rights the temporary cannot be created inside.
	EXPECT_EQ(ModeOf(rules), 0644u);
	/* only a process that may bypass directory permissions gets a stream */
	if (geteuid() != 0) {
		EXPECT_EQ(fp, nullptr);
		return;
	}
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(QOVAFwTcRuleClose(rules.c_str(), fp, "eth0"), 0);
}

TEST_F(RuleWriter, OpenKeepsModeOfExistingDirectory)
{
	std::string rules = dir_ / "tc";
	ASSERT_EQ(mkdir(rules.c_str(), 0700), 0);
	FILE *fp = QOVAFwTcRuleOpen(rules.c_str(), "eth0");
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(QOVAFwTcRuleClose(rules.c_str(), fp, "eth0"), 0);
	EXPECT_EQ(ModeOf(rules), 0700u);
}

TEST_F(RuleWriter, OpenFailuresAreLogged)
{
	WriteFile(dir_ / "plain", "x");
	const struct {
		std::string rules;
		std::string message;
	} cases[] = {
		{dir_ / "missing/tc",
		 "Failed to mkdir " + (dir_ / "missing/tc") +
			 ", errno=No such file or directory"},
		{dir_ / "plain",
		 "Failed to fopen " + (dir_ / "plain/eth0.conf.tmp.XXXXXX") +
			 ", errno=Not a directory"},
	};
	for (const auto &c : cases) {
		qova::test::ClearLog();
		EXPECT_EQ(QOVAFwTcRuleOpen(c.rules.c_str(), "eth0"), nullptr);
		EXPECT_TRUE(WasLogged("firewall_tc_rule_open", c.message))
			<< c.rules;
	}
	EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"plain"});
}

/*
 * "%s/%s.conf.tmp.XXXXXX" of the directory and a name of this length takes
 * total bytes without its NUL.
 */
std::string NameForPathLength(const std::string &dir, size_t total)
{
	return std::string(total - dir.size() - strlen("/.conf.tmp.XXXXXX"), 'a');
}

TEST_F(RuleWriter, OpenRefusesBadParameters)
{
	// Not created here, so the empty listing at the end shows that a refusal comes before mkdir.
	std::string rules = dir_ / "tc";
	std::string too_long = NameForPathLength(rules, 4096);
	const struct {
		const char *dir;
		const char *adapter;
	} cases[] = {
		{nullptr, "eth0"},   {rules.c_str(), nullptr},
		{rules.c_str(), ""}, {rules.c_str(), "."},
		{rules.c_str(), ".."}, {rules.c_str(), "../eth0"},
		{rules.c_str(), "a/b"}, {rules.c_str(), too_long.c_str()},
	};
	for (const auto &c : cases) {
		qova::test::ClearLog();
		MOKUCErrSetEx(0, "none", 0);
		EXPECT_EQ(QOVAFwTcRuleOpen(c.dir, c.adapter), nullptr);
		EXPECT_TRUE(WasLogged("firewall_tc_rule_open", "Bad parameters"));
		ExpectError(0x0D00, "firewall_tc_rule_open");
	}
	/* refused before anything was created */
	EXPECT_TRUE(ListDir(dir_.path()).empty());
}

TEST_F(RuleWriter, LongestPathThatFitsIsNotRefused)
{
	std::string name = NameForPathLength(dir_.path(), 4095);
	EXPECT_EQ(QOVAFwTcRuleOpen(dir_.path().c_str(), name.c_str()), nullptr);
	/* the name passes the length check and meets the file system's limit */
	EXPECT_FALSE(WasLogged("firewall_tc_rule_open", "Bad parameters"));
	EXPECT_TRUE(WasLogged("firewall_tc_rule_open",
			      "Failed to fopen " + dir_.path() + "/" + name +
				      ".conf.tmp.XXXXXX, errno=File name too long"));
}

TEST_F(RuleWriter, WriteRefusesBadRecordsAndWritesNothing)
{
	Rule good(1, "ALL::src", 1, 1, 10, 20, "all", 0);
	const char kGood[] = "[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n"
			     "\tprotocol=1\n\tminrate=10\n\tmaxrate=20\n"
			     "\tsource=all\n\tip_direction=0\n";
	// Written as it is, this text would end the ports line and start a section RULE_00009 of its
	// own.
	Rule nl_ports(2, "SELF:80\n[RULE_00009]\n\tports=ALL::src", 1, 1, 1, 2,
		      "all", 0);
	Rule cr_ports(3, "ALL::src\r", 1, 1, 1, 2, "all", 0);
	Rule nl_source(4, "ALL::src", 1, 1, 1, 2, "all\n\tenabled=1", 0);
	Rule cr_source(5, "ALL::src", 1, 1, 1, 2, "10.0.0.1\r", 0);
	Rule null_ports(6, "ALL::src", 1, 1, 1, 2, "all", 0);
	null_ports.r.ports = nullptr;
	Rule unterminated(7, "ALL::src", 1, 1, 1, 2, "all", 0);
	// Fills the array to its last byte, so a search for the end of the text would run past it
	// unless bounded by the array size.
	memset(unterminated.r.source, 'x', sizeof unterminated.r.source);

	FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(QOVAFwTcRuleWrite(fp, &good.r), 0);
	const struct {
		FILE *fp;
		const QOVA_FW_RULES *rule;
		const char *what;
	} cases[] = {
		{nullptr, &good.r, "null stream"},
		{fp, nullptr, "null rule"},
		{fp, &null_ports.r, "null ports"},
		{fp, &nl_ports.r, "line feed in ports"},
		{fp, &cr_ports.r, "carriage return in ports"},
		{fp, &nl_source.r, "line feed in source"},
		{fp, &cr_source.r, "carriage return in source"},
		{fp, &unterminated.r, "source without NUL"},
	};
	for (const auto &c : cases) {
		qova::test::ClearLog();
		MOKUCErrSetEx(0, "none", 0);
		EXPECT_EQ(QOVAFwTcRuleWrite(c.fp, c.rule), -1) << c.what;
		EXPECT_TRUE(WasLogged("firewall_tc_rule_write", "Bad parameters"))
			<< c.what;
		ExpectError(0x0D00, "firewall_tc_rule_write");
	}
	// A refused record does not spoil the stream: close succeeds and the file holds the good
	// record alone.
	ASSERT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), 0);
	EXPECT_EQ(ReadFile(Conf()), kGood);
}

TEST_F(RuleWriter, CloseRefusesBadParametersAndKeepsStreamOpen)
{
	WriteFile(Conf(), "old\n");
	/* "<dir>/<name>.conf" one byte longer than the buffer holds */
	std::string too_long(4096 - dir_.path().size() - strlen("/.conf"), 'a');
	const struct {
		bool dir;
		bool fp;
		const char *adapter;
	} cases[] = {
		{false, true, "eth0"}, {true, false, "eth0"}, {true, true, nullptr},
		{true, true, ""},      {true, true, ".."},    {true, true, "x/eth0"},
		{true, true, too_long.c_str()},
	};
	for (const auto &c : cases) {
		FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
		ASSERT_NE(fp, nullptr);
		qova::test::ClearLog();
		MOKUCErrSetEx(0, "none", 0);
		EXPECT_EQ(QOVAFwTcRuleClose(c.dir ? dir_.path().c_str() : nullptr,
					    c.fp ? fp : nullptr, c.adapter),
			  -1);
		EXPECT_TRUE(WasLogged("firewall_tc_rule_close", "Bad parameters"));
		ExpectError(0x0D00, "firewall_tc_rule_close");
		/* still ours: writable, and closable by close */
		EXPECT_GE(fputs("[RULE_00001]\n", fp), 0);
		std::string tmp = Tmp();
		EXPECT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), 0);
		EXPECT_EQ(ReadFile(Conf()), "[RULE_00001]\n");
		EXPECT_FALSE(qova::test::FileExists(tmp));
		WriteFile(Conf(), "old\n");
	}
	/* a stream that open did not hand out is not closed, nor installed */
	FILE *other = fopen((dir_ / "other").c_str(), "w");
	ASSERT_NE(other, nullptr);
	qova::test::ClearLog();
	EXPECT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), other, "eth0"), -1);
	EXPECT_TRUE(WasLogged("firewall_tc_rule_close",
			      "Bad parameters: the stream was not opened by QOVAFwTcRuleOpen"));
	EXPECT_GE(fputs("x\n", other), 0);
	EXPECT_EQ(fclose(other), 0);
	EXPECT_EQ(ReadFile(Conf()), "old\n");
}

/*
 * The temporary is the stream's own: a close that names another adapter
 * installs it as that adapter's rule file, and no other writer's temporary
 * is ever taken for it.
 */
TEST_F(RuleWriter, CloseWithAnotherAdapterInstallsTheStreamThere)
{
	Rule r(1, "ALL::src", 1, 1, 10, 20, "all", 0);
	WriteFile(dir_ / "eth1.conf.tmp.AbCdEf", "another writer's\n");
	FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(QOVAFwTcRuleWrite(fp, &r.r), 0);
	EXPECT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth1"), 0);
	EXPECT_EQ(ReadFile(Conf("eth1")).substr(0, 13), "[RULE_00001]\n");
	EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"eth1.conf", "eth1.conf.tmp.AbCdEf"}));
}

TEST_F(RuleWriter, CloseRefusesAFileWithARuleIdTwice)
{
	WriteFile(Conf(), "old\n");
	for (std::pair<int, int> ids : {std::pair{1, 1}, std::pair{-7, -7}, std::pair{123456, 123456}}) {
		SCOPED_TRACE(ids.first);
		Rule a(ids.first, "SELF:80:src", 1, 1, 10, 20, "all", 0);
		// A different id in between, so the duplicate is found although the two are not
		// neighbours.
		Rule other(ids.first + 1, "SELF:82:src", 1, 1, 10, 20, "all", 0);
		Rule b(ids.second, "SELF:81:src", 1, 1, 10, 20, "all", 0);
		FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
		ASSERT_NE(fp, nullptr);
		EXPECT_EQ(QOVAFwTcRuleWrite(fp, &a.r), 0);
		EXPECT_EQ(QOVAFwTcRuleWrite(fp, &other.r), 0);
		EXPECT_EQ(QOVAFwTcRuleWrite(fp, &b.r), 0);
		// Duplicates pass the single writes and are found at close, which then deletes the
		// temporary too.
		EXPECT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), -1);
		EXPECT_EQ(ReadFile(Conf()), "old\n");
		EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"eth0.conf"});
		EXPECT_TRUE(WasLogged("firewall_tc_rule_close",
				      "Refused to write " + Conf() + ": rule " +
					      std::to_string(ids.first) +
					      " appears twice, and the second would read back as "
					      "a copy of the first"));
	}
}

TEST_F(RuleWriter, AReplacedRuleFileKeepsItsMode)
{
	// 0400 works although the file is read-only, as a rename needs rights on the directory and not
	// on the file replaced.
	for (mode_t mode : {0600, 0640, 0644, 0400}) {
		SCOPED_TRACE(mode);
		WriteFile(Conf(), "old\n", static_cast<int>(mode));
		ASSERT_EQ(chmod(Conf().c_str(), mode), 0);
		Rule r(1, "ALL::src", 1, 1, 10, 20, "all", 0);
		FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
		ASSERT_NE(fp, nullptr);
		EXPECT_EQ(QOVAFwTcRuleWrite(fp, &r.r), 0);
		EXPECT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), 0);
		struct stat st{};
		ASSERT_EQ(stat(Conf().c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, mode);
		EXPECT_EQ(ReadFile(Conf()).substr(0, 13), "[RULE_00001]\n");
	}
}

TEST_F(RuleWriter, FailedRenameLeavesTemporaryAndRuleFile)
{
	/* a non-empty directory under the rule file's name cannot be replaced */
	WriteFile(Conf() + "/keep", "x");
	Rule r(1, "ALL::src", 1, 1, 10, 20, "all", 0);
	FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
	ASSERT_NE(fp, nullptr);
	EXPECT_EQ(QOVAFwTcRuleWrite(fp, &r.r), 0);
	std::string tmp = Tmp();
	EXPECT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), -1);
	EXPECT_TRUE(WasLogged("firewall_tc_rule_close",
			      "failed to rename " + tmp + " to " + Conf() +
				      ", errno=Is a directory"));
	EXPECT_EQ(ReadFile(tmp).substr(0, 13), "[RULE_00001]\n");
	/* the next open of eth0 removes what the failed one left */
	fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
	ASSERT_NE(fp, nullptr);
	EXPECT_FALSE(qova::test::FileExists(tmp));
	EXPECT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), -1);
	EXPECT_EQ(ListDir(Conf()), std::vector<std::string>{"keep"});
}

/* A file size limit below the section: the flush at close fails with EFBIG. */
TEST_F(RuleWriter, WriteErrorKeepsOldRuleFile)
{
	const std::string old = "[RULE_00001]\n\tports=ALL::src\n";
	WriteFile(Conf(), old);
	Rule r(1, "ALL::src", 1, 1, 10, 20, "all", 0);
	std::string tmp;
	int closed = qova::test::WithFileSizeLimit(16, [&] {
		FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
		EXPECT_NE(fp, nullptr);
		if (!fp)
			return 0;
		tmp = Tmp();
		EXPECT_EQ(QOVAFwTcRuleWrite(fp, &r.r), 0);
		return QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0");
	});
	EXPECT_EQ(closed, -1);
	EXPECT_TRUE(WasLogged("firewall_tc_rule_close",
			      "Failed to write " + tmp + ", errno=File too large"));
	EXPECT_EQ(ReadFile(Conf()), old);
	EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"eth0.conf"});
}

/*
 * A link planted under the temporary's name (by another user, or left
 * anywhere): the writer neither writes through it nor fails because of it.
 */
TEST_F(RuleWriter, APlantedLinkIsNeverWrittenThrough)
{
	TempDir elsewhere;
	const std::string victim = elsewhere / "victim";
	struct Case {
		const char *name;
		std::string target;
	};
	const Case cases[] = {
		{"a link to an existing file", victim},
		{"a link to a file not yet there", elsewhere / "created"},
		{"a dangling relative link", "nowhere/at/all"},
		{"a link to /dev/full", "/dev/full"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		WriteFile(victim, "victim\n");
		/* under the old fixed name and under a name of the unique form */
		for (const char *name : {"eth0.conf.tmp", "eth0.conf.tmp.AAAAAA"}) {
			unlink((dir_ / name).c_str());
			ASSERT_EQ(symlink(c.target.c_str(), (dir_ / name).c_str()), 0);
		}
		Rule r(1, "ALL::src", 1, 1, 10, 20, "all", 0);
		FILE *fp = QOVAFwTcRuleOpen(dir_.path().c_str(), "eth0");
		ASSERT_NE(fp, nullptr);
		EXPECT_EQ(QOVAFwTcRuleWrite(fp, &r.r), 0);
		EXPECT_EQ(QOVAFwTcRuleClose(dir_.path().c_str(), fp, "eth0"), 0);
		EXPECT_EQ(ReadFile(victim), "victim\n");
		EXPECT_FALSE(qova::test::FileExists(elsewhere / "created"));
		struct stat st{};
		ASSERT_EQ(lstat(Conf().c_str(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(ReadFile(Conf()).substr(0, 13), "[RULE_00001]\n");
		EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"eth0.conf"});
	}
}

/*
 * A real full file system: a 64 KiB tmpfs in a private mount namespace of a
 * child process. The child writes far more than fits and reports back.
 */
TEST_F(RuleWriter, FullDiskDuringCloseKeepsOldRuleFile)
{
	std::optional<std::string> report = qova::test::ReportFromChild([this]() -> std::string {
		if (unshare(CLONE_NEWNS) != 0)
			return std::string("skip: unshare(CLONE_NEWNS): ") + strerror(errno);
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("skip: private /: ") + strerror(errno);
		const std::string mnt = dir_.path();
		if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
			return std::string("skip: mount tmpfs: ") + strerror(errno);

		const std::string old = "[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n";
		WriteFile(mnt + "/eth0.conf", old);
		qova::test::ClearLog();
		std::string out;
		FILE *fp = QOVAFwTcRuleOpen(mnt.c_str(), "eth0");
		if (!fp)
			return "open failed";
		const std::string tmp = Tmp();
		Rule r(1, std::string(900, '1'), 1, 1, 10, 20, "all", 0);
		for (int i = 0; i < 200; i++) {
			r.r.id = i;
			QOVAFwTcRuleWrite(fp, &r.r);
		}
		out += "close=" + std::to_string(QOVAFwTcRuleClose(mnt.c_str(), fp, "eth0")) + "\n";
		out += std::string("same=") + (ReadFile(mnt + "/eth0.conf") == old ? "1" : "0") + "\n";
		for (const std::string &name : ListDir(mnt))
			out += "entry=" + name + "\n";
		out += std::string("logged=") +
		       (WasLogged("firewall_tc_rule_close",
				  "Failed to write " + tmp + ", errno=No space left on device")
				? "1"
				: "0") +
		       "\n";
		return out;
	});
	ASSERT_TRUE(report);
	const std::string &got = *report;
	if (got.rfind("skip: ", 0) == 0)
		GTEST_SKIP() << "no private tmpfs here (" << got.substr(6) << ")";
	EXPECT_EQ(got, "close=-1\nsame=1\nentry=eth0.conf\nlogged=1\n");
}

} // namespace
