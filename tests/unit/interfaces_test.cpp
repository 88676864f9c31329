/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Which entries the dump lists, which it shapes, on which device and handle. */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "dump_support.h"
#include "firewall_tc_rule_dump/internal.h"
#include "platform/qovacore.h"
#include "platform/qovanetsdk.h"
#include "support/fs.h"
#include "support/syslog_capture.h"

/*
 * The stand-in fails its bridge and interface enumerations only when
 * network.conf cannot be read, and then every interface call fails before
 * the dump gets that far. These definitions take the place of the
 * platform's in this test binary, and fail on request.
 */
namespace {
// Read by the replacement functions below and set through Failing, so a test turns a failure on
// for one scope and later tests start with both calls working.
bool g_bridgeFails = false;
bool g_enumFails = false;
}

// A definition in the executable comes before the shared library's in symbol lookup, so calls made
// inside the dump code land here too. It needs the exact C name and signature of the platform
// function.
extern "C" int MOKUNetEnumBridge(PMOKUC_SZLIST *list, int selection)
{
	if (g_bridgeFails) {
		// Sets the platform error that the code under test prints after its message. Tests below
		// match it as [0x0900 bridge.c:3], so these values and those strings must change together.
		MOKUCErrSetEx(0x0900, "bridge.c", 3);
		return -1;
	}
	using Fn = int (*)(PMOKUC_SZLIST *, int);
	// RTLD_NEXT starts the search after this binary. A plain lookup by name would find this very
	// function and recurse without end. Being static, the pointer is resolved once, on the first
	// call that is not told to fail.
	static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "MOKUNetEnumBridge"));
	// With no further definition dlsym gives null, and the call then reports failure instead of
	// jumping through a null pointer.
	return real ? real(list, selection) : -1;
}

extern "C" int MOKUNetInterfaceEnum(QOVA_NET_IF_INFO *info, int count, int selection)
{
	// Unlike the bridge call, this failure sets no platform error; the test that uses it expects a
	// message without an error code.
	if (g_enumFails)
		return -1;
	using Fn = int (*)(QOVA_NET_IF_INFO *, int, int);
	static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "MOKUNetInterfaceEnum"));
	return real ? real(info, count, selection) : -1;
}

namespace {

using namespace qova::test;

constexpr const char kSource[] = "firewall_tc_rule_dump";

/* Makes one platform call fail for a scope. */
class Failing {
public:
	// Holds a reference, so the flag must outlive the object. The destructor runs even when an
	// ASSERT leaves the test early. It writes false rather than the earlier value, so two nested
	// scopes on one flag would end the failure with the inner one.
	explicit Failing(bool &flag) : flag_(flag) { flag_ = true; }
	~Failing() { flag_ = false; }
	// A copy's destructor would clear the flag while the first object still expects the failure to
	// be on.
	Failing(const Failing &) = delete;
	Failing &operator=(const Failing &) = delete;

private:
	bool &flag_;
};

// Copies the names into strings, which lets List() free the platform list before its caller looks
// at the result.
std::vector<std::string> Items(PMOKUC_SZLIST list)
{
	std::vector<std::string> out;
	for (int i = 0; i < list->nItem; i++)
		out.push_back(MOKUCSzListGet(list, i));
	return out;
}

class InterfacesTest : public testing::Test {
protected:
	// Baseline for the tests: no router topology, no wireless, one known service on port 80 and a
	// rule directory without rule files. network.conf is left to each test. The log is cleared
	// last so that checks for an empty or exact log see nothing from the setup.
	void SetUp() override
	{
		Topology(false);
		Wireless("no");
		root_.Write("/etc/qova/services.conf", "[http]\n\tprotocol=1\n\tports=80\n");
		MakeDirs(root_ / "/etc/tc");
		ClearLog();
	}
	void Topology(bool router)
	{
		root_.Write("/etc/qovainfo.conf", router ? "support_net_topology=\"yes\"\nnet_topology=\"router\"\n"
							 : "support_net_topology=\"no\"\n");
	}
	void Wireless(const char *value)
	{
		// Wireless support is read from /etc.defaults, whereas the topology keys are in /etc; the
		// two files share a name but writing one does not touch the other.
		root_.Write("/etc.defaults/qovainfo.conf",
			    std::string("support_wireless=\"") + value + "\"\n");
	}
	void Interfaces(const std::string &conf) { root_.Write("/etc/qova/network.conf", conf); }

	/* The interface list, or the failure as an empty vector. */
	std::vector<std::string> List(int *result = nullptr)
	{
		// The call receives the address of the pointer and may replace the list as it grows, so it
		// is the pointer as left by the call that is read and freed.
		PMOKUC_SZLIST list = MOKUCSzListAlloc(4);
		int r = qova::InterfaceListGet(&list);
		if (result)
			*result = r;
		std::vector<std::string> out = r == 0 ? Items(list) : std::vector<std::string>{};
		MOKUCSzListFree(list);
		return out;
	}

	FakeRoot root_;
};

/* ---- the list ---- */

struct ListCase {
	// Becomes part of the generated test name, so it must be unique in the suite and made of
	// letters and digits.
	const char *name;
	std::string interfaces;
	const char *wireless;
	std::vector<std::string> expected;
};

// googletest finds this by argument-dependent lookup, which requires it in the namespace of
// ListCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ListCase &c, std::ostream *os)
{
	*os << c.name;
}

class InterfaceList : public InterfacesTest, public testing::WithParamInterface<ListCase> {};

// Names count from 0: ManyInterfaces(33) ends with eth32, while ManyNames(32) ends with eth31. The
// difference is the one interface that the AtMost32 case expects to be dropped.
std::string ManyInterfaces(int n)
{
	std::string conf;
	for (int i = 0; i < n; i++)
		conf += "[eth" + std::to_string(i) + "]\n";
	return conf;
}

std::vector<std::string> ManyNames(int n)
{
	std::vector<std::string> names;
	for (int i = 0; i < n; i++)
		names.push_back("eth" + std::to_string(i));
	return names;
}

TEST_P(InterfaceList, PlatformOrderThenWlan0ThenPppoe)
{
	const ListCase &tc = GetParam();
	Interfaces(tc.interfaces);
	Wireless(tc.wireless);
	// Starts at the failure value, so the check for 0 rests on what the call returned.
	int r = -1;
	EXPECT_EQ(List(&r), tc.expected);
	EXPECT_EQ(r, 0);
}

// Expected lists follow the section order of network.conf, not the alphabet, and a down interface
// is still listed. Dropping down interfaces happens later, when the dump chooses what to shape.
INSTANTIATE_TEST_SUITE_P(
	Entries, InterfaceList,
	testing::Values(
		ListCase{"PlatformOrder", "[eth1]\n[lbr0]\n[eth0]\n\tup=no\n", "no",
			 {"eth1", "lbr0", "eth0", "pppoe"}},
		ListCase{"NotListedByInfo", "[eth0]\n[ppp0]\n\tinfo=no\n\tpppoe=yes\n", "no",
			 {"eth0", "pppoe"}},
		ListCase{"Wlan0Added", "[eth0]\n", "yes", {"eth0", "wlan0", "pppoe"}},
		ListCase{"Wlan0NotTwice", "[wlan0]\n[eth0]\n", "yes", {"wlan0", "eth0", "pppoe"}},
		ListCase{"WirelessNotYes", "[eth0]\n", "no", {"eth0", "pppoe"}},
		ListCase{"WirelessNotYesButReported", "[wlan0]\n", "no", {"wlan0", "pppoe"}},
		ListCase{"NoInterfaces", "", "no", {"pppoe"}},
		ListCase{"AtMost32", ManyInterfaces(33), "no",
			 [] {
				 // The limit of 32 applies to the platform's entries. pppoe is appended after it,
				 // so the full list has 33 names.
				 auto v = ManyNames(32);
				 v.push_back("pppoe");
				 return v;
			 }()}),
	[](const testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

TEST_F(InterfacesTest, ListFailsWhenThePlatformCannot)
{
	// A directory in place of the file makes reading network.conf fail, even for a user whom file
	// permissions would not stop.
	MakeDirs(root_ / "/etc/qova/network.conf");
	int r = 0;
	List(&r);
	EXPECT_EQ(r, -1);
	std::vector<LogEntry> log = Logged();
	// ASSERT rather than EXPECT, because log[0] is read next and would be out of range on an empty
	// log.
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].source, kSource);
	// The file and line inside the brackets belong to the platform's error, so the pattern accepts
	// any there and fixes just the message, the result and the code.
	EXPECT_TRUE(std::regex_match(log[0].text,
				     std::regex(R"(Failed to MOKUNetGetInterfaceInfo\(-1\) \[0x0900 \S+:\d+\])")))
		<< log[0].text;
}

/* ---- topology and NAT membership ---- */

TEST_F(InterfacesTest, RouterTopology)
{
	// A value of 1100 characters makes the second lookup fail after the first has succeeded, which
	// is why the expected message names net_topology and not support_net_topology.
	const std::string tooLong =
		"support_net_topology=\"yes\"\nnet_topology=\"" + std::string(1100, 'r') + "\"\n";
	// An absent key means "not a router" and logs nothing, while a missing file or an overlong
	// value gives the same answer with a log line. Keys' values match in any case and with or
	// without quotes.
	struct Case {
		const char *content;  /* nullptr: no file */
		bool router;
		const char *logged;   /* "" for none */
	} cases[] = {
		{"support_net_topology=\"yes\"\nnet_topology=\"router\"\n", true, ""},
		{"support_net_topology=\"YES\"\nnet_topology=\"Router\"\n", true, ""},
		{"support_net_topology=yes\nnet_topology=router\n", true, ""},
		{"support_net_topology=\"no\"\nnet_topology=\"router\"\n", false, ""},
		{"support_net_topology=\"yes\"\nnet_topology=\"bridge\"\n", false, ""},
		{"support_net_topology=\"yes\"\n", false, ""},
		{"net_topology=\"router\"\n", false, ""},
		{nullptr, false, "Failed to get [support_net_topology] info from [/etc/qovainfo.conf]"},
		{tooLong.c_str(), false, "Failed to get [net_topology] info from [/etc/qovainfo.conf]"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.content ? c.content : "(no file)");
		// SetUp and the previous case left a file here; without removing it the nullptr case would
		// read old content.
		unlink((root_ / "/etc/qovainfo.conf").c_str());
		if (c.content)
			root_.Write("/etc/qovainfo.conf", c.content);
		ClearLog();
		EXPECT_EQ(qova::IsRouterTopology(), c.router);
		if (*c.logged)
			EXPECT_TRUE(WasLogged(kSource, c.logged)) << testing::PrintToString(LoggedLines());
		else
			EXPECT_TRUE(LoggedLines().empty()) << testing::PrintToString(LoggedLines());
	}
}

TEST_F(InterfacesTest, NatMembershipIsBridgesButGbr)
{
	// Holds both GBR and gbr. The first is taken out of the bridge set, the second stays, and
	// since names compare without regard to case, asking for "gbr" still gives 1. The down bridge
	// br1 counts as a member as well.
	Interfaces("[eth0]\n[lbr0]\n\tbridge=yes\n[GBR]\n\tbridge=yes\n[gbr]\n\tbridge=yes\n"
		   "[br1]\n\tbridge=yes\n\tup=no\n");
	struct {
		const char *name;
		int expected;
	} cases[] = {
		{"lbr0", 1}, {"LBR0", 1}, {"br1", 1}, {"eth0", 0}, {"upload", 0},
		/* only the first "gbr" in any case is taken out */
		{"gbr", 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(qova::IsNatInterface(c.name), c.expected) << c.name;

	// Now there is a single gbr, so taking it out leaves none and the answer turns to 0, while
	// lbr0 remains a member.
	Interfaces("[lbr0]\n\tbridge=yes\n[gbr]\n\tbridge=yes\n");
	EXPECT_EQ(qova::IsNatInterface("gbr"), 0);
	EXPECT_EQ(qova::IsNatInterface("lbr0"), 1);
	EXPECT_TRUE(LoggedLines().empty());
}

TEST_F(InterfacesTest, BridgeEnumerationFailure)
{
	Interfaces("[lbr0]\n\tbridge=yes\n");
	Failing failing(g_bridgeFails);
	// -1 is distinct from 0, "not a member"; BridgeFailureCompilesWithMembershipMinusOne shows
	// what the dump makes of it.
	EXPECT_EQ(qova::IsNatInterface("lbr0"), -1);
	EXPECT_EQ(LoggedLines(),
		  (std::vector<std::string>{
			  "firewall_tc_rule_dump: Failed to MOKUNetEnumBridge [0x0900 bridge.c:3]",
			  "firewall_tc_rule_dump: Failed to call NatIfGet()"}));
}

/* ---- selection through the dump ---- */

/* "dev@handle" of every tree in the script, in order. */
std::vector<std::string> Trees(const std::string &script)
{
	std::vector<std::string> out;
	// The pattern begins with a newline, so a command on the very first line of the script would
	// not be found. A line starting "tc qdisc add dev eth0 root handle 11: " yields "eth0@11".
	std::regex root(R"(\ntc qdisc add dev (\S+) root handle (\d+): )");
	for (auto it = std::sregex_iterator(script.begin(), script.end(), root);
	     it != std::sregex_iterator(); ++it)
		out.push_back((*it)[1].str() + "@" + (*it)[2].str());
	return out;
}

/* The adapters named by the comment lines of a mangle table. */
std::vector<std::string> Comments(const std::string &table)
{
	std::vector<std::string> out;
	// For "\n#eth0 \n" with the first newline at 10, end is 17 and substr(12, 5) gives "eth0 ",
	// from which the blank is then cut. pos moves on by one, so the newline closing this line can
	// still open the next match.
	for (size_t pos = 0; (pos = table.find("\n#", pos)) != std::string::npos; pos++) {
		size_t end = table.find('\n', pos + 1);
		std::string line = table.substr(pos + 2, end - pos - 2);
		EXPECT_EQ(line.back(), ' ') << "a blank ends the comment line";
		out.push_back(line.substr(0, line.size() - 1));
	}
	return out;
}

struct SelectCase {
	const char *name;
	std::string interfaces;
	const char *wireless;
	// Names of the rule files to write. Several cases list entries that must not be shaped,
	// proving that a rule file alone does not get an adapter chosen.
	std::vector<std::string> adapters;  /* each gets one rule */
	// Differs from trees: a chosen entry without a rule file still gets its comment line but no
	// tree, and pppoe appears here by its own name, in trees by its device.
	std::vector<std::string> comments;
	std::vector<std::string> trees;
	std::vector<std::string> logged;    /* among the log lines */
};

void PrintTo(const SelectCase &c, std::ostream *os)
{
	*os << c.name;
}

class Selection : public InterfacesTest, public testing::WithParamInterface<SelectCase> {};

TEST_P(Selection, ShapesTheChosenEntries)
{
	const SelectCase &tc = GetParam();
	Interfaces(tc.interfaces);
	Wireless(tc.wireless);
	for (const std::string &adapter : tc.adapters)
		root_.Write("/etc/tc/" + adapter + ".conf", Rule(1, "ALL", 10, 0));
	QOVA_FW_TC_DUMP_PATHS p = DumpPaths(root_ / "/etc");
	int r = QOVAFwTcRulesDump((root_ / "/etc/tc").c_str(), &p);
	// An unrestricted rule is counted once for the IPv4 table and once for the IPv6 table, hence
	// two per tree. Entries that have a comment but no rules add nothing.
	EXPECT_EQ(r, 2 * static_cast<int>(tc.trees.size()))
		<< testing::PrintToString(LoggedLines());
	EXPECT_EQ(Comments(ReadFile(p.rules_path)), tc.comments);
	EXPECT_EQ(Comments(ReadFile(p.rules6_path)), tc.comments);
	EXPECT_EQ(Trees(ReadFile(p.cmd_path)), tc.trees);
	for (const std::string &line : tc.logged)
		EXPECT_TRUE(WasLogged(kSource, line)) << line << "\n"
						      << testing::PrintToString(LoggedLines());
	ExpectConsumersAccept(p);
}

INSTANTIATE_TEST_SUITE_P(
	Entries, Selection,
	testing::Values(
		SelectCase{"PppNames",
			   "[ppp0]\n[ppp12]\n[ppp100]\n[ppp099]\n[ppp1000]\n[ppp1a]\n[eth0]\n", "no",
			   {"ppp0", "ppp12", "ppp100", "ppp099", "ppp1000", "ppp1a", "eth0"},
			   {"ppp100", "eth0"},
			   {"ppp100@13", "eth0@17"},
			   {}},
		SelectCase{"PppoeConnection", "[eth0]\n[ppp0]\n\tinfo=no\n\tpppoe=yes\n", "no",
			   {"eth0", "pppoe", "ppp0"},
			   {"eth0", "pppoe"},
			   {"eth0@11", "ppp0@12"},
			   {}},
		/* ppp0 itself is a ppp name under 100; the "pppoe" entry shapes it */
		SelectCase{"PppoeListedToo", "[ppp0]\n\tpppoe=yes\n", "no",
			   {"ppp0", "pppoe"},
			   {"pppoe"},
			   {"ppp0@12"},
			   {}},
		/* one device, one tree: the first entry in list order keeps it */
		SelectCase{"PppoeOnAListedInterface", "[eth0]\n[eth1]\n\tpppoe=yes\n", "no",
			   {"eth0", "eth1", "pppoe"},
			   {"eth0", "eth1"},
			   {"eth0@11", "eth1@12"},
			   {"Skip pppoe: device eth1 already gets the tree of eth1"}},
		SelectCase{"PppoeOnAListedPppLink", "[ppp100]\n\tpppoe=yes\n[eth0]\n", "no",
			   {"ppp100", "eth0", "pppoe"},
			   {"ppp100", "eth0"},
			   {"ppp100@11", "eth0@12"},
			   {"Skip pppoe: device ppp100 already gets the tree of ppp100"}},
		SelectCase{"NoPppoe", "[eth0]\n", "no", {"eth0", "pppoe"}, {"eth0"}, {"eth0@11"}, {}},
		SelectCase{"DownSkipped", "[eth0]\n\tup=no\n[eth1]\n", "no",
			   {"eth0", "eth1"},
			   {"eth1"},
			   {"eth1@12"},
			   {}},
		SelectCase{"UpWithoutRuleFile", "[eth0]\n[eth1]\n", "no",
			   {"eth1"},
			   {"eth0", "eth1"},
			   {"eth1@12"},
			   {}},
		SelectCase{"Wlan0Added", "[eth0]\n[wlan0]\n\tinfo=no\n", "yes",
			   {"eth0", "wlan0"},
			   {"eth0", "wlan0"},
			   {"eth0@11", "wlan0@12"},
			   {}},
		SelectCase{"Wlan0WithoutWireless", "[eth0]\n[wlan0]\n\tinfo=no\n", "no",
			   {"eth0", "wlan0"},
			   {"eth0"},
			   {"eth0@11"},
			   {}},
		/* device names go into a shell script and a 16-byte "-o %s" */
		SelectCase{"UnsafeDeviceNames",
			   "[eth0;id]\n[abcdefghijklm]\n[abcdefghijkl]\n[br-lan_1.5]\n[e$(x)]\n"
			   "[ppp|0]\n\tinfo=no\n\tpppoe=yes\n",
			   "no",
			   {"eth0;id", "abcdefghijklm", "abcdefghijkl", "br-lan_1.5", "e$(x)", "pppoe"},
			   {"abcdefghijkl", "br-lan_1.5"},
			   {"abcdefghijkl@13", "br-lan_1.5@14"},
			   {"Skip eth0;id: device name [eth0;id] may hold only letters, digits, '.', '_' and '-'",
			    "Skip abcdefghijklm: device name [abcdefghijklm] is longer than 12 characters",
			    "Skip e$(x): device name [e$(x)] may hold only letters, digits, '.', '_' and '-'",
			    "Skip pppoe: device name [ppp|0] may hold only letters, digits, '.', '_' and '-'"}},
		/*
		 * What leaves through a port of a shaped bridge was marked for the
		 * bridge, with the numbers the port's classes would have: the ports
		 * get no tree, whether they have rules or not, before or after it.
		 */
		SelectCase{"PortsOfAShapedBridge",
			   "[eth0]\n\tmaster=lbr0\n[lbr0]\n[eth1]\n\tmaster=lbr0\n[eth2]\n", "no",
			   {"eth0", "lbr0", "eth2"},
			   {"lbr0", "eth2"},
			   {"lbr0@12", "eth2@14"},
			   {"Skip eth0: device eth0 is a port of the bridge lbr0, which has rules of its own",
			    "Skip eth1: device eth1 is a port of the bridge lbr0, which has rules of its own"}},
		/* a bridge without rules, or down, shapes nothing: its ports keep theirs */
		SelectCase{"PortsOfABridgeWithoutRules", "[eth0]\n\tmaster=lbr0\n[lbr0]\n", "no",
			   {"eth0"},
			   {"eth0", "lbr0"},
			   {"eth0@11"},
			   {}},
		SelectCase{"PortsOfABridgeThatIsDown", "[eth0]\n\tmaster=lbr0\n[lbr0]\n\tup=no\n", "no",
			   {"eth0", "lbr0"},
			   {"eth0"},
			   {"eth0@11"},
			   {}}),
	[](const testing::TestParamInfo<SelectCase> &info) { return std::string(info.param.name); });

/* Which rule files of the bridge make it shaped, so that its port gets no tree. */
TEST_F(InterfacesTest, APortGivesWayToABridgeWithRulesOfItsOwn)
{
	struct Case {
		const char *what;
		std::string bridge; /* lbr0.conf; "" for none */
		bool port_shaped;
	} cases[] = {
		{"no rule file", "", true},
		{"only a disabled rule", Section(1, "ALL::src", 0, 3, 1, 10, "all", 0), true},
		{"an enabled rule", Section(1, "ALL::src", 1, 3, 1, 10, "all", 0), false},
		{"a link rate alone", "[ADAPTER]\n\tlink_rate=1000\n", false},
		{"a leaf alone", "[ADAPTER]\n\tleaf=fq_codel\n", true},
	};
	Interfaces("[eth0]\n\tmaster=lbr0\n[lbr0]\n");
	root_.Write("/etc/tc/eth0.conf", Rule(1, "ALL", 10, 0));
	for (const Case &c : cases) {
		std::remove((root_ / "/etc/tc/lbr0.conf").c_str());
		if (!c.bridge.empty())
			root_.Write("/etc/tc/lbr0.conf", c.bridge);
		QOVA_FW_TC_DUMP_PATHS p = DumpPaths(root_ / "/etc");
		ASSERT_GE(QOVAFwTcRulesDump((root_ / "/etc/tc").c_str(), &p), 0) << c.what;
		std::vector<std::string> trees = Trees(ReadFile(p.cmd_path));
		EXPECT_EQ(std::count(trees.begin(), trees.end(), "eth0@11"), c.port_shaped ? 1 : 0)
			<< c.what << ": " << testing::PrintToString(trees);
		std::remove(p.cmd_path);
	}
}

/* ---- router topology ---- */

class RouterTest : public InterfacesTest {
protected:
	void SetUp() override
	{
		// The base SetUp writes the non-router topology, so it has to run before Topology(true)
		// overwrites that file.
		InterfacesTest::SetUp();
		Topology(true);
	}
	int Dump()
	{
		// Fills paths_, which V4() and the script checks read from; call Dump() before them.
		paths_ = DumpPaths(root_ / "/etc");
		return QOVAFwTcRulesDump((root_ / "/etc/tc").c_str(), &paths_);
	}
	std::string V4() { return ReadFile(paths_.rules_path); }
	QOVA_FW_TC_DUMP_PATHS paths_;
};

// Supplies the LAN subnet that appears in the rules. Being down keeps the bridge from being shaped
// itself, and enum=no keeps it out of the interfaces that take upload rules.
constexpr const char kLan[] = "[lbr0]\n\tbridge=yes\n\taddress=192.168.1.1\n"
			      "\tnetmask=255.255.255.0\n\tenum=no\n\tup=no\n";

TEST_F(RouterTest, UploadFollowsOwnRulesOnEnumeratedInterfaces)
{
	Interfaces(std::string("[eth0]\n[eth1]\n\tenum=no\n") + kLan);
	root_.Write("/etc/tc/eth0.conf", Rule(1, "ALL", 10, 100));
	root_.Write("/etc/tc/eth1.conf", Rule(1, "ALL", 10, 0));
	root_.Write("/etc/tc/upload.conf", Rule(1, "SELF:80", 20, 200, "all", 1, 1));
	// Two for eth0's own rule, two for eth1's, and one for the upload rule, which is tied to an
	// IPv4 subnet and so goes into the IPv4 table alone.
	EXPECT_EQ(Dump(), 5) << testing::PrintToString(LoggedLines());
	// The upload rule continues eth0's marks at 102 after its own 101. eth1 has enum=no, so it
	// keeps its own rule and gets nothing from upload.
	EXPECT_EQ(V4(), MangleTable("#eth0 \n"
				    "-A POSTROUTING -o eth0    -j MARK --set-xmark 101\n"
				    "-A POSTROUTING -o eth0    -j RETURN\n"
				    "-A POSTROUTING -o eth0 -p tcp --sport 80 -s 192.168.1.1/255.255.255.0 -j MARK --set-xmark 102\n"
				    "-A POSTROUTING -o eth0 -p tcp -s 192.168.1.1/255.255.255.0 --sport 80 -j RETURN\n"
				    "#eth1 \n"
				    "-A POSTROUTING -o eth1    -j MARK --set-xmark 101\n"
				    "-A POSTROUTING -o eth1    -j RETURN\n"));
	std::string script = ReadFile(paths_.cmd_path);
	// The upload class carries its own 20 and 200, and the top class 11:1 is sized by the sum of
	// the ceilings, 100 from eth0's rule plus 200 from upload's.
	EXPECT_NE(script.find("classid 11:102 htb rate 20kbps ceil 200kbps prio 1 "), std::string::npos);
	EXPECT_NE(script.find("classid 11:1 htb rate 300kbps ceil 300kbps "), std::string::npos);
	EXPECT_EQ(script.find("classid 12:102"), std::string::npos);
	ExpectConsumersAccept(paths_);
}

TEST_F(RouterTest, NoEnumeratedInterfaceLogsOncePerChosenEntry)
{
	Interfaces(std::string("[eth0]\n\tenum=no\n[eth1]\n\tenum=no\n[eth2]\n\tup=no\n\tenum=no\n") + kLan);
	root_.Write("/etc/tc/eth0.conf", Rule(1, "ALL", 10, 0));
	root_.Write("/etc/tc/upload.conf", Rule(1, "ALL", 10, 0));
	EXPECT_EQ(Dump(), 2);
	int n = 0;
	// Each exact match adds 1. Matching the whole text keeps other log lines out of the count.
	for (const LogEntry &e : Logged())
		n += e.source == kSource && e.text == "No interface.";
	EXPECT_EQ(n, 2) << "eth0 and eth1 are chosen, eth2 and pppoe are not\n"
			<< testing::PrintToString(LoggedLines());
	// eth1 is chosen too, but has no rule file and no upload rules reach it, so it gets no tree.
	EXPECT_EQ(Trees(ReadFile(paths_.cmd_path)), (std::vector<std::string>{"eth0@11"}));
}

TEST_F(RouterTest, LanBridgeRulesOnAllSourcesTakeItsSubnet)
{
	Interfaces(std::string("[eth0]\n\tenum=no\n[lbr0]\n\tbridge=yes\n\taddress=192.168.1.1\n"
			       "\tnetmask=255.255.255.0\n\tenum=no\n[gbr]\n\tbridge=yes\n\tenum=no\n"));
	for (const char *adapter : {"eth0", "lbr0", "gbr"})
		root_.Write(std::string("/etc/tc/") + adapter + ".conf", Rule(1, "ALL", 10, 0, "all", 0));
	// eth0 and gbr give two each. lbr0 gives one, because its rule is narrowed to the IPv4 subnet.
	// gbr is a bridge too, yet it is left out of NAT membership and so keeps an unrestricted rule.
	EXPECT_EQ(Dump(), 5);
	EXPECT_EQ(V4(), MangleTable("#eth0 \n"
				    "-A POSTROUTING -o eth0    -j MARK --set-xmark 101\n"
				    "-A POSTROUTING -o eth0    -j RETURN\n"
				    "#lbr0 \n"
				    "-A POSTROUTING -o lbr0   -d 192.168.1.1/255.255.255.0 -j MARK --set-xmark 101\n"
				    "-A POSTROUTING -o lbr0  -d 192.168.1.1/255.255.255.0  -j RETURN\n"
				    "#gbr \n"
				    "-A POSTROUTING -o gbr    -j MARK --set-xmark 101\n"
				    "-A POSTROUTING -o gbr    -j RETURN\n"));
	ExpectConsumersAccept(paths_);
}

/* Membership -1 still limits "all" rules to the LAN subnet; the dump goes on. */
TEST_F(RouterTest, BridgeFailureCompilesWithMembershipMinusOne)
{
	Interfaces(std::string("[eth0]\n\tenum=no\n") + kLan);
	root_.Write("/etc/tc/eth0.conf", Rule(1, "ALL", 10, 0, "all", 1));
	Failing failing(g_bridgeFails);
	// One rule, in the IPv4 table: the subnet limit leaves nothing for IPv6. The failed
	// enumeration is logged but does not turn the result into -1.
	EXPECT_EQ(Dump(), 1);
	EXPECT_TRUE(WasLogged(kSource, "Failed to MOKUNetEnumBridge [0x0900 bridge.c:3]"));
	EXPECT_TRUE(WasLogged(kSource, "Failed to call NatIfGet()"));
	EXPECT_EQ(V4(), MangleTable("#eth0 \n"
				    "-A POSTROUTING -o eth0   -s 192.168.1.1/255.255.255.0 -j MARK --set-xmark 101\n"
				    "-A POSTROUTING -o eth0  -s 192.168.1.1/255.255.255.0  -j RETURN\n"));
	ExpectConsumersAccept(paths_);
}

/* The upload pass cannot enumerate: the entry, and with it the dump, fails. */
TEST_F(RouterTest, InterfaceEnumerationFailureFailsTheDump)
{
	Interfaces(std::string("[eth0]\n") + kLan);
	root_.Write("/etc/tc/eth0.conf", Rule(1, "ALL", 10, 0));
	// Puts earlier outputs in place before the snapshot, so the comparison shows that a failed
	// dump neither replaces them nor leaves new files under /etc. The snapshot must come after the
	// last configuration write.
	WriteOldOutputs(root_ / "/etc");
	auto before = Snapshot(root_ / "/etc");
	Failing failing(g_enumFails);
	// No upload.conf exists here, yet the dump fails: the interfaces are enumerated whether or not
	// there are upload rules to apply.
	EXPECT_EQ(Dump(), -1);
	EXPECT_EQ(Snapshot(root_ / "/etc"), before);
	EXPECT_TRUE(WasLogged(kSource, "Get interface info fail."));
	EXPECT_TRUE(WasLogged(kSource, "Failed to RulesDumpCore()"));
}

} // namespace
