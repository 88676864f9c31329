/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The move of an adapter's rules when the system fails it: an I/O error
 * looking at the old rule file is no "no rule file", and an old rule file
 * that cannot be removed after the copy is a failure, not a move. lstat and
 * unlink are interposed here to fail once for the old rule file.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/qovacore.h"
#include "qovatc.h"
#include "support/control_script.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

namespace {

/* The call that fails next, for the path that ends so; "" fails nothing. */
std::string g_failLstat, g_failUnlink;

bool Take(std::string *armed, const char *path)
{
	std::string p = path ? path : "";
	if (armed->empty() || p.size() < armed->size() ||
	    p.compare(p.size() - armed->size(), armed->size(), *armed) != 0)
		return false;
	armed->clear();
	errno = EIO;
	return true;
}

} // namespace

extern "C" int lstat(const char *path, struct stat *st)
{
	using Fn = int (*)(const char *, struct stat *);
	static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "lstat"));
	if (Take(&g_failLstat, path))
		return -1;
	return real(path, st);
}

extern "C" int unlink(const char *path)
{
	using Fn = int (*)(const char *);
	static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "unlink"));
	if (Take(&g_failUnlink, path))
		return -1;
	return real(path);
}

namespace {

using Names = std::vector<std::string>;
constexpr char kChange[] = "firewall_change_interface";
const std::string kRules = "[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n\tprotocol=3\n"
			   "\tminrate=0\n\tmaxrate=10\n";

class MoveFailure : public qova::test::ControlScriptTest {
protected:
	void SetUp() override
	{
		ControlScriptTest::SetUp();
		InstallScript(0);
		root_.Write("/etc/tc/eth0.conf", kRules);
		root_.Write("/etc/tc/eth1.conf", "eth1's own\n");
		MOKUCErrSetEx(0, "", 0);
		qova::test::ClearLog();
	}
	void TearDown() override
	{
		g_failLstat.clear();
		g_failUnlink.clear();
	}
	std::string Tc(const std::string &name) const { return root_ / ("/etc/tc/" + name); }
};

TEST_F(MoveFailure, AnIoErrorOnTheOldRuleFileIsNoMissingFile)
{
	g_failLstat = "/etc/tc/eth0.conf";
	EXPECT_EQ(QOVAFwChangeTcInterface("eth0", "eth1"), -1);
	EXPECT_TRUE(g_failLstat.empty()) << "the old rule file was not examined";
	EXPECT_TRUE(qova::test::WasLogged(kChange, "Failed to stat " + Tc("eth0.conf") +
							   ", errno=Input/output error"))
		<< testing::PrintToString(qova::test::LoggedLines());
	EXPECT_EQ(MOKUCErrGet(), 0x0900);
	EXPECT_EQ(qova::test::ListDir(Tc("")), (Names{"eth0.conf", "eth1.conf"}));
	EXPECT_EQ(qova::test::ReadFile(Tc("eth0.conf")), kRules);
	EXPECT_EQ(qova::test::ReadFile(Tc("eth1.conf")), "eth1's own\n");
	EXPECT_EQ(TakeArgs(), "") << "nothing moved, nothing to reload";
}

TEST_F(MoveFailure, AnOldRuleFileThatStaysIsAFailureNamingBothAdapters)
{
	g_failUnlink = "/etc/tc/eth0.conf";
	EXPECT_EQ(QOVAFwChangeTcInterface("eth0", "eth1"), -1);
	EXPECT_TRUE(g_failUnlink.empty()) << "the old rule file was not removed";
	EXPECT_TRUE(qova::test::WasLogged(kChange, "Failed to remove " + Tc("eth0.conf") + " after copying it to " +
							   Tc("eth1.conf") +
							   ", errno=Input/output error; the rules are on both adapters"))
		<< testing::PrintToString(qova::test::LoggedLines());
	EXPECT_EQ(MOKUCErrGet(), 0x0B00);
	EXPECT_EQ(qova::test::ListDir(Tc("")), (Names{"eth0.conf", "eth1.conf"}));
	EXPECT_EQ(qova::test::ReadFile(Tc("eth1.conf")), kRules);
	EXPECT_EQ(TakeArgs(), "") << "a move that failed reloads nothing";
}

} // namespace
