/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A configuration file that is there but cannot be read fails the dump
 * (-1, every target as it was), where an absent one is read as what its
 * absence means. The platform's up test is interposed here to fail for one
 * device, as an EIO on network.conf at that moment makes it.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "dump_support.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

namespace {
/* The device whose up state cannot be told, or "". */
std::string g_unknown;
} // namespace

extern "C" int QOVANetIsIFUp(const char *ifname)
{
	using Fn = int (*)(const char *);
	static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "QOVANetIsIFUp"));
	if (ifname && g_unknown == ifname)
		return -1;
	return real ? real(ifname) : -1;
}

namespace {

using namespace qova::test;

constexpr const char kSource[] = "firewall_tc_rule_dump";

std::string Rule(int id)
{
	char head[32];
	snprintf(head, sizeof head, "[RULE_%05d]\n", id);
	return std::string(head) +
	       "\tports=ALL::src\n\tenabled=1\n\tprotocol=1\n\tminrate=10\n\tmaxrate=100\n"
	       "\tsource=all\n\tip_direction=0\n";
}

TEST(ConfigReadFailure, UnreadableIsNotAbsent)
{
	struct Case {
		const char *name;
		bool infoIsDir;   /* /etc/qovainfo.conf a directory: open works, read fails */
		bool infoAbsent;
		bool fifo;        /* a FIFO in place of qovainfo.conf (or of eth1.conf): never waited on */
		const char *unknown;
		int result;       /* -1, or the rule count */
		std::string message;
	};
	const Case cases[] = {
		{"qovainfo.conf unreadable", true, false, false, "", -1,
		 "Failed to read /etc/qovainfo.conf, errno=Is a directory; the topology is unknown"},
		{"qovainfo.conf a FIFO", false, true, true, "", -1,
		 "Failed to read /etc/qovainfo.conf, errno=Invalid argument; the topology is unknown"},
		{"qovainfo.conf absent: not router topology", false, true, false, "", 4, ""},
		{"eth1's up state unknown", false, false, false, "eth1", -1, "Failed to tell whether eth1 is up"},
		{"all readable", false, false, false, "", 4, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		FakeRoot root;
		ScopedEnv env("QOVATC_ROOT", root.path().c_str());
		root.Write("/etc/qova/network.conf", "[eth0]\n[eth1]\n");
		root.Write("/etc/qova/services.conf", "[http]\n\tprotocol=1\n\tports=80\n");
		root.Write("/etc/tc/eth0.conf", Rule(1));
		root.Write("/etc/tc/eth1.conf", Rule(1));
		if (c.fifo) {
			ASSERT_EQ(mkfifo((root / "/etc/qovainfo.conf").c_str(), 0644), 0);
		}
		if (c.infoIsDir)
			MakeDirs(root / "/etc/qovainfo.conf");
		else if (!c.infoAbsent)
			root.Write("/etc/qovainfo.conf", "support_net_topology=\"no\"\n");
		TempDir out;
		WriteOldOutputs(out.path());
		auto before = Snapshot(out.path());
		QOVA_FW_TC_DUMP_PATHS p = DumpPaths(out.path());
		g_unknown = c.unknown;
		ClearLog();
		int r = QOVAFwTcRulesDump((root / "/etc/tc").c_str(), &p);
		g_unknown.clear();
		EXPECT_EQ(r, c.result);
		if (c.result < 0) {
			EXPECT_EQ(Snapshot(out.path()), before) << "a target changed";
		}
		if (!c.message.empty()) {
			bool logged = false;
			for (const LogEntry &e : Logged())
				logged = logged || (e.source == kSource && e.text.rfind(c.message, 0) == 0);
			EXPECT_TRUE(logged) << testing::PrintToString(LoggedLines());
		}
	}
}

/* The stand-in's up test: -1 when network.conf is there but unreadable, never "down". */
TEST(ConfigReadFailure, UpTestTellsUnreadableFromDown)
{
	FakeRoot root;
	ScopedEnv env("QOVATC_ROOT", root.path().c_str());
	root.Write("/etc/qova/network.conf", "[eth0]\n\tup=no\n[eth1]\n");
	EXPECT_EQ(QOVANetIsIFUp("eth0"), 0);
	EXPECT_EQ(QOVANetIsIFUp("eth1"), 1);
	EXPECT_EQ(QOVANetIsIFUp("eth9"), 0);
	unlink((root / "/etc/qova/network.conf").c_str());
	MakeDirs(root / "/etc/qova/network.conf");
	EXPECT_EQ(QOVANetIsIFUp("eth1"), -1);
}

} // namespace
