/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The service catalogue stand-in and its port check. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/qovaserviceconf.h"
#include "support/fs.h"

namespace {

using qova::test::FakeRoot;

// Frees the whole catalogue with the library's own call. unique_ptr skips the deleter for null, so
// an empty catalogue needs no special case.
struct CatalogueDeleter {
	void operator()(QOVA_FW_SERVICES *c) const { QOVAFwServiceFree(c); }
};
using Catalogue = std::unique_ptr<QOVA_FW_SERVICES, CatalogueDeleter>;

// The count is passed on as returned, negative on failure, and the result may be null. Entries
// found in the catalogue belong to it, so it must outlive them.
Catalogue Enumerate(int *count)
{
	PQOVA_FW_SERVICES raw = nullptr;
	*count = QOVAFwServiceEnum(&raw);
	return Catalogue(raw);
}

// The port texts in list order; the entry must have a list.
std::vector<std::string> Ports(const QOVA_FW_SERVICE *s)
{
	std::vector<std::string> out;
	for (int i = 0; i < s->ports->nItem; i++)
		out.emplace_back(MOKUCSzListGet(s->ports, i));
	return out;
}

TEST(PlatformServices, MissingOrEmptyCatalogueGivesNone)
{
	// The cast gives the braced list one element type, which a bare nullptr among string literals
	// would prevent. Null stands for no file at all; the last two texts hold sections that are
	// dropped, one for its protocol and one for its lack of ports.
	for (const char *content : {static_cast<const char *>(nullptr), "", "# only a comment\n",
				    "[bad]\n\tprotocol=4\n\tports=80\n", "[noports]\n\tprotocol=1\n"}) {
		FakeRoot root;
		if (content)
			root.Write("/etc/qova/services.conf", content);
		int count = -99;
		Catalogue c = Enumerate(&count);
		EXPECT_EQ(count, 0) << (content ? content : "no file");
		EXPECT_EQ(c, nullptr);
		// c is null here, so this also covers a search in no catalogue.
		EXPECT_EQ(QOVAFWServiceFind(c.get(), "cifs"), nullptr);
	}
	QOVAFwServiceFree(nullptr);
	EXPECT_LT(QOVAFwServiceEnum(nullptr), 0);
}

TEST(PlatformServices, UnreadableCatalogueFails)
{
	FakeRoot root;
	qova::test::MakeDirs(root / "/etc/qova/services.conf");
	// Starts as a non-null junk address, so the null below can come from nothing but the failing
	// call. It must never be followed or freed.
	PQOVA_FW_SERVICES raw = reinterpret_cast<PQOVA_FW_SERVICES>(&root);
	EXPECT_LT(QOVAFwServiceEnum(&raw), 0);
	EXPECT_EQ(raw, nullptr);
}

TEST(PlatformServices, EntriesFromTheCatalogueFile)
{
	FakeRoot root;
	root.Write("/etc/qova/services.conf",
		   "[cifs]\n\tprotocol=3\n\tports=137-139, 445\n"
		   "[ssh]\n\tprotocol=1\n\tports=22\n\tusable=no\n"
		   "[dns]\n\tprotocol=2\n\tports=53,,\n\tusable=YES\n"
		   "[odd]\n\tprotocol=1\n\tports=abc,70000,20-10,010,-5,80-80,65535,0-1023\n"
		   "[cifs]\n\tprotocol=1\n\tports=1\n"
		   "[badproto]\n\tprotocol=tcp\n\tports=80\n"
		   "[noport]\n\tprotocol=1\n\tports=x\n"
		   "[" + std::string(64, 'n') + "]\n\tprotocol=1\n\tports=80\n"
		   "[" + std::string(63, 'm') + "]\n\tprotocol=1\n\tports=81\n");
	int count = 0;
	Catalogue c = Enumerate(&count);
	// Nine sections, five kept: the second [cifs], the protocol "tcp", the section without a
	// usable port and the 64-character name fall away, while 63 characters still fit.
	ASSERT_EQ(count, 5);
	ASSERT_NE(c, nullptr);

	// usable is 1 where the file has no such key. Of the ports of "odd", 80-80 shrinks to 80,
	// 65535 and 0-1023 stay, and the other five are dropped without losing the entry.
	struct Want {
		std::string name;
		int protocol;
		int usable;
		std::vector<std::string> ports;
	} wants[] = {
		{"cifs", 3, 1, {"137-139", "445"}},
		{"ssh", 1, 0, {"22"}},
		{"dns", 2, 1, {"53"}},
		{"odd", 1, 1, {"80", "65535", "0-1023"}},
		{std::string(63, 'm'), 1, 1, {"81"}},
	};
	for (const Want &w : wants) {
		const QOVA_FW_SERVICE *s = QOVAFWServiceFind(c.get(), w.name.c_str());
		ASSERT_NE(s, nullptr) << w.name;
		EXPECT_EQ(s->szName, w.name);
		EXPECT_EQ(s->protocol, w.protocol) << w.name;
		EXPECT_EQ(s->usable, w.usable) << w.name;
		EXPECT_EQ(Ports(s), w.ports) << w.name;
	}
	// Names match exactly: other case, a prefix or a trailing space finds nothing.
	const std::vector<std::string> absent_names{"CIFS",   "cif",  "cifs ", "badproto",
						    "noport", std::string(64, 'n'), ""};
	for (const std::string &absent : absent_names)
		EXPECT_EQ(QOVAFWServiceFind(c.get(), absent.c_str()), nullptr) << absent;
	EXPECT_EQ(QOVAFWServiceFind(c.get(), nullptr), nullptr);
}

/* The catalogue shipped for real systems parses and carries the usual services. */
TEST(PlatformServices, ShippedCatalogue)
{
	FakeRoot root;
	// Copies the catalogue from the source tree into the fake root, so the test reads the shipped
	// data and not what the machine has installed.
	root.Write("/etc/qova/services.conf",
		   qova::test::ReadFile(std::string(QOVATC_SOURCE_DIR) + "/data/services.conf"));
	int count = 0;
	Catalogue c = Enumerate(&count);
	// A lower bound, so services can be added freely. The port lists below are compared whole, so
	// a port added to one of those services needs a change here.
	EXPECT_GE(count, 20);
	struct Want {
		const char *name;
		int protocol;
		std::vector<std::string> ports;
	} wants[] = {
		{"cifs", 3, {"137-139", "445"}}, {"nfs", 3, {"111", "2049", "20048"}},
		{"ftp", 1, {"20", "21"}},        {"ssh", 1, {"22"}},
		{"http", 1, {"80"}},             {"https", 1, {"443"}},
		{"rsync", 1, {"873"}},           {"dns", 3, {"53"}},
		{"smtp", 1, {"25", "587"}},      {"imap", 1, {"143"}},
		{"imaps", 1, {"993"}},           {"pop3", 1, {"110"}},
		{"pop3s", 1, {"995"}},           {"ntp", 2, {"123"}},
		{"snmp", 2, {"161", "162"}},     {"afp", 1, {"548"}},
		{"ldap", 3, {"389"}},            {"mysql", 1, {"3306"}},
	};
	for (const Want &w : wants) {
		const QOVA_FW_SERVICE *s = QOVAFWServiceFind(c.get(), w.name);
		ASSERT_NE(s, nullptr) << w.name;
		EXPECT_EQ(s->protocol, w.protocol) << w.name;
		EXPECT_EQ(s->usable, 1) << w.name;
		EXPECT_EQ(Ports(s), w.ports) << w.name;
	}
}

TEST(PlatformServices, PortsCheckTable)
{
	// Accepted is a plain decimal from 0 to 65535 with no sign, blank or leading zero: "0" passes
	// and "00" does not. The twenty-digit text exceeds 64 bits, so a conversion that wraps or
	// saturates must not let it through.
	struct Case {
		const char *port;
		int ok;
	} cases[] = {
		{"0", 1},     {"1", 1},      {"80", 1},     {"65535", 1}, {"65536", 0},
		{"", 0},      {"8a", 0},     {"-1", 0},     {"+1", 0},    {" 1", 0},
		{"1 ", 0},    {"010", 0},    {"00", 0},     {"0x10", 0},  {"99999999999999999999", 0},
		{"1-2", 0},   {"655350", 0},
		/* five digits: as numbers, whatever their spelling */
		{"10000", 1}, {"65529", 1},  {"65540", 0},  {"70000", 0}, {"99999", 0},
		{"9999", 1},  {"6553a", 0},  {"65535 ", 0},
	};
	// The quotes in the message make the empty text and stray blanks visible.
	for (const Case &c : cases)
		EXPECT_EQ(QOVAServiceConfPortsCheck(c.port), c.ok) << '"' << c.port << '"';
	EXPECT_EQ(QOVAServiceConfPortsCheck(nullptr), 0);
}

} // namespace
