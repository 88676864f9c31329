/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The chains the mark lines are loaded into: a packet gets the same mark
 * from them as from the file's lines in one chain (a small evaluator of the
 * line shapes, over packets at every edge the lines name), names fit
 * iptables, and a load replaces only the devices whose chains changed.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "apply_grammar.h"
#include "apply_plan.h"
#include "mark_chains.h"

namespace cli {
namespace {

/* Lines as the library writes them: blanks where a match is absent, MARK and RETURN matches in another order. */
const char *const kLines[] = {
	"-A POSTROUTING -o eth0 -p tcp -m multiport --dports 80,443,1037:1117  -j MARK --set-xmark 102",
	"-A POSTROUTING -o eth0 -p tcp  -m multiport --dports 80,443,1037:1117 -j RETURN",
	"-A POSTROUTING -o eth0 -p udp --dport 53 -s 192.168.11.12 -j MARK --set-xmark 103",
	"-A POSTROUTING -o eth0 -p udp -s 192.168.11.12 --dport 53 -j RETURN",
	"-A POSTROUTING -o eth0   -d 192.168.7.8 -j MARK --set-xmark 104",
	"-A POSTROUTING -o eth0  -d 192.168.7.8  -j RETURN",
	"-A POSTROUTING -o eth0 -p tcp --sport 22 -m iprange --src-range 10.1.13.10-10.1.13.90 -j MARK --set-xmark 105",
	"-A POSTROUTING -o eth0 -p tcp -m iprange --src-range 10.1.13.10-10.1.13.90 --sport 22 -j RETURN",
	/* a pair whose matches differ: both lines stay as they are */
	"-A POSTROUTING -o eth0 -p udp --dport 5000 -j MARK --set-xmark 106",
	"-A POSTROUTING -o eth0 -p udp --dport 5001 -j RETURN",
	"-A POSTROUTING -o eth0 -p udp -m multiport --sports 5000:5010,7 -d 172.16.18.0/24 -j MARK --set-xmark 107",
	"-A POSTROUTING -o eth0 -p udp -d 172.16.18.0/24 -m multiport --sports 5000:5010,7 -j RETURN",
	"-A POSTROUTING -o eth0   -s 192.168.1.1/255.255.255.0 -j MARK --set-xmark 108",
	"-A POSTROUTING -o eth0  -s 192.168.1.1/255.255.255.0  -j RETURN",
	"-A POSTROUTING -o eth0    -j MARK --set-xmark 109",
	"-A POSTROUTING -o eth0    -j RETURN",
	/* a MARK without its RETURN, then a device of TCP lines only; a device name as long as the lines hold it */
	"-A POSTROUTING -o eth1 -p tcp --dport 80 -j MARK --set-xmark 101",
	"-A POSTROUTING -o eth1 -p tcp --dport 80 -j MARK --set-xmark 102",
	"-A POSTROUTING -o eth1 -p tcp --dport 80 -j RETURN",
	"-A POSTROUTING -o br-lan.10_xy   -m iprange --dst-range 10.2.0.1-10.2.0.9 -j MARK --set-xmark 4294967295",
	"-A POSTROUTING -o br-lan.10_xy  -m iprange --dst-range 10.2.0.1-10.2.0.9  -j RETURN",
};

struct Packet {
	std::string dev, proto;
	uint32_t src, dst;
	unsigned sport, dport;
};

uint32_t Ip(const std::string &s)
{
	in_addr a;
	EXPECT_EQ(inet_pton(AF_INET, s.c_str(), &a), 1) << s;
	return ntohl(a.s_addr);
}

bool InPorts(const std::string &list, unsigned p)
{
	std::istringstream in(list);
	std::string item;
	while (std::getline(in, item, ',')) {
		size_t c = item.find(':');
		unsigned lo = std::stoul(item.substr(0, c)), hi = c == std::string::npos ? lo : std::stoul(item.substr(c + 1));
		if (p >= lo && p <= hi)
			return true;
	}
	return false;
}

bool InAddr(const std::string &spec, uint32_t a)
{
	size_t dash = spec.find('-');
	if (dash != std::string::npos)
		return a >= Ip(spec.substr(0, dash)) && a <= Ip(spec.substr(dash + 1));
	size_t slash = spec.find('/');
	uint32_t base = Ip(spec.substr(0, slash)), mask = 0xffffffffu;
	if (slash != std::string::npos) {
		std::string m = spec.substr(slash + 1);
		mask = m.find('.') != std::string::npos ? Ip(m) : (m == "0" ? 0 : 0xffffffffu << (32 - std::stoul(m)));
	}
	return (a & mask) == (base & mask);
}

/* The mark a packet leaves with, from chains of rules (words after "-A CHAIN"), entered at start; 0: none. */
unsigned long Evaluate(const std::map<std::string, std::vector<std::string>> &chains, std::string at, const Packet &p)
{
	unsigned long mark = 0;
	for (int hops = 0; hops < 10; hops++) {
		auto it = chains.find(at);
		if (it == chains.end())
			return mark;
		bool moved = false;
		for (const std::string &rule : it->second) {
			std::vector<std::string> w = Fields(rule);
			bool ok = true;
			size_t i = 0;
			for (; i < w.size() && ok && w[i] != "-j" && w[i] != "-g"; i++) {
				const std::string &k = w[i];
				if (k == "-o")
					ok = w[++i] == p.dev;
				else if (k == "-p")
					ok = w[++i] == p.proto;
				else if (k == "--dport" || k == "--sport")
					ok = std::stoul(w[i + 1]) == (k == "--dport" ? p.dport : p.sport), i++;
				else if (k == "-m" && w[i + 1] == "multiport")
					ok = InPorts(w[i + 3], w[i + 2] == "--dports" ? p.dport : p.sport), i += 3;
				else if (k == "-s" || k == "-d")
					ok = InAddr(w[i + 1], k == "-s" ? p.src : p.dst), i++;
				else if (k == "-m" && w[i + 1] == "iprange")
					ok = InAddr(w[i + 3], w[i + 2] == "--src-range" ? p.src : p.dst), i += 3;
				else
					ADD_FAILURE() << "unknown word " << k << " in " << rule;
			}
			if (!ok)
				continue;
			if (w[i] == "-g") {
				at = w[i + 1];
				moved = true;
				break;
			}
			if (w[i + 1] == "RETURN")
				return mark;
			mark = std::stoul(w[i + 3]);
		}
		if (!moved)
			return mark;
	}
	ADD_FAILURE() << "a loop of gotos";
	return mark;
}

/* The chains a loader's input builds (declarations empty a chain, as with --noflush). */
std::map<std::string, std::vector<std::string>> Chains(const std::string &restore)
{
	std::map<std::string, std::vector<std::string>> c;
	std::istringstream in(restore);
	std::string l;
	while (std::getline(in, l)) {
		std::vector<std::string> w = Fields(l);
		if (w.empty())
			continue;
		if (w[0][0] == ':' || w[0] == "-F")
			c[w[0][0] == ':' ? w[0].substr(1) : w[1]].clear();
		else if (w[0] == "-X")
			c.erase(w[1]);
		else if (w[0] == "-A")
			c[w[1]].push_back(l.substr(4 + w[1].size()));
	}
	return c;
}

std::vector<std::string> LinesOf(const std::string &dev)
{
	std::vector<std::string> out;
	for (const char *l : kLines) {
		std::string d;
		EXPECT_TRUE(ParseMarkLine(l, 4, &d)) << l;
		if (d == dev)
			out.push_back(l);
	}
	return out;
}

TEST(MarkChains, EveryPacketGetsTheMarkOfTheFlatChain)
{
	std::map<std::string, std::vector<std::string>> flat, laid;
	std::string restore;
	for (const std::string dev : {"eth0", "eth1", "br-lan.10_xy"}) {
		apply::DeviceLayout l;
		ASSERT_TRUE(apply::LayOut(dev, LinesOf(dev), 4, &l));
		for (const std::string &m : l.marks)
			restore += apply::MarkChainText(m);
		restore += apply::Declare(l) + apply::Fill(l) + "-A QOVATC -o " + dev + " -g " + apply::DeviceChain(dev) + "\n";
	}
	laid = Chains(restore);
	for (const char *l : kLines)
		flat["QOVATC"].push_back(std::string(l).substr(15));
	/* every edge the lines name, and one past it */
	std::vector<unsigned> ports = {0, 1, 6, 7, 8, 21, 22, 23, 52, 53, 54, 79, 80, 81, 443, 1036, 1037, 1117, 1118,
				       4999, 5000, 5001, 5010, 5011, 65535};
	std::vector<std::string> addrs = {"192.168.11.12", "192.168.11.13", "192.168.7.8", "192.168.7.9",
					  "10.1.13.9", "10.1.13.10", "10.1.13.90", "10.1.13.91", "172.16.18.0",
					  "172.16.18.255", "172.16.19.0", "172.16.17.255", "192.168.1.0", "192.168.1.255",
					  "192.168.2.0", "10.2.0.1", "10.2.0.9", "10.2.0.10", "8.8.8.8"};
	std::mt19937 rng(23);
	auto pick = [&](auto &v) { return v[rng() % v.size()]; };
	std::vector<std::string> devs = {"eth0", "eth1", "br-lan.10_xy", "eth2"}, protos = {"tcp", "udp", "icmp"};
	std::map<unsigned long, int> seen;
	for (int n = 0; n < 8000; n++) {
		Packet p{pick(devs), pick(protos), Ip(pick(addrs)), Ip(pick(addrs)), pick(ports), pick(ports)};
		unsigned long want = Evaluate(flat, "QOVATC", p), got = Evaluate(laid, "QOVATC", p);
		ASSERT_EQ(got, want) << p.dev << " " << p.proto << " " << p.src << ":" << p.sport << " > " << p.dst << ":"
				     << p.dport;
		seen[want]++;
	}
	/* the packets reached every mark (and none) */
	/* (101 and 106 never stay: a later line of the same packets marks them again) */
	for (unsigned long m : {0UL, 102UL, 103UL, 104UL, 105UL, 107UL, 108UL, 109UL, 4294967295UL})
		EXPECT_GT(seen[m], 0) << m;
}

TEST(MarkChains, PairsOfOneMatchBecomeOneGotoPerProtocolChain)
{
	apply::DeviceLayout l;
	ASSERT_TRUE(apply::LayOut("eth0", LinesOf("eth0"), 4, &l));
	ASSERT_EQ(l.chains.size(), 3u);
	EXPECT_EQ(l.chains[0].first, "QOVATC-T_eth0");
	EXPECT_EQ(l.chains[1].first, "QOVATC-U_eth0");
	EXPECT_EQ(l.chains[2].first, "QOVATC_eth0");
	const std::vector<std::string> tcp = {
		"-p tcp -m multiport --dports 80,443,1037:1117  -g QOVATC-M_102",
		"-d 192.168.7.8 -g QOVATC-M_104",
		"-p tcp --sport 22 -m iprange --src-range 10.1.13.10-10.1.13.90 -g QOVATC-M_105",
		"-s 192.168.1.1/255.255.255.0 -g QOVATC-M_108",
		"-g QOVATC-M_109",
	};
	EXPECT_EQ(l.chains[0].second, tcp);
	ASSERT_EQ(l.chains[1].second.size(), 7u);
	EXPECT_EQ(l.chains[1].second[2], "-p udp --dport 5000 -j MARK --set-xmark 106");
	EXPECT_EQ(l.chains[1].second[3], "-p udp --dport 5001 -j RETURN");
	const std::vector<std::string> top = {"-p tcp -g QOVATC-T_eth0", "-p udp -g QOVATC-U_eth0",
					      "-d 192.168.7.8 -g QOVATC-M_104",
					      "-s 192.168.1.1/255.255.255.0 -g QOVATC-M_108",
					      "-g QOVATC-M_109"};
	EXPECT_EQ(l.chains[2].second, top);
	EXPECT_EQ(l.marks, (std::set<std::string>{"102", "103", "104", "105", "107", "108", "109"}));

	/* TCP lines only: no UDP chain, and no line without a protocol below the jump */
	ASSERT_TRUE(apply::LayOut("eth1", LinesOf("eth1"), 4, &l));
	ASSERT_EQ(l.chains.size(), 2u);
	EXPECT_EQ(l.chains[0].second, (std::vector<std::string>{"-p tcp --dport 80 -j MARK --set-xmark 101",
								  "-p tcp --dport 80 -g QOVATC-M_102"}));
	EXPECT_EQ(l.chains[1].second, (std::vector<std::string>{"-p tcp -g QOVATC-T_eth1"}));
}

TEST(MarkChains, NamesFitIptablesForTheLongestDeviceAndMark)
{
	const std::string dev = "abcdefghijklmno"; /* 15, the kernel's longest */
	apply::DeviceLayout l;
	ASSERT_TRUE(apply::LayOut(dev, {"-A POSTROUTING -o " + dev + " -p udp --dport 1 -j MARK --set-xmark 4294967295",
					"-A POSTROUTING -o " + dev + " -p udp --dport 1 -j RETURN"},
				  4, &l));
	std::string text = apply::Declare(l) + apply::Fill(l) + apply::MarkChainText("4294967295");
	std::istringstream in(text);
	std::string line;
	int chains = 0;
	while (std::getline(in, line))
		if (line[0] == ':') {
			chains++;
			EXPECT_LE(line.find(' ') - 1, 28u) << line;
		}
	EXPECT_EQ(chains, 4); /* U, the device's, its fingerprint, the mark */
	EXPECT_FALSE(apply::LayOut("eth0", {"-A POSTROUTING -o eth1 -j RETURN"}, 4, &l)) << "a line of another device";
}

class Load : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/mark_chains_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }
	void Put(const std::string &name, const std::string &text) { ASSERT_TRUE(apply::WriteText(dir + "/" + name, text)); }
	std::string Get(const std::string &name)
	{
		std::string s;
		for (const std::string &x : apply::ReadLines(dir + "/" + name).value_or(std::vector<std::string>{}))
			s += x + "\n";
		return s;
	}
	std::string File(const std::vector<std::string> &lines)
	{
		std::string s = "*mangle\n:POSTROUTING ACCEPT\n";
		for (const std::string &l : lines)
			s += l + "\n";
		return s + "COMMIT\n";
	}
	/* What the save tool prints after the loader took mangle4.in over the save before it. */
	void Loaded()
	{
		std::string save = "*mangle\n:POSTROUTING ACCEPT [0:0]\n";
		auto before = Chains(Get("ours4.save"));
		auto after = Chains(Get("mangle4.in"));
		for (auto &[c, rules] : after)
			before[c] = rules;
		for (const std::string &c : gone(Get("mangle4.in")))
			before.erase(c);
		for (const auto &[c, rules] : before)
			if (c != "POSTROUTING")
				save += ":" + c + " - [0:0]\n";
		save += "-A POSTROUTING -j QOVATC\n";
		for (const auto &[c, rules] : before)
			for (const std::string &r : rules)
				if (c != "POSTROUTING")
					save += "-A " + c + " " + r + "\n";
		Put("ours4.save", save + "COMMIT\n");
	}
	static std::vector<std::string> gone(const std::string &restore)
	{
		std::vector<std::string> g;
		std::istringstream in(restore);
		std::string l;
		while (std::getline(in, l))
			if (l.rfind("-X ", 0) == 0)
				g.push_back(l.substr(3));
		return g;
	}
	std::string Prepare()
	{
		std::ostringstream out, err;
		EXPECT_EQ(apply::MarksPrepare(dir, dir, {4}, out, err), 0) << err.str();
		if (out.str() == "4 none\n")
			return "none";
		EXPECT_EQ(out.str(), "4 load\n");
		return Get("mangle4.in");
	}
	std::string dir;
};

TEST_F(Load, OnlyTheDevicesWhoseLinesChangedAreFilledAgain)
{
	std::vector<std::string> lines(std::begin(kLines), std::end(kLines));
	Put("tc_rules.dump", File(lines));
	Put("state", "eth0 applied\neth1 applied\nbr-lan.10_xy applied\n");
	Put("ours4.save", "");
	std::string first = Prepare();
	EXPECT_NE(first.find("-I POSTROUTING 1 -j QOVATC\n"), std::string::npos);
	EXPECT_NE(first.find("\n-A QOVATC-M_102 -j MARK --set-xmark 102\n"), std::string::npos);
	Loaded();

	/* nothing changed: the family is not loaded at all */
	EXPECT_EQ(Prepare(), "none");

	/* QOVATC's gotos out of order (or one gone), no device's chain changed: QOVATC alone made anew */
	std::string before = Get("ours4.save");
	std::string swapped = before;
	const std::string g0 = "-A QOVATC -o eth0 -g QOVATC_eth0\n", g1 = "-A QOVATC -o eth1 -g QOVATC_eth1\n";
	ASSERT_NE(swapped.find(g0 + g1), std::string::npos) << swapped;
	swapped.replace(swapped.find(g0 + g1), (g0 + g1).size(), g1 + g0);
	const std::string top = "*mangle\n:QOVATC - [0:0]\n-F QOVATC\n" + g0 + g1 +
				"-A QOVATC -o br-lan.10_xy -g QOVATC_br-lan.10_xy\nCOMMIT\n";
	for (const std::string &save : {swapped, std::string(before).erase(before.find(g1), g1.size())}) {
		Put("ours4.save", save);
		EXPECT_EQ(Prepare(), top);
	}
	/* a jump to QOVATC removed by hand: put back */
	std::string nojump = before;
	nojump.erase(nojump.find("-A POSTROUTING -j QOVATC\n"), 25);
	Put("ours4.save", nojump);
	EXPECT_NE(Prepare().find("-I POSTROUTING 1 -j QOVATC\n"), std::string::npos);
	Put("ours4.save", before);

	/* one rule of eth1 changed: eth1's chains alone, and the chain of its new mark */
	lines[16] = "-A POSTROUTING -o eth1 -p tcp --dport 80 -j RETURN";
	lines[17] = "-A POSTROUTING -o eth1 -p tcp --dport 81 -j MARK --set-xmark 110";
	lines[18] = "-A POSTROUTING -o eth1 -p tcp --dport 81 -j RETURN";
	Put("tc_rules.dump", File(lines));
	std::string one = Prepare();
	EXPECT_NE(one.find(":QOVATC-T_eth1 - [0:0]\n"), std::string::npos) << one;
	EXPECT_NE(one.find("-A QOVATC-T_eth1 -p tcp --dport 81 -g QOVATC-M_110\n"), std::string::npos) << one;
	EXPECT_NE(one.find(":QOVATC-M_110 - [0:0]\n"), std::string::npos) << one;
	EXPECT_EQ(one.find("eth0 - [0:0]"), std::string::npos) << one;
	EXPECT_EQ(one.find("QOVATC-M_102 - [0:0]"), std::string::npos) << "a mark chain in place stays";
	EXPECT_EQ(one.find("-X"), std::string::npos) << one;

	/* a chain emptied by hand is filled again */
	Loaded();
	std::string save = Get("ours4.save");
	size_t at = save.find("-A QOVATC-U_eth0 ");
	ASSERT_NE(at, std::string::npos);
	Put("ours4.save", save.substr(0, at) + save.substr(save.find('\n', at) + 1));
	std::string fixed = Prepare();
	EXPECT_NE(fixed.find(":QOVATC-U_eth0 - [0:0]\n"), std::string::npos) << fixed;
	EXPECT_EQ(fixed.find(":QOVATC-T_eth1 - [0:0]\n"), std::string::npos) << fixed;

	/* a device no longer applied: its chains and the mark chain no other device reaches go */
	Loaded();
	Put("state", "eth0 applied\neth1 applied\nbr-lan.10_xy skipped link down\n");
	std::string less = Prepare();
	EXPECT_NE(less.find("-F QOVATC_br-lan.10_xy\n"), std::string::npos) << less;
	EXPECT_NE(less.find("-X QOVATC-S_br-lan.10_xy\n"), std::string::npos) << less;
	EXPECT_NE(less.find("-X QOVATC-M_4294967295\n"), std::string::npos) << less;
	EXPECT_EQ(less.find("-X QOVATC-M_10"), std::string::npos) << less;
}

TEST_F(Load, WhatAnOlderLayoutLeftGoesInTheSameTransaction)
{
	Put("tc_rules.dump", File({"-A POSTROUTING -o eth0 -p tcp --dport 80 -j MARK --set-xmark 101",
				   "-A POSTROUTING -o eth0 -p tcp --dport 80 -j RETURN"}));
	Put("state", "eth0 applied\n");
	/* lines in QOVATC itself, a device chain of two lines per rule, one of a device gone, a chain of others */
	Put("ours4.save", "*mangle\n:QOVATC - [0:0]\n:QOVATC_eth0 - [0:0]\n:QOVATC_eth9 - [0:0]\n"
			  ":QOVATC-U_eth9 - [0:0]\n:QOVATC-M_7 - [0:0]\n:QOVATC_OTHER - [0:0]\n"
			  "-A POSTROUTING -j QOVATC\n-A POSTROUTING -j QOVATC_OTHER\n"
			  "-A QOVATC -o eth0 -j MARK --set-mark 0x77\n-A QOVATC -o eth0 -g QOVATC_eth0\n"
			  "-A QOVATC -o eth9 -g QOVATC_eth9\n-A QOVATC_eth9 -p udp -g QOVATC-U_eth9\n"
			  "-A QOVATC-U_eth9 -o eth9 -g QOVATC-M_7\n-A QOVATC-M_7 -j MARK --set-xmark 0x7/0xffffffff\n"
			  "-A QOVATC_eth0 -o eth0 -p tcp --dport 80 -j MARK --set-xmark 0x65/0xffffffff\n"
			  "-A QOVATC_eth0 -o eth0 -p tcp --dport 80 -j RETURN\nCOMMIT\n");
	std::string in = Prepare();
	EXPECT_EQ(in.find("-I POSTROUTING"), std::string::npos) << "the jump is there";
	EXPECT_NE(in.find(":QOVATC_eth0 - [0:0]\n"), std::string::npos) << "no fingerprint: filled again";
	EXPECT_NE(in.find("-F QOVATC_eth9\n-F QOVATC-U_eth9\n-F QOVATC-M_7\n-X QOVATC_eth9\n-X QOVATC-U_eth9\n"
			  "-X QOVATC-M_7\nCOMMIT\n"),
		  std::string::npos)
		<< in;
	EXPECT_EQ(in.find("QOVATC_OTHER"), std::string::npos);
	EXPECT_EQ(apply::OursOf(*apply::ReadLines(dir + "/ours4.save")),
		  "chain\njump -j QOVATC\nsub QOVATC_eth0\nsub QOVATC_eth9\nsub QOVATC-U_eth9\nsub QOVATC-M_7\n"
		  "goto eth0\ngoto eth9\n");
}

TEST_F(Load, ApplyingOneDeviceMakesItsChainsAndTheMarkChainsItLacks)
{
	Put("tc_rules.dump", File({"-A POSTROUTING -o eth0 -p tcp --dport 80 -j MARK --set-xmark 101",
				   "-A POSTROUTING -o eth0 -p tcp --dport 80 -j RETURN",
				   "-A POSTROUTING -o eth1 -p udp --dport 80 -j MARK --set-xmark 101",
				   "-A POSTROUTING -o eth1 -p udp --dport 80 -j RETURN",
				   "-A POSTROUTING -o eth1 -j MARK --set-xmark 102", "-A POSTROUTING -o eth1 -j RETURN"}));
	/* eth1 loaded, with a mark chain of 101; eth1 had a TCP chain once */
	Put("ours4.save", "*mangle\n:QOVATC - [0:0]\n:QOVATC_eth1 - [0:0]\n:QOVATC-T_eth1 - [0:0]\n"
			  ":QOVATC-M_101 - [0:0]\n-A POSTROUTING -j QOVATC\n-A QOVATC -o eth1 -g QOVATC_eth1\n"
			  "-A QOVATC_eth1 -p tcp -g QOVATC-T_eth1\n-A QOVATC-T_eth1 -o eth1 -g QOVATC-M_101\n"
			  "-A QOVATC-M_101 -j MARK --set-xmark 0x65/0xffffffff\nCOMMIT\n");
	ASSERT_EQ(apply::DeviceMarks(dir + "/tc_rules.dump", "eth0", dir + "/ours4.save", dir + "/in"), 0);
	std::string in = Get("in");
	EXPECT_EQ(in.find("QOVATC-M_101 - [0:0]"), std::string::npos) << in;
	EXPECT_NE(in.find("-A QOVATC-T_eth0 -p tcp --dport 80 -g QOVATC-M_101\n"), std::string::npos) << in;
	EXPECT_NE(in.find("-I QOVATC 1 -o eth0 -g QOVATC_eth0\n"), std::string::npos) << "before eth1, as in the file";
	EXPECT_EQ(in.find("-X"), std::string::npos) << in;
	ASSERT_EQ(apply::DeviceMarks(dir + "/tc_rules.dump", "eth1", dir + "/ours4.save", dir + "/in"), 0);
	in = Get("in");
	EXPECT_NE(in.find(":QOVATC-M_102 - [0:0]\n-F QOVATC-M_102\n-A QOVATC-M_102 -j MARK --set-xmark 102\n"),
		  std::string::npos)
		<< in;
	EXPECT_NE(in.find("-F QOVATC-T_eth1\n-X QOVATC-T_eth1\n"), std::string::npos) << "its TCP chain, no longer wanted";
	EXPECT_EQ(in.find("-I QOVATC"), std::string::npos) << "its goto is there";
	EXPECT_EQ(apply::DeviceMarks(dir + "/tc_rules.dump", "eth2", dir + "/ours4.save", dir + "/in"), 2);
}

} // namespace
} // namespace cli
