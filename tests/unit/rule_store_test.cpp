/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Rule store maintenance under a fake root: the reset of every rule file in
 * /etc/tc with the stop command, and the move of an adapter's rule file.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/qovacore.h"
#include "qovatc.h"
#include "support/child.h"
#include "support/control_script.h"
#include "support/fs.h"
#include "support/limits.h"
#include "support/syslog_capture.h"

namespace {

using qova::test::ListDir;
using qova::test::ReadFile;
using qova::test::WasLogged;
using Names = std::vector<std::string>;

constexpr char kReset[] = "firewall_tc_reset";
// Serves twice: as the log source in WasLogged and as the name MOKUCErrorGetFile() must return
// after a refused or failed move.
constexpr char kChange[] = "firewall_change_interface";

std::string Fixture(const std::string &rel)
{
	return std::string(QOVATC_SOURCE_DIR) + "/tests/fixtures/store/" + rel;
}

// Common ground of both halves: a fake root with a service catalogue and a control script that
// exits 0. Derived tests call a library function and then compare three things: the files in
// /etc/tc, the captured log and the arguments the script recorded.
class Store : public qova::test::ControlScriptTest {
protected:
	void SetUp() override
	{
		ControlScriptTest::SetUp();
		// The rule reader needs this catalogue: once ReaderFailureLeavesFilesAndGoesOn deletes it,
		// existing rule files fail to read.
		root_.Write("/etc/qova/services.conf", ReadFile(Fixture("services.conf")));
		InstallScript(0);
	}

	// Tc("") gives the rule directory itself with a trailing slash, which is how tests create it,
	// clear it and hand it to the reader.
	std::string Tc(const std::string &name) const { return root_ / ("/etc/tc/" + name); }
	// Tests compare the complete list, so a temporary left behind fails them as surely as a
	// missing rule file. Expected names stand in byte order: ".hidden.conf", "README", "eth0.bak".
	Names TcNames() const { return ListDir(root_ / "/etc/tc"); }
};

/* ---- reset ---- */

class Reset : public Store {
protected:
	// Called by the tests that need it and not from SetUp, because WithoutRuleDirectoryStillStops
	// must start without /etc/tc.
	void CopyFixtureTc()
	{
		std::filesystem::copy(Fixture("reset/etc/tc"), root_ / "/etc/tc",
				      std::filesystem::copy_options::recursive);
	}
};

TEST_F(Reset, DisablesEveryRuleInFileOrderAndStops)
{
	CopyFixtureTc();
	QOVAFwTcReset();

	/* rules the reader returned, in file order, with enabled=0 */
	EXPECT_EQ(ReadFile(Tc(".hidden.conf")),
		  ReadFile(Fixture("reset/expected/.hidden.conf")));
	/*
	 * eth0.conf holds what a rewrite cannot carry over (an unknown
	 * section, a rule without a key, an unknown service): left as it is
	 */
	EXPECT_EQ(ReadFile(Tc("eth0.conf")), ReadFile(Fixture("reset/etc/tc/eth0.conf")));
	EXPECT_TRUE(WasLogged(kReset, "Left /etc/tc/eth0.conf as it is: 1 of its sections give no "
				      "rule, and a rewrite would drop them"));
	/* no rule the reader accepts: not rewritten */
	for (const char *same : {"eth2.conf", "eth0.bak", "eth1.conf.Xy12Ab",
				 "eth2.conf.tmp", "eth0.conf.tmp", "README"})
		EXPECT_EQ(ReadFile(Tc(same)), ReadFile(Fixture("reset/etc/tc/") + same)) << same;
	EXPECT_EQ(TcNames(), (Names{".hidden.conf", "README", "eth0.bak", "eth0.conf", "eth0.conf.tmp",
				    "eth1.conf.Xy12Ab", "eth2.conf", "eth2.conf.tmp"}));
	EXPECT_EQ(TakeArgs(), "1\nstop\n");
	EXPECT_TRUE(WasLogged("firewall_tc_rule_get_by_adapter", "Failed to get rule field"));
}

/*
 * What the reader does not turn into a rule exactly as it stands is not
 * rewritten: the file stays, with a message, and the other files are
 * disabled as usual.
 */
TEST_F(Reset, LeavesWhatItCannotRepresent)
{
	const std::string rule = "\tenabled=1\n\tprotocol=1\n\tminrate=1\n\tmaxrate=10\n";
	const struct {
		const char *what;
		std::string text;
		std::string why;
	} cases[] = {
		{"an unknown service", "[RULE_00001]\n\tports=SYS:nosuchsvc:src\n" + rule,
		 "1 of its sections give no rule, and a rewrite would drop them"},
		{"a service list the catalogue cuts", "[RULE_00001]\n\tports=SYS:nosuchsvc,cifs:src\n" + rule,
		 "[RULE_00001] ports=SYS:nosuchsvc,cifs:src would be written as SYS:cifs:src"},
		{"a missing key", "[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n",
		 "1 of its sections give no rule, and a rewrite would drop them"},
		{"a key written with spaces", "[RULE_00001]\n\tports = SELF:80:src\n" + rule,
		 "1 of its sections give no rule, and a rewrite would drop them"},
		{"an unknown section", "[RULE_00001]\n\tports=ALL::src\n" + rule + "[notes]\n\tx=1\n",
		 "1 of its sections give no rule, and a rewrite would drop them"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::filesystem::remove_all(Tc(""));
		/* with a rule that is read whole, so the file is one to rewrite */
		const std::string text = c.text + "[RULE_00009]\n\tports=ALL::src\n" + rule;
		root_.Write("/etc/tc/eth0.conf", text);
		root_.Write("/etc/tc/eth1.conf", "[RULE_00001]\n\tports=ALL::src\n" + rule);
		qova::test::ClearLog();
		QOVAFwTcReset();
		EXPECT_EQ(ReadFile(Tc("eth0.conf")), text);
		EXPECT_TRUE(WasLogged(kReset, "Left /etc/tc/eth0.conf as it is: " + c.why))
			<< testing::PrintToString(qova::test::LoggedLines());
		EXPECT_NE(ReadFile(Tc("eth1.conf")).find("\tenabled=0\n"), std::string::npos);
		TakeArgs();
	}
}

TEST_F(Reset, KeepsTheAdapterSection)
{
	const std::string settings = "[ADAPTER]\n\tlink_rate=950\n\tleaf=cake\n";
	root_.Write("/etc/tc/pppoe.conf",
		    "[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n\tprotocol=3\n\tminrate=1\n"
		    "\tmaxrate=0\n" + settings);
	QOVAFwTcReset();
	EXPECT_EQ(ReadFile(Tc("pppoe.conf")),
		  settings + "[RULE_00001]\n\tports=ALL::src\n\tenabled=0\n\tprotocol=3\n"
			     "\tminrate=1\n\tmaxrate=0\n\tsource=all\n\tip_direction=0\n");
	EXPECT_EQ(TakeArgs(), "1\nstop\n");
}

TEST_F(Reset, WithoutRuleDirectoryStillStops)
{
	QOVAFwTcReset();
	// The full log is compared, so this one line is the whole outcome: the failed directory scan
	// does not end the reset, and the stop adds no message.
	EXPECT_EQ(qova::test::LoggedLines(),
		  Names{std::string(kReset) +
			": failed to open rule file of /etc/tc errno=No such file or directory"});
	EXPECT_EQ(TakeArgs(), "1\nstop\n");
}

TEST_F(Reset, StopStatusesAndScriptFailures)
{
	const struct {
		int status;
		// With false the script is installed but cannot be started, so TakeArgs() gives an empty
		// text although the stop was tried.
		bool exec;
		bool logged;
	} cases[] = {
		/* only a stop that exits 0 is done */
		{0, true, false},  {1, true, true},   {253, true, true},
		{254, true, true}, {255, true, true}, {0, false, true},
	};
	qova::test::MakeDirs(Tc(""));
	for (const auto &c : cases) {
		InstallScript(c.status, c.exec);
		qova::test::ClearLog();
		QOVAFwTcReset();
		EXPECT_EQ(WasLogged(kReset,
				    "Failed to do command '/usr/qova/bin/qovatc_common' stop "),
			  c.logged)
			<< c.status;
		EXPECT_EQ(TakeArgs(), c.exec ? "1\nstop\n" : "") << c.status;
	}
}

TEST_F(Reset, ReaderFailureLeavesFilesAndGoesOn)
{
	CopyFixtureTc();
	/* without a catalogue every existing rule file fails to read */
	ASSERT_EQ(unlink((root_ / "/etc/qova/services.conf").c_str()), 0);
	QOVAFwTcReset();
	for (const char *adapter : {"eth0", "eth2", ".hidden"})
		EXPECT_TRUE(WasLogged(kReset, std::string("failed to get rules from /etc/tc/") +
						      adapter))
			<< adapter;
	/* names of adapters without a rule file read as empty, not as failures */
	EXPECT_FALSE(WasLogged(kReset, "failed to get rules from /etc/tc/eth0.conf"));
	// eth0.conf.tmp is still here with its old content, which shows that the writer was not opened
	// for eth0; the successful reset above consumes that file.
	for (const char *same : {"eth0.conf", ".hidden.conf", "eth0.conf.tmp"})
		EXPECT_EQ(ReadFile(Tc(same)), ReadFile(Fixture("reset/etc/tc/") + same)) << same;
	EXPECT_EQ(TakeArgs(), "1\nstop\n");
}

/* A rule section as a hand edit may leave it. */
std::string Section(const std::string &name, const std::string &ports)
{
	// enabled=1 makes a completed reset visible, since the rewritten file must read back with 0.
	// The section name is passed in whole so that tests can spell the same id in two ways.
	return "[" + name + "]\n\tports=" + ports +
	       "\n\tenabled=1\n\tprotocol=1\n\tminrate=10\n\tmaxrate=100\n"
	       "\tsource=all\n\tip_direction=0\n";
}

// Reads the file before and after the reset and compares the ports texts. Two rules go in, so
// either both come back disabled or the file stays as it was.
TEST_F(Reset, NeverInstallsAFileThatLostARuleItRead)
{
	struct Case {
		const char *name;
		std::string file;
		const char *message; /* nullptr: rewritten, and read back the same */
	};
	// "RULE_1" and "RULE_00001" both read as id 1 and would be written under the same header, so
	// the second rule would be lost. The third case relies on the writer refusing a carriage
	// return in ports.
	const Case cases[] = {
		{"one id in two spellings",
		 Section("RULE_1", "SELF:80:src") + Section("RULE_00001", "SELF:81:src"),
		 "Left /etc/tc/eth0.conf as it is: rule 1 appears twice"},
		{"one section name twice",
		 Section("RULE_00002", "SELF:80:src") + Section("RULE_00002", "SELF:81:src"),
		 "Left /etc/tc/eth0.conf as it is: rule 2 appears twice"},
		{"a carriage return inside a value",
		 Section("RULE_00001", "SELF:80:src") + Section("RULE_00002", "ALL::src\r\r"),
		 "Left /etc/tc/eth0.conf as it is: rule 2 cannot be written back"},
		{"a direction word the reader used to drop on the second read",
		 Section("RULE_00001", "SYS:cifs,nfs:dst") + Section("RULE_00002", "SYS:cifs:"),
		 nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		root_.Write("/etc/tc/eth0.conf", c.file);
		QOVA_FW_TC_ADAPTER_RULES *raw = nullptr;
		// The reader returns the number of rules; 2 proves that both sections were accepted before
		// the reset, so a later loss cannot be blamed on the input.
		ASSERT_EQ(QOVAFwTcRuleGetByAdapter(Tc("").c_str(), "eth0", &raw), 2);
		std::vector<std::string> before;
		for (const QOVA_FW_RULES *r = raw->rules; r; r = r->next)
			before.push_back(r->ports);
		QOVAFwTcRulesFreeByAdapter(raw);

		qova::test::ClearLog();
		QOVAFwTcReset();
		EXPECT_EQ(TakeArgs(), "1\nstop\n");
		EXPECT_EQ(TcNames(), Names{"eth0.conf"});
		if (c.message) {
			EXPECT_EQ(ReadFile(Tc("eth0.conf")), c.file);
			EXPECT_TRUE(WasLogged(kReset, c.message))
				<< testing::PrintToString(qova::test::LoggedLines());
			continue;
		}
		// raw still points to the set freed above, so it is cleared before the reader gets its
		// address again.
		raw = nullptr;
		ASSERT_EQ(QOVAFwTcRuleGetByAdapter(Tc("").c_str(), "eth0", &raw), 2);
		std::vector<std::string> after;
		for (const QOVA_FW_RULES *r = raw->rules; r; r = r->next) {
			after.push_back(r->ports);
			EXPECT_EQ(r->enabled, 0);
		}
		QOVAFwTcRulesFreeByAdapter(raw);
		EXPECT_EQ(after, before);
	}
}

TEST_F(Reset, NamesThatGiveNoValidAdapterAreLeftAlone)
{
	/* ".conf" gives the empty adapter, "..conf" the adapter "." */
	const std::string rules = ReadFile(Fixture("reset/etc/tc/eth0.conf"));
	root_.Write("/etc/tc/.conf", rules);
	root_.Write("/etc/tc/..conf", rules);
	QOVAFwTcReset();
	EXPECT_EQ(ReadFile(Tc(".conf")), rules);
	EXPECT_EQ(ReadFile(Tc("..conf")), rules);
	EXPECT_EQ(TcNames(), (Names{"..conf", ".conf"}));
	EXPECT_TRUE(WasLogged(kReset, "failed to get rules from /etc/tc/"));
	EXPECT_TRUE(WasLogged(kReset, "failed to get rules from /etc/tc/."));
	EXPECT_EQ(TakeArgs(), "1\nstop\n");
}

TEST_F(Reset, WriterFailuresLeaveRuleFile)
{
	/* rules a rewrite carries over whole: only the writer's failures keep them */
	const std::string rules = ReadFile(Fixture("reset/expected/eth0.conf"));
	const struct {
		const char *what;
		bool full;
		std::string source;
		std::string message;
	} cases[] = {
		{"the rule store cannot be locked", false, kReset,
		 "Left the rules of /etc/tc as they are: they cannot be locked"},
		{"temporary cannot be written", true, "firewall_tc_rule_close",
		 "Failed to write " + Tc("eth0.conf.tmp.") + ", errno=File too large"},
	};
	for (const auto &c : cases) {
		std::filesystem::remove_all(Tc(""));
		std::filesystem::remove_all(root_ / "/run");
		root_.Write("/etc/tc/eth0.conf", rules);
		/* a directory under the lock's name, or a file size limit */
		if (!c.full)
			qova::test::MakeDirs(root_ / "/run/qovatc/rules.lock");
		qova::test::ClearLog();
		if (c.full) {
			/* the control script's own record of its arguments fits */
			qova::test::WithFileSizeLimit(64, [] {
				QOVAFwTcReset();
				return 0;
			});
		} else {
			QOVAFwTcReset();
		}
		/* the temporary's name is unique: compared up to its suffix */
		bool logged = false;
		for (const auto &e : qova::test::Logged())
			logged = logged || (e.source == c.source &&
					    e.text.size() == c.message.size() + 6 &&
					    e.text.compare(0, c.message.find(".tmp.") + 5, c.message, 0,
							   c.message.find(".tmp.") + 5) == 0) ||
				 (e.source == c.source && e.text == c.message);
		EXPECT_TRUE(logged) << c.what << testing::PrintToString(qova::test::LoggedLines());
		EXPECT_EQ(ReadFile(Tc("eth0.conf")), rules) << c.what;
		EXPECT_EQ(TakeArgs(), "1\nstop\n") << c.what;
	}
}

/* ---- change of adapter ---- */

class Change : public Store {
protected:
	void SetUp() override
	{
		Store::SetUp();
		qova::test::MakeDirs(Tc(""));
	}
};

/* lines the reader would skip, CRLF, a NUL byte, no final line feed */
const char kOddText[] = "[RULE_00001]\n\tports=ALL::src\n\n# kept as it is\r\n"
			"[ADAPTER]\n\tlink_rate=950\n"
			"[Foo]\n\tkey=\0value\n\tlast line without line feed";
// The length is passed because the text holds a NUL: built from the pointer alone, the string
// would end at "key=". Minus 1 drops the terminator.
const std::string kOdd(kOddText, sizeof kOddText - 1);

TEST_F(Change, MovesRuleFileByteForByteAndReloads)
{
	root_.Write("/etc/tc/eth0.conf", kOdd);
	root_.Write("/etc/tc/eth1.conf", "old rules of eth1\n");
	EXPECT_EQ(QOVAFwChangeTcInterface("eth0", "eth1"), 0);
	EXPECT_EQ(ReadFile(Tc("eth1.conf")), kOdd);
	EXPECT_EQ(TcNames(), Names{"eth1.conf"});
	// Two arguments: the command and the rule directory, named without the fake root.
	EXPECT_EQ(TakeArgs(), "2\nforce-reload\n/etc/tc\n");
	EXPECT_EQ(qova::test::LoggedLines(), Names{});
	EXPECT_EQ(MOKUCErrGet(), 0);
}

// Both cases count as success, return 0 and do not run the script: with no file moved there is
// nothing to reload.
TEST_F(Change, NothingToDo)
{
	const struct {
		const char *what;
		const char *from;
		const char *to;
	} cases[] = {
		{"old adapter has no rule file", "eth5", "eth0"},
		{"same adapter", "eth0", "eth0"},
	};
	root_.Write("/etc/tc/eth0.conf", kOdd);
	for (const auto &c : cases) {
		EXPECT_EQ(QOVAFwChangeTcInterface(c.from, c.to), 0) << c.what;
		EXPECT_EQ(ReadFile(Tc("eth0.conf")), kOdd) << c.what;
		EXPECT_EQ(TcNames(), Names{"eth0.conf"}) << c.what;
		EXPECT_EQ(TakeArgs(), "") << c.what;
	}
	EXPECT_EQ(qova::test::LoggedLines(), Names{});
}

TEST_F(Change, RefusesBadParameters)
{
	root_.Write("/etc/tc/eth0.conf", kOdd);
	const std::string too_long(4096, 'a');
	const struct {
		const char *from;
		const char *to;
	} cases[] = {
		{nullptr, "eth1"}, {"eth0", nullptr}, {"eth0", ""},
		{"", "eth1"},      {"eth0", "."},    {"eth0", ".."},
		{"../tc/eth0", "eth1"}, {"eth0", "x/eth1"}, {"eth0", too_long.c_str()},
	};
	for (const auto &c : cases) {
		qova::test::ClearLog();
		// Clears what the case before recorded, so the code and name checked below come from this
		// call.
		MOKUCErrSetEx(0, "none", 0);
		EXPECT_EQ(QOVAFwChangeTcInterface(c.from, c.to), -1);
		EXPECT_TRUE(WasLogged(kChange, "Bad parameters"));
		EXPECT_EQ(MOKUCErrGet(), 0x0D00);
		EXPECT_STREQ(MOKUCErrorGetFile(), kChange);
	}
	EXPECT_EQ(TcNames(), Names{"eth0.conf"});
	EXPECT_EQ(ReadFile(Tc("eth0.conf")), kOdd);
	EXPECT_EQ(TakeArgs(), "");
}

/* A socket exists for stat but cannot be opened, even by root. */
void BindSocket(const std::string &path, int *fd)
{
	*fd = socket(AF_UNIX, SOCK_STREAM, 0);
	// ASSERT macros need a void function, hence the descriptor goes out through a pointer. A
	// failure here ends this helper alone, not the calling test.
	ASSERT_GE(*fd, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	ASSERT_LT(path.size(), sizeof addr.sun_path);
	memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	ASSERT_EQ(bind(*fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
		<< strerror(errno);
}

TEST_F(Change, OldRuleFileCannotBeOpened)
{
	/* sun_path is short: the socket is bound through a relative name */
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	ASSERT_EQ(chdir(Tc("").c_str()), 0);
	int fd = -1;
	BindSocket("eth0.conf", &fd);
	ASSERT_EQ(chdir(cwd), 0);

	EXPECT_EQ(QOVAFwChangeTcInterface("eth0", "eth1"), -1);
	EXPECT_TRUE(WasLogged(kChange, "Refused to move " + Tc("eth0.conf") +
					       ": not a regular file"));
	EXPECT_EQ(MOKUCErrGet(), 0x0900);
	EXPECT_STREQ(MOKUCErrorGetFile(), kChange);
	EXPECT_EQ(TcNames(), Names{"eth0.conf"});
	EXPECT_EQ(TakeArgs(), "");
	close(fd);
}

TEST_F(Change, TemporaryCopyCannotBeCreated)
{
	root_.Write("/etc/tc/eth0.conf", kOdd);
	/* "<name>.conf" fits a file name, "<name>.conf.move" does not */
	const std::string name(249, 'n');
	// With 249 characters, "<name>.conf" has 254 and passes the usual limit of 255; ".conf.move"
	// makes it 259, so the open fails.
	EXPECT_EQ(QOVAFwChangeTcInterface("eth0", name.c_str()), -1);
	EXPECT_TRUE(WasLogged(kChange, "Failed to fopen " + Tc(name + ".conf.move") +
					       ", errno=File name too long"));
	EXPECT_EQ(MOKUCErrGet(), 0x0900);
	EXPECT_STREQ(MOKUCErrorGetFile(), kChange);
	EXPECT_EQ(TcNames(), Names{"eth0.conf"});
	EXPECT_EQ(ReadFile(Tc("eth0.conf")), kOdd);
	EXPECT_EQ(TakeArgs(), "");
}

/*
 * What a crashed move left under its temporary's name, a link planted there
 * included, neither blocks the next move nor is written through; the moved
 * rule file keeps the mode of the one it came from.
 */
TEST_F(Change, LeftoversAndLinksNeitherBlockNorAreFollowed)
{
	qova::test::TempDir elsewhere;
	const std::string victim = elsewhere / "victim";
	struct Case {
		const char *name;
		mode_t mode;
		// Runs after the directory is rebuilt and eth0.conf written, just before the move.
		std::function<void()> plant;
	};
	const Case cases[] = {
		{"a leftover copy", 0600, [&] { root_.Write("/etc/tc/eth1.conf.move", "half a cop"); }},
		{"a link to another file", 0640,
		 [&] { ASSERT_EQ(symlink(victim.c_str(), Tc("eth1.conf.move").c_str()), 0); }},
		{"a dangling link", 0644,
		 [&] { ASSERT_EQ(symlink((elsewhere / "new").c_str(), Tc("eth1.conf.move").c_str()), 0); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::filesystem::remove_all(Tc(""));
		root_.Write("/etc/tc/eth0.conf", kOdd);
		ASSERT_EQ(chmod(Tc("eth0.conf").c_str(), c.mode), 0);
		qova::test::WriteFile(victim, "victim\n");
		c.plant();
		EXPECT_EQ(QOVAFwChangeTcInterface("eth0", "eth1"), 0);
		EXPECT_EQ(TcNames(), Names{"eth1.conf"});
		EXPECT_EQ(ReadFile(Tc("eth1.conf")), kOdd);
		EXPECT_EQ(ReadFile(victim), "victim\n");
		EXPECT_FALSE(qova::test::FileExists(elsewhere / "new"));
		// lstat, not stat: if the planted link itself had been renamed to eth1.conf, stat would
		// follow it and could report a regular file.
		struct stat st{};
		ASSERT_EQ(lstat(Tc("eth1.conf").c_str(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, c.mode);
		TakeArgs();
	}
}

TEST_F(Change, ReadErrorKeepsEverything)
{
	/* opening a directory for reading works; reading it fails */
	qova::test::MakeDirs(Tc("eth0.conf"));
	root_.Write("/etc/tc/eth1.conf", "eth1\n");
	EXPECT_EQ(QOVAFwChangeTcInterface("eth0", "eth1"), -1);
	EXPECT_TRUE(WasLogged(kChange, "Refused to move " + Tc("eth0.conf") +
					       ": not a regular file"));
	EXPECT_EQ(MOKUCErrGet(), 0x0900);
	EXPECT_EQ(TcNames(), (Names{"eth0.conf", "eth1.conf"}));
	EXPECT_EQ(ReadFile(Tc("eth1.conf")), "eth1\n");
	EXPECT_EQ(TakeArgs(), "");
}

TEST_F(Change, RenameFailureRemovesCopy)
{
	root_.Write("/etc/tc/eth0.conf", kOdd);
	/* a non-empty directory under the new rule file's name */
	root_.Write("/etc/tc/eth1.conf/keep", "x");
	MOKUCErrSetEx(0x0B00, "earlier", 12);
	EXPECT_EQ(QOVAFwChangeTcInterface("eth0", "eth1"), -1);
	// eth1.conf.move is missing from the list: the copy is removed when it cannot be renamed, and
	// the old file stays.
	EXPECT_EQ(TcNames(), (Names{"eth0.conf", "eth1.conf"}));
	EXPECT_EQ(ReadFile(Tc("eth0.conf")), kOdd);
	EXPECT_EQ(qova::test::LoggedLines(), Names{});
	EXPECT_EQ(MOKUCErrGet(), 0x0B00);
	EXPECT_EQ(TakeArgs(), "");
}

/*
 * A write failure in a child whose file size limit is below the size of the
 * old rule file: the copy cannot be completed.
 */
TEST_F(Change, WriteFailureRemovesCopy)
{
	const std::string big(64 * 1024, 'x');
	root_.Write("/etc/tc/eth0.conf", "[RULE_00001]\n\tports=" + big + "\n");
	// Error code, log and return value live in the child, so they come back as one text; the files
	// are checked in the parent, since both share the disk.
	std::optional<std::string> got = qova::test::ReportFromChild([] {
		int ret = qova::test::WithFileSizeLimit(
			16 * 1024, [] { return QOVAFwChangeTcInterface("eth0", "eth1"); });
		char code[16];
		snprintf(code, sizeof code, "0x%04X", MOKUCErrGet());
		return "ret=" + std::to_string(ret) + " code=" + code +
		       " messages=" + std::to_string(qova::test::Logged().size());
	});
	ASSERT_TRUE(got);
	EXPECT_EQ(*got, "ret=-1 code=0x0B00 messages=0");
	EXPECT_EQ(TcNames(), Names{"eth0.conf"});
	EXPECT_EQ(ReadFile(Tc("eth0.conf")), "[RULE_00001]\n\tports=" + big + "\n");
	EXPECT_EQ(TakeArgs(), "");
}

TEST_F(Change, ReloadFailureStillMoves)
{
	const struct {
		int status;
		bool exec;
	} cases[] = {{254, true}, {253, true}, {0, false}};
	for (const auto &c : cases) {
		InstallScript(c.status, c.exec);
		root_.Write("/etc/tc/eth0.conf", kOdd);
		// Removes the result of the case before, so the file found below was moved by this call.
		std::filesystem::remove(Tc("eth1.conf"));
		MOKUCErrSetEx(0x0B00, "earlier", 12);
		qova::test::ClearLog();
		EXPECT_EQ(QOVAFwChangeTcInterface("eth0", "eth1"), 0);
		EXPECT_EQ(TcNames(), Names{"eth1.conf"});
		EXPECT_EQ(ReadFile(Tc("eth1.conf")), kOdd);
		/* the bracket names the last error recorded before the message */
		char expect[128];
		// Built after the call: when the script cannot be started, another error may have replaced
		// the planted one, so the expected bracket follows the current state.
		snprintf(expect, sizeof expect,
			 "reload firewall tc rules failed [0x%04X %s:%d]", MOKUCErrGet(),
			 MOKUCErrorGetFile(), MOKUCErrorGetLine());
		EXPECT_TRUE(WasLogged(kChange, expect)) << c.status;
		if (c.exec) {
			// A script that ran and failed records no error of its own: the planted one still
			// stands.
			EXPECT_STREQ(expect, "reload firewall tc rules failed [0x0B00 earlier:12]");
			EXPECT_EQ(TakeArgs(), "2\nforce-reload\n/etc/tc\n");
		}
	}
}

} // namespace
