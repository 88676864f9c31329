/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Mark rules: protocol options, the two-line format and one rule's lines. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firewall_tc_rule_dump/internal.h"
#include "firewall_tc_rule_dump/mark_rules.h"
#include "internal/raii.h"
#include "support/consumers.h"
#include "support/fs.h"
#include "support/memstream.h"
#include "support/syslog_capture.h"

namespace {

using qova::test::Consumer;
using qova::test::MemStream;
using qova::test::WasLogged;
constexpr const char kSrc[] = "firewall_tc_rule_dump";

// The record keeps the 1024-byte ports buffer from the init call, so a longer port list would be
// cut. The longest one used here, forty four-digit ports with 39 commas, takes 199 characters.
qova::IptRulePtr Rule(const char *iface, const char *proto, const char *ports, const char *addr)
{
	QOVA_FW_TC_IPTABLES_RULE *raw = nullptr;
	EXPECT_EQ(QOVAFwTcBufIptablesRuleInit(&raw), 0);
	snprintf(raw->iface_opt, sizeof raw->iface_opt, "%s", iface);
	snprintf(raw->proto_opt, sizeof raw->proto_opt, "%s", proto);
	snprintf(raw->ports_opt, 1024, "%s", ports);
	snprintf(raw->addr_opt, sizeof raw->addr_opt, "%s", addr);
	return qova::IptRulePtr(raw);
}

QOVA_FW_TC_CLASS ClassWithMark(const char *mark)
{
	QOVA_FW_TC_CLASS cls;
	memset(&cls, 0, sizeof cls);
	snprintf(cls.mark, sizeof cls.mark, "%s", mark);
	return cls;
}

// The MARK line puts the ports before the address, the RETURN line after it. A packet that matches
// gets its mark first and then leaves the chain at the RETURN, so later rules do not mark it
// again.
TEST(MarkRuleWrite, TwoLinesWithPortsAndAddressInOppositeOrder)
{
	struct {
		const char *proto, *ports, *addr;
		const char *expected;
	} cases[] = {
		{"-p tcp", "--dport 80", "-s 192.0.2.5",
		 "-A POSTROUTING -o eth0 -p tcp --dport 80 -s 192.0.2.5 -j MARK --set-xmark 101\n"
		 "-A POSTROUTING -o eth0 -p tcp -s 192.0.2.5 --dport 80 -j RETURN\n"},
		/* empty options keep their spaces */
		{"", "", "",
		 "-A POSTROUTING -o eth0    -j MARK --set-xmark 101\n"
		 "-A POSTROUTING -o eth0    -j RETURN\n"},
	};
	QOVA_FW_TC_CLASS cls = ClassWithMark("101");
	for (auto &c : cases) {
		MemStream out;
		qova::IptRulePtr rule = Rule("-o eth0", c.proto, c.ports, c.addr);
		qova::MarkRuleWrite(out.get(), rule.get(), &cls);
		EXPECT_EQ(out.str(), c.expected);
	}
}

TEST(ProtocolOptionGet, Codes)
{
	struct {
		int code;
		const char *expected;
		const char *logged;
	} cases[] = {
		{1, "-p tcp", nullptr},
		{2, "-p udp", nullptr},
		{3, "keep", "Bad parameters: 3"},
		{0, "keep", "Bad parameters: 0"},
	};
	for (auto &c : cases) {
		qova::test::ClearLog();
		// Starts with a known text, since a refused code must leave the buffer as it was; an
		// emptied option would go into a rule unnoticed and match other protocols too.
		char opt[32] = "keep";
		qova::ProtocolOptionGet(c.code, opt);
		EXPECT_STREQ(opt, c.expected);
		if (c.logged)
			EXPECT_TRUE(WasLogged(kSrc, c.logged));
		else
			EXPECT_TRUE(qova::test::Logged().empty());
	}
	qova::test::ClearLog();
	qova::ProtocolOptionGet(1, nullptr);
	EXPECT_TRUE(WasLogged(kSrc, "Bad parameters"));
}

/* A catalogue under a fake root; the catalogue is released with the fixture. */
class MarkRulesDumpTest : public testing::Test {
protected:
	void SetUp() override
	{
		LoadCatalogue("[cifs]\n\tprotocol=3\n\tports=137-139,445\n\tusable=yes\n"
			      "[web]\n\tprotocol=1\n\tports=80,443\n\tusable=yes\n"
			      "[off]\n\tprotocol=1\n\tports=21\n\tusable=no\n"
			      "[dns]\n\tprotocol=2\n\tports=53\n\tusable=yes\n"
			      "[many]\n\tprotocol=1\n\tports=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n"
			      "\tusable=yes\n");
		cls_ = ClassWithMark("102");
	}

	/* services_ from a catalogue of this text */
	void LoadCatalogue(const char *text)
	{
		root_.Write("/etc/qova/services.conf", text);
		PQOVA_FW_SERVICES raw = nullptr;
		ASSERT_GT(QOVAFwServiceEnum(&raw), 0);
		services_.reset(raw);
	}

	// Writes one rule's lines for the given kind and returns them, with the pair count going out
	// through pairs. The text is also added to lines_, from which ExpectAccepted builds one table,
	// so a test that uses it calls it last.
	std::string Dump(qova::PortKind kind, const char *ports, int protocol, int sport,
			 const char *addr = "", int *pairs = nullptr)
	{
		MemStream out;
		qova::IptRulePtr tmpl = Rule("-o eth0", "", ports, addr);
		int n = qova::MarkRulesDump(out.get(), tmpl.get(), services_.get(), &protocol,
						   kind, &cls_, sport);
		if (pairs)
			*pairs = n;
		/* the template is not changed: the IPv6 pass starts from the same one */
		EXPECT_STREQ(tmpl->ports_opt, ports);
		EXPECT_STREQ(tmpl->proto_opt, "");
		std::string text = out.str();
		lines_ += text;
		return text;
	}

	void ExpectAccepted()
	{
		QOVA_REQUIRE_CONSUMER(Consumer::kIptables);
		qova::test::ExpectConsumerTakes(Consumer::kIptables, qova::test::MangleTable(lines_),
						"the lines");
	}

	qova::test::FakeRoot root_;
	qova::ServicesPtr services_;
	QOVA_FW_TC_CLASS cls_;
	std::string lines_;
};

TEST_F(MarkRulesDumpTest, SelfTcpChunksBeforeUdp)
{
	int pairs = 0;
	EXPECT_EQ(Dump(qova::kPortSelf, "80,443", 3, 0, "-s 192.0.2.5", &pairs),
		  "-A POSTROUTING -o eth0 -p tcp -m multiport --dports 80,443 -s 192.0.2.5 -j MARK --set-xmark 102\n"
		  "-A POSTROUTING -o eth0 -p tcp -s 192.0.2.5 -m multiport --dports 80,443 -j RETURN\n"
		  "-A POSTROUTING -o eth0 -p udp -m multiport --dports 80,443 -s 192.0.2.5 -j MARK --set-xmark 102\n"
		  "-A POSTROUTING -o eth0 -p udp -s 192.0.2.5 -m multiport --dports 80,443 -j RETURN\n");
	EXPECT_EQ(pairs, 2);
	ExpectAccepted();
}

TEST_F(MarkRulesDumpTest, SelfProtocolBitsAndChunks)
{
	// The count follows the two low protocol bits: 0 and 4 set neither and give no lines, 2 gives
	// udp alone. Twenty ports become a chunk of 15 and one of 5, so the count is 2 with one
	// protocol.
	struct {
		const char *ports;
		int protocol, sport, pairs;
		std::vector<std::string> matches;  /* MARK lines' protocol and ports */
	} cases[] = {
		{"8080", 1, 1, 1, {"-p tcp --sport 8080"}},
		{"53", 2, 0, 1, {"-p udp --dport 53"}},
		{"80", 0, 0, 0, {}},
		{"80", 4, 0, 0, {}},
		{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20", 1, 0, 2,
		 {"-p tcp -m multiport --dports 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15",
		  "-p tcp -m multiport --dports 16,17,18,19,20"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.ports);
		int pairs = -1;
		std::string text = Dump(qova::kPortSelf, c.ports, c.protocol, c.sport, "", &pairs);
		EXPECT_EQ(pairs, c.pairs);
		std::string expected;
		// The template's address is empty, so the MARK line has two spaces before -j. The RETURN
		// line is rebuilt from the same text: the first six characters are "-p tcp" or "-p udp",
		// and the ports start at position 7.
		for (const std::string &m : c.matches)
			expected += "-A POSTROUTING -o eth0 " + m + "  -j MARK --set-xmark 102\n" +
				    "-A POSTROUTING -o eth0 " + m.substr(0, 6) + "  " + m.substr(7) +
				    " -j RETURN\n";
		EXPECT_EQ(text, expected);
	}
	ExpectAccepted();
}

TEST_F(MarkRulesDumpTest, SysUsesServicePortsAlwaysAsSourcePorts)
{
	int pairs = 0;
	/* unknown and unusable names are passed over; the direction flag has no effect */
	EXPECT_EQ(Dump(qova::kPortSys, "cifs,bogus,off,,web,dns", 0, 0, "-d 192.0.2.0/24", &pairs),
		  "-A POSTROUTING -o eth0 -p tcp -m multiport --sports 137:139,445,80,443 -d 192.0.2.0/24 -j MARK --set-xmark 102\n"
		  "-A POSTROUTING -o eth0 -p tcp -d 192.0.2.0/24 -m multiport --sports 137:139,445,80,443 -j RETURN\n"
		  "-A POSTROUTING -o eth0 -p udp -m multiport --sports 137:139,445,53 -d 192.0.2.0/24 -j MARK --set-xmark 102\n"
		  "-A POSTROUTING -o eth0 -p udp -d 192.0.2.0/24 -m multiport --sports 137:139,445,53 -j RETURN\n");
	// Tcp collects cifs and web, udp collects cifs and dns, by each service's own protocol bits;
	// the 0 passed as protocol does not hold them back. The range 137-139 is written with a colon,
	// as iptables wants it.
	EXPECT_EQ(pairs, 2);

	// Port 16 ends up alone in the second chunk, so it is written with plain --sport instead of a
	// multiport match.
	EXPECT_EQ(Dump(qova::kPortSys, "many", 0, 0, "", &pairs),
		  "-A POSTROUTING -o eth0 -p tcp -m multiport --sports 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15  -j MARK --set-xmark 102\n"
		  "-A POSTROUTING -o eth0 -p tcp  -m multiport --sports 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15 -j RETURN\n"
		  "-A POSTROUTING -o eth0 -p tcp --sport 16  -j MARK --set-xmark 102\n"
		  "-A POSTROUTING -o eth0 -p tcp  --sport 16 -j RETURN\n");
	EXPECT_EQ(pairs, 2);

	// Names were given but none can be used, which leaves no ports and no lines, rather than a
	// rule without a port match that would catch other traffic.
	EXPECT_EQ(Dump(qova::kPortSys, "bogus,off", 3, 0, "", &pairs), "");
	EXPECT_EQ(pairs, 0);
	ExpectAccepted();
}

TEST_F(MarkRulesDumpTest, SysWithoutNamesIsBadParameters)
{
	qova::test::ClearLog();
	int pairs = -1;
	EXPECT_EQ(Dump(qova::kPortSys, "", 3, 1, "", &pairs), "");
	EXPECT_EQ(pairs, 0);
	EXPECT_TRUE(WasLogged(kSrc, "Bad parameters"));
}

TEST_F(MarkRulesDumpTest, AllWritesTheTemplateOnce)
{
	// Neither the protocol nor the direction flag takes part: protocol 3 still gives one pair with
	// no -p option, matched by interface and address alone.
	int pairs = 0;
	EXPECT_EQ(Dump(qova::kPortAll, "", 3, 1, "-m iprange --src-range 192.0.2.1-192.0.2.9", &pairs),
		  "-A POSTROUTING -o eth0   -m iprange --src-range 192.0.2.1-192.0.2.9 -j MARK --set-xmark 102\n"
		  "-A POSTROUTING -o eth0  -m iprange --src-range 192.0.2.1-192.0.2.9  -j RETURN\n");
	EXPECT_EQ(pairs, 1);
	ExpectAccepted();
}

/*
 * A rule's lines in its second mangle file (IPv4 first, IPv6 next) are cut
 * once and kept: both files get what each would get on its own, and every
 * message comes as often.
 */
TEST_F(MarkRulesDumpTest, KeptChunksGiveBothFilesTheirLinesAndEveryMessage)
{
	LoadCatalogue("[cifs]\n\tprotocol=3\n\tports=137-139,445\n\tusable=yes\n"
		      "[web]\n\tprotocol=1\n\tports=80,443\n\tusable=yes\n"
		      "[odd]\n\tprotocol=3\n\tports=22,1-2\n\tusable=yes\n");
	/* a platform whose catalogue hands out an item the consumer would refuse */
	auto *odd = const_cast<QOVA_FW_SERVICE *>(QOVAFWServiceFind(services_.get(), "odd"));
	ASSERT_NE(odd, nullptr);
	ASSERT_GE(MOKUCSzListPush(&odd->ports, "080"), 0);
	std::string singles;
	for (int p = 1000; p < 1040; ++p) {
		if (p > 1000)
			singles += ',';
		singles += std::to_string(p);
	}
	struct {
		qova::PortKind kind;
		std::string ports;
		int protocol, sport;
		int messages; /* "Bad port" lines per file */
	} cases[] = {
		{qova::kPortSelf, "80,443,2000-1000,7", 3, 0, 0},
		{qova::kPortSelf, singles, 3, 1, 0},
		{qova::kPortSelf, "53", 2, 0, 0},
		{qova::kPortSys, "cifs,web", 3, 0, 0},
		{qova::kPortSys, "web,odd,cifs", 3, 0, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.ports);
		auto files = [&](bool keep, std::vector<std::string> *log) {
			qova::RuleChunks chunks;
			std::vector<std::string> texts;
			qova::test::ClearLog();
			for (int file = 0; file < 2; ++file) {
				MemStream out;
				qova::IptRulePtr tmpl = Rule("-o eth0", "", c.ports.c_str(), "");
				int protocol = c.protocol;
				qova::MarkRulesDump(out.get(), tmpl.get(), services_.get(), &protocol,
						    c.kind, &cls_, c.sport, keep ? &chunks : nullptr);
				texts.push_back(out.str());
			}
			for (const qova::test::LogEntry &e : qova::test::Logged())
				log->push_back(e.raw);
			return texts;
		};
		std::vector<std::string> plainLog, keptLog;
		std::vector<std::string> plain = files(false, &plainLog);
		std::vector<std::string> kept = files(true, &keptLog);
		ASSERT_FALSE(plain[0].empty());
		EXPECT_EQ(plain[1], plain[0]);
		EXPECT_EQ(kept, plain);
		EXPECT_EQ(keptLog, plainLog);
		long bad = std::count_if(keptLog.begin(), keptLog.end(), [](const std::string &l) {
			return l.find("Bad port [080] of service odd") != std::string::npos;
		});
		EXPECT_EQ(bad, 2 * c.messages);
		lines_ += kept[0];
	}
	ExpectAccepted();
}

TEST_F(MarkRulesDumpTest, MissingArgumentsWriteNothing)
{
	qova::IptRulePtr tmpl = Rule("-o eth0", "", "80", "");
	int protocol = 3;
	for (qova::PortKind kind : {qova::kPortSelf, qova::kPortSys}) {
		// The class, the stream and the template are left out in turn. The log is cleared once per
		// kind, so the check at the end needs one message from the three calls.
		qova::test::ClearLog();
		MemStream out;
		EXPECT_EQ(qova::MarkRulesDump(out.get(), tmpl.get(), services_.get(), &protocol,
						     kind, nullptr, 0), 0);
		EXPECT_EQ(qova::MarkRulesDump(nullptr, tmpl.get(), services_.get(), &protocol,
						     kind, &cls_, 0), 0);
		EXPECT_EQ(qova::MarkRulesDump(out.get(), nullptr, services_.get(), &protocol,
						     kind, &cls_, 0), 0);
		EXPECT_EQ(out.str(), "");
		EXPECT_TRUE(WasLogged(kSrc, "Bad parameters"));
	}
}

TEST(ServicePortsChecked, DropsItemsTheConsumerWouldRefuse)
{
	// Room for 8 items but nine are pushed, so the list may move; svc.ports and the owner take the
	// pointer after the last push.
	PMOKUC_SZLIST raw = MOKUCSzListAlloc(8);
	for (const char *item : {"80", "080", "137-139", "1:2", "http", "70000", "22-", " 21", "0"})
		ASSERT_GE(MOKUCSzListPush(&raw, item), 0);
	QOVA_FW_SERVICE svc;
	memset(&svc, 0, sizeof svc);
	snprintf(svc.szName, sizeof svc.szName, "odd");
	svc.usable = 1;
	svc.protocol = 1;
	svc.ports = raw;
	qova::SzListPtr owned(raw);

	qova::test::ClearLog();
	std::vector<std::string> kept;
	std::vector<std::string_view> checked;
	qova::ServicePortsChecked(&svc, &checked);
	for (std::string_view item : checked)
		kept.emplace_back(item);
	// A leading zero, a value above 65535, an open range and a leading space are refused; a plain
	// 0 and either range sign pass.
	EXPECT_EQ(kept, (std::vector<std::string>{"80", "137-139", "1:2", "0"}));
	for (const char *bad : {"080", "http", "70000", "22-", " 21"})
		EXPECT_TRUE(WasLogged(kSrc, std::string("Bad port [") + bad + "] of service odd"))
			<< bad;
}

} // namespace
