/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The network stand-in: network.conf mode and the live system. */
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/qovanetsdk.h"
#include "support/child.h"
#include "support/fs.h"

namespace {

using qova::test::FakeRoot;

// Lets a unique_ptr hand its list to MOKUCSzListFree, so the list is released on each way out of a
// helper, exceptions included.
struct ListDeleter {
	void operator()(MOKUC_SZLIST *l) const { MOKUCSzListFree(l); }
};
using List = std::unique_ptr<MOKUC_SZLIST, ListDeleter>;

std::string Describe(const QOVA_NET_IF_INFO &r)
{
	return std::string(r.szName) + " " + r.szIP + "/" + r.szMask + (r.isUp ? " up" : " down");
}

// Runs one enumeration call and describes what it filled in. The count is what the callee is told,
// while the buffer stays at 32 records, so a caller must not pass more than 32. A negative return
// gives an empty vector, just as an empty list does: result is the way to tell them apart.
template <typename F>
std::vector<std::string> Records(F enumerate, int count = 32, int *result = nullptr)
{
	std::vector<QOVA_NET_IF_INFO> info(32);
	int n = enumerate(info.data(), count);
	if (result)
		*result = n;
	std::vector<std::string> out;
	// The second bound keeps the loop inside the buffer even if the call returns more than 32.
	for (int i = 0; i < n && i < 32; i++)
		out.push_back(Describe(info[i]));
	return out;
}

// Goes through the call that leaves out sections with info=no; EnumList below goes through the one
// that leaves out enum=no.
std::vector<std::string> InfoList(int count = 32, int *result = nullptr)
{
	return Records([](QOVA_NET_IF_INFO *i, int c) { return MOKUNetGetInterfaceInfo(i, c, 8); },
		       count, result);
}

std::vector<std::string> EnumList()
{
	return Records([](QOVA_NET_IF_INFO *i, int c) { return MOKUNetInterfaceEnum(i, c, 1); });
}

// Names of the bridges, with the call's return value in result. The loop runs after a failed call
// too, so raw must still point to a list then.
std::vector<std::string> Bridges(int *result = nullptr)
{
	PMOKUC_SZLIST raw = MOKUCSzListAlloc(1);
	int n = MOKUNetEnumBridge(&raw, 3);
	// The call got the address of raw and may have put another list there, so ownership is taken
	// after it, not before.
	List list(raw);
	if (result)
		*result = n;
	std::vector<std::string> out;
	for (int i = 0; i < list->nItem; i++)
		out.emplace_back(MOKUCSzListGet(list.get(), i));
	return out;
}

// A failed lookup becomes "none". Success needs both an address and a netmask, so "none" does not
// mean that the interface is absent: eth1 is named in the file but has no netmask.
std::string InfoEx(const char *name)
{
	QOVA_NET_IF_INFO r{};
	if (QOVANetIFGetInfoEx(name, &r, 0) < 0)
		return "none";
	return Describe(r);
}

// The size is what the callee is told about a 16-byte buffer, so it must not be above 16.
std::string Pppoe(int size = 16)
{
	// A marker: a call that reports success without writing a name would return "untouched" and
	// fail the comparison.
	char buf[16] = "untouched";
	if (QOVAPPPoeIntfGet(buf, size) < 0)
		return "none";
	return buf;
}

// Each section stands for one rule. eth0 comes twice with opposite states, gbr spells yes in
// capitals, wlan0 has an unknown up value (which counts as up) and an impossible address, and
// averyveryverylong0 has 18 characters where Linux allows an interface name 15.
const char kNetworkConf[] =
	"# interfaces of a small router\n"
	"[eth0]\n\taddress=192.0.2.1\n\tnetmask=255.255.255.0\n"
	"[eth1]\n\tup=no\n\taddress=198.51.100.9\n"
	"[lbr0]\n\tbridge=yes\n\taddress=203.0.113.1\n\tnetmask=255.255.255.192\n\tinfo=no\n"
	"[gbr]\n\tbridge=YES\n\tenum=no\n"
	"[ppp0]\n\tpppoe=no\n"
	"[ppp1]\n\tpppoe=yes\n\tup=no\n"
	"[ppp2]\n\tpppoe=yes\n"
	"[wlan0]\n\tup=maybe\n\taddress=300.1.1.1\n\tnetmask=255.255.255.0\n"
	"[averyveryverylong0]\n\taddress=192.0.2.77\n\tnetmask=255.0.0.0\n"
	"[eth0]\n\tup=no\n";

TEST(PlatformNetFile, ListsFollowTheFileAndItsKeys)
{
	FakeRoot root;
	root.Write("/etc/qova/network.conf", kNetworkConf);

	// lbr0 is hidden by info=no, and the overlong name and the second [eth0] add no record. A bad
	// address costs wlan0 its address, not its place or its netmask.
	EXPECT_EQ(InfoList(), (std::vector<std::string>{
				      "eth0 192.0.2.1/255.255.255.0 up", "eth1 198.51.100.9/ down",
				      "gbr / up", "ppp0 / up", "ppp1 / down", "ppp2 / up", "wlan0 /255.255.255.0 up"}));
	// Here enum=no hides gbr while lbr0 is back: each of the two keys acts on one list and leaves
	// the other alone.
	EXPECT_EQ(EnumList(), (std::vector<std::string>{
				      "eth0 192.0.2.1/255.255.255.0 up", "eth1 198.51.100.9/ down",
				      "lbr0 203.0.113.1/255.255.255.192 up", "ppp0 / up", "ppp1 / down",
				      "ppp2 / up", "wlan0 /255.255.255.0 up"}));
	int result = 0;
	// Neither info=no nor enum=no keeps a bridge out of this list.
	EXPECT_EQ(Bridges(&result), (std::vector<std::string>{"lbr0", "gbr"}));
	EXPECT_EQ(result, 2);

	/* at most count records, in file order */
	EXPECT_EQ(InfoList(2, &result),
		  (std::vector<std::string>{"eth0 192.0.2.1/255.255.255.0 up", "eth1 198.51.100.9/ down"}));
	EXPECT_EQ(result, 2);
	// Room for zero records is a valid request answered with 0; a null buffer, below, is an error
	// whatever the count.
	EXPECT_TRUE(InfoList(0, &result).empty());
	EXPECT_EQ(result, 0);
	EXPECT_LT(MOKUNetGetInterfaceInfo(nullptr, 32, 8), 0);
	EXPECT_LT(MOKUNetInterfaceEnum(nullptr, -1, 1), 0);
	EXPECT_LT(MOKUNetEnumBridge(nullptr, 3), 0);
}

TEST(PlatformNetFile, PerInterfaceQueries)
{
	FakeRoot root;
	root.Write("/etc/qova/network.conf", kNetworkConf);
	// up is the answer of QOVANetIsIFUp and info the text from InfoEx. lbr0 is described in spite
	// of info=no, since that key affects the listing and not the query by name.
	struct Case {
		const char *name;
		int up;
		std::string info;
	} cases[] = {
		{"eth0", 1, "eth0 192.0.2.1/255.255.255.0 up"}, /* the first [eth0] counts */
		{"eth1", 0, "none"},                            /* no netmask */
		{"lbr0", 1, "lbr0 203.0.113.1/255.255.255.192 up"},
		{"gbr", 1, "none"},
		{"wlan0", 1, "none"}, /* not an IPv4 address */
		{"ppp1", 0, "none"},
		{"eth9", 0, "none"}, /* not named: down, nothing known */
		{"averyveryverylong0", 0, "none"},
		{"", 0, "none"},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(QOVANetIsIFUp(c.name), c.up) << c.name;
		EXPECT_EQ(InfoEx(c.name), c.info) << c.name;
	}
	// A null name is answered like an unknown interface, with 0 for down, whereas the details
	// query returns an error.
	EXPECT_EQ(QOVANetIsIFUp(nullptr), 0);
	QOVA_NET_IF_INFO r{};
	EXPECT_LT(QOVANetIFGetInfoEx(nullptr, &r, 0), 0);
	EXPECT_LT(QOVANetIFGetInfoEx("eth0", nullptr, 0), 0);

	/* the first pppoe=yes interface, even when down; refused when it does not fit */
	EXPECT_EQ(Pppoe(), "ppp1");
	// "ppp1" takes four characters and a terminator, so 5 is the smallest size that works and 4 is
	// refused instead of cutting the name.
	EXPECT_EQ(Pppoe(5), "ppp1");
	EXPECT_EQ(Pppoe(4), "none");
	EXPECT_LT(QOVAPPPoeIntfGet(nullptr, 16), 0);
}

TEST(PlatformNetFile, AnEmptyFileMeansNoInterfaces)
{
	FakeRoot root;
	// An empty file is not the same as a missing one: without the file the live system is asked,
	// as the PlatformNetLive tests do.
	root.Write("/etc/qova/network.conf", "");
	int result = -1;
	EXPECT_TRUE(InfoList(32, &result).empty());
	EXPECT_EQ(result, 0);
	EXPECT_TRUE(EnumList().empty());
	EXPECT_TRUE(Bridges(&result).empty());
	EXPECT_EQ(result, 0);
	EXPECT_EQ(Pppoe(), "none");
	/* lo exists on every live system, but the file is the whole truth */
	EXPECT_EQ(QOVANetIsIFUp("lo"), 0);
	EXPECT_EQ(InfoEx("lo"), "none");
}

/*
 * The interfaces read from the file are kept between calls: a change must
 * show at the next call, whether the file is replaced or rewritten in place
 * with the same size, just after a reading or long after it.
 */
TEST(PlatformNetFile, AChangedFileShowsAtTheNextCall)
{
	FakeRoot root;
	const std::string conf = "/etc/qova/network.conf";
	root.Write(conf, "[eth0]\n\tup=yes\n");
	EXPECT_EQ(EnumList(), std::vector<std::string>{"eth0 / up"});
	// As long as the first text and written right after a reading, so the size cannot give the
	// change away and a coarse timestamp may not either.
	root.Write(conf, "[eth1]\n\tup=yes\n");
	EXPECT_EQ(EnumList(), std::vector<std::string>{"eth1 / up"});

	/* long enough for a kept reading to be trusted: a few ms ticks, or whole seconds */
	struct stat st{};
	ASSERT_EQ(stat((root / conf).c_str(), &st), 0);
	// Zero nanoseconds in both stamps hint at a file system that stores whole seconds, which needs
	// the longer wait of 2.2 seconds instead of 150 ms.
	bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
	std::this_thread::sleep_for(std::chrono::milliseconds(coarse ? 2200 : 150));
	// Two readings after the wait, so that a kept result can be in use by the time the next write
	// has to displace it.
	EXPECT_EQ(EnumList(), std::vector<std::string>{"eth1 / up"});
	EXPECT_EQ(EnumList(), std::vector<std::string>{"eth1 / up"});
	root.Write(conf, "[eth2]\n\tup=no\n");
	EXPECT_EQ(EnumList(), std::vector<std::string>{"eth2 / down"});
	EXPECT_EQ(QOVANetIsIFUp("eth2"), 0);

	// Written beside the real file and renamed over it, which swaps in a different inode under the
	// same name in one step.
	qova::test::WriteFile(root / "/etc/qova/new.conf", "[eth3]\n\tup=yes\n");
	ASSERT_EQ(rename((root / "/etc/qova/new.conf").c_str(), (root / conf).c_str()), 0);
	// This time the query by name comes first, so it has to notice the change itself and not
	// profit from an enumeration before it.
	EXPECT_EQ(QOVANetIsIFUp("eth3"), 1);
	EXPECT_EQ(EnumList(), std::vector<std::string>{"eth3 / up"});
}

TEST(PlatformNetFile, AnUnreadableFileFails)
{
	FakeRoot root;
	// A directory in the file's place exists but cannot be read as a file, even by root, whom
	// permission bits would not stop.
	qova::test::MakeDirs(root / "/etc/qova/network.conf");
	int result = 0;
	InfoList(32, &result);
	EXPECT_LT(result, 0);
	Bridges(&result);
	EXPECT_LT(result, 0);
	EXPECT_EQ(Pppoe(), "none");
}

TEST(PlatformNetLive, LoopbackIsNotListed)
{
	FakeRoot root; /* no network.conf: the live system */
	int result = -1;
	std::vector<QOVA_NET_IF_INFO> info(32);
	result = MOKUNetGetInterfaceInfo(info.data(), 32, 8);
	ASSERT_GE(result, 0);
	// Interface indexes start at 1 and if_nametoindex gives 0 for an unknown name, so the
	// comparison with 0 also proves that the first name is real.
	unsigned last = 0;
	for (int i = 0; i < result; i++) {
		EXPECT_STRNE(info[i].szName, "lo");
		unsigned index = if_nametoindex(info[i].szName);
		EXPECT_GT(index, last) << info[i].szName; /* index order */
		last = index;
		EXPECT_EQ(info[i].isUp, QOVANetIsIFUp(info[i].szName)) << info[i].szName;
	}
	// Shows that lo was there to be listed, so its absence above is a choice of the call.
	EXPECT_NE(if_nametoindex("lo"), 0u);
	EXPECT_EQ(QOVANetIsIFUp("no-such-if0"), 0);
	EXPECT_EQ(InfoEx("no-such-if0"), "none");
}

/*
 * The report of the live stand-in inside a private network namespace with a
 * bridge, a veth pair (one end up with an address) and tun devices; "SKIP:
 * reason" when such a namespace cannot be made here.
 */
std::string ReportFromNamespace()
{
	auto sh = [](const char *cmd) { return system(cmd) == 0; };
	// This changes the calling process for good, so the function must run in a child. The separate
	// mount namespace, made private next, keeps the new sysfs mount away from the rest of the
	// system.
	if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
		return "SKIP: cannot create network and mount namespaces";
	/* sysfs shows the devices of the namespace that mounts it */
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
		return "SKIP: cannot mount sysfs";
	// qvb, qvbr0 and ppp8 are never set up and serve as the down cases. ppp8 is created before
	// ppp7, so that index order and link state disagree about which comes first.
	if (!sh("ip link set lo up && ip link add qvbr0 type bridge && "
		"ip link add qva type veth peer name qvb && "
		"ip tuntap add tunq mode tun && ip tuntap add ppp8 mode tun && "
		"ip tuntap add ppp7 mode tun && ip link set qva up && ip link set tunq up && "
		"ip link set ppp7 up && ip addr add 198.51.100.7/24 dev qva") )
		return "SKIP: cannot create bridge, veth and tun devices with ip";

	std::ostringstream out;
	std::vector<QOVA_NET_IF_INFO> info(32);
	int n = MOKUNetGetInterfaceInfo(info.data(), 32, 8);
	// Sorted by text, the lines of the report do not depend on index order, which is checked apart
	// in ordered.
	std::set<std::string> names;
	unsigned last = 0;
	bool ordered = true;
	for (int i = 0; i < n; i++) {
		names.insert(Describe(info[i]));
		unsigned index = if_nametoindex(info[i].szName);
		ordered = ordered && index > last;
		last = index;
	}
	out << "n=" << n << " ordered=" << ordered << "\n";
	for (const std::string &s : names)
		out << s << "\n";
	out << "enum=" << EnumList().size() << "\n";
	for (const std::string &b : Bridges())
		out << "bridge " << b << "\n";
	for (const char *name : {"lo", "qva", "qvb", "qvbr0", "ppp7", "ppp8"})
		out << name << " up=" << QOVANetIsIFUp(name) << " info=" << InfoEx(name) << "\n";
	out << "pppoe=" << Pppoe() << "\n";
	return out.str();
}

TEST(PlatformNetLive, PrivateNamespaceWithDevices)
{
	if (access("/sbin/ip", X_OK) != 0 && access("/usr/sbin/ip", X_OK) != 0 &&
	    access("/bin/ip", X_OK) != 0)
		GTEST_SKIP() << "ip (iproute2) is not installed";
	// Has no network.conf, and is made before the child starts, so that the report comes from the
	// live system.
	FakeRoot root;
	std::optional<std::string> got = qova::test::ReportFromChild(ReportFromNamespace);
	ASSERT_TRUE(got);
	const std::string &report = *got;
	// Searching backwards from position 0 can match at the start alone, which makes this a prefix
	// test; substr(6) then drops "SKIP: ".
	if (report.rfind("SKIP: ", 0) == 0)
		GTEST_SKIP() << report.substr(6);
	// Six devices: the bridge, both veth ends and three tun devices, without lo. lo is still
	// described when asked by name. ppp7 is up but has no address, hence info=none, and it wins
	// the pppoe query over ppp8, which is older but down.
	EXPECT_EQ(report,
		  "n=6 ordered=1\n"
		  "ppp7 / up\n"
		  "ppp8 / down\n"
		  "qva 198.51.100.7/255.255.255.0 up\n"
		  "qvb / down\n"
		  "qvbr0 / down\n"
		  "tunq / up\n"
		  "enum=6\n"
		  "bridge qvbr0\n"
		  "lo up=1 info=lo 127.0.0.1/255.0.0.0 up\n"
		  "qva up=1 info=qva 198.51.100.7/255.255.255.0 up\n"
		  "qvb up=0 info=none\n"
		  "qvbr0 up=0 info=none\n"
		  "ppp7 up=1 info=none\n"
		  "ppp8 up=0 info=none\n"
		  "pppoe=ppp7\n");
}

} // namespace
