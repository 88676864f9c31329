/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The firewall service catalogue, read from /etc/qova/services.conf under the
 * root: one section per service with the keys protocol (1 TCP, 2 UDP, 3
 * both), ports (comma-separated ports and ranges lo-hi) and usable (yes/no,
 * default yes). A section whose protocol or ports are not valid, whose name
 * does not fit the entry, or whose name was seen before, is left out.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "root.h"
#include "standin_support.h"

struct QOVA_FW_SERVICES {
	std::vector<QOVA_FW_SERVICE> entries;
	~QOVA_FW_SERVICES()
	{
		for (QOVA_FW_SERVICE &s : entries)
			MOKUCSzListFree(s.ports);
	}
};

namespace {

using qova::standin::HashOwner;
using qova::standin::ListOwner;
using qova::standin::YesNo;

constexpr const char kSource[] = "qova_serviceconf";
using qova::standin::kErrNoMemory;
using qova::standin::kErrParam;

/* Decimal 0..65535; the number or -1. */
long PortNumber(const std::string &text)
{
	if (QOVAServiceConfPortsCheck(text.c_str()) != 1)
		return -1;
	return strtol(text.c_str(), nullptr, 10);
}

std::string Trim(const std::string &text)
{
	size_t b = text.find_first_not_of(" \t");
	if (b == std::string::npos)
		return std::string();
	size_t e = text.find_last_not_of(" \t");
	return text.substr(b, e - b + 1);
}

/* "80" or "137-139" (lo <= hi), in its canonical spelling; empty when invalid. */
std::string PortItem(const std::string &raw)
{
	std::string item = Trim(raw);
	size_t dash = item.find('-');
	if (dash == std::string::npos)
		return PortNumber(item) < 0 ? std::string() : item;
	std::string lo = Trim(item.substr(0, dash)), hi = Trim(item.substr(dash + 1));
	long a = PortNumber(lo), b = PortNumber(hi);
	if (a < 0 || b < 0 || a > b)
		return std::string();
	return a == b ? lo : lo + "-" + hi;
}

/* Fills one entry from the section's pairs; false when the section is not a service. */
bool ParseService(const char *name, PMOKUC_SZHASH hash, QOVA_FW_SERVICE *out)
{
	if (strlen(name) == 0 || strlen(name) >= sizeof out->szName)
		return false;
	const char *protocol = MOKUCSzHashGetValue(hash, "protocol");
	const char *ports = MOKUCSzHashGetValue(hash, "ports");
	if (!protocol || !ports)
		return false;
	std::string proto = Trim(protocol);
	if (proto != "1" && proto != "2" && proto != "3")
		return false;

	ListOwner items{MOKUCSzListAlloc(16)};
	ListOwner valid{MOKUCSzListAlloc(16)};
	if (!items.list || !valid.list || MOKUCStrTok(ports, ",", &items.list) < 0)
		throw std::bad_alloc();
	for (int i = 0; i < items.list->nItem; i++) {
		std::string item = PortItem(MOKUCSzListGet(items.list, i));
		if (item.empty())
			continue;
		if (MOKUCSzListPush(&valid.list, item.c_str()) < 0)
			throw std::bad_alloc();
	}
	if (valid.list->nItem == 0)
		return false;

	snprintf(out->szName, sizeof out->szName, "%s", name);
	out->protocol = proto[0] - '0';
	out->usable = YesNo(MOKUCSzHashGetValue(hash, "usable"), true) ? 1 : 0;
	out->ports = valid.list;
	valid.list = nullptr;
	return true;
}

int Enumerate(PQOVA_FW_SERVICES *catalogue)
{
	std::string path = qova::RootPath("/etc/qova/services.conf");
	if (!MOKUCFileExist(path.c_str()))
		return 0;
	ListOwner names{MOKUCSzListAlloc(64)};
	HashOwner pairs{MOKUCSzHashAlloc(8)};
	if (!names.list || !pairs.hash)
		return -1;
	int count = MOKUCFileEnumSection(path.c_str(), &names.list);
	if (count < 0)
		return -1;
	auto *found = new QOVA_FW_SERVICES;
	std::unique_ptr<QOVA_FW_SERVICES> owner(found);
	for (int i = 0; i < names.list->nItem; i++) {
		const char *name = MOKUCSzListGet(names.list, i);
		if (QOVAFWServiceFind(found, name))
			continue;
		MOKUCHashRemoveAll(pairs.hash);
		if (MOKUCFileGetSection(path.c_str(), name, &pairs.hash) < 0)
			return -1;
		QOVA_FW_SERVICE entry{};
		if (!ParseService(name, pairs.hash, &entry))
			continue;
		try {
			found->entries.push_back(entry);
		} catch (...) {
			MOKUCSzListFree(entry.ports);
			throw;
		}
	}
	if (found->entries.empty())
		return 0;
	*catalogue = owner.release();
	return static_cast<int>(found->entries.size());
}

} // namespace

extern "C" {

int QOVAFwServiceEnum(PQOVA_FW_SERVICES *catalogue)
{
	if (!catalogue) {
		MOKUCErrSetEx(kErrParam, kSource, __LINE__);
		return -1;
	}
	*catalogue = nullptr;
	try {
		return Enumerate(catalogue);
	} catch (...) {
		MOKUCErrSetEx(kErrNoMemory, kSource, __LINE__);
		return -1;
	}
}

const QOVA_FW_SERVICE *QOVAFWServiceFind(PQOVA_FW_SERVICES catalogue, const char *name)
{
	if (!catalogue || !name)
		return nullptr;
	/* the first byte tells most names apart without a call */
	for (const QOVA_FW_SERVICE &s : catalogue->entries)
		if (s.szName[0] == name[0] && strcmp(s.szName, name) == 0)
			return &s;
	return nullptr;
}

void QOVAFwServiceFree(PQOVA_FW_SERVICES catalogue)
{
	delete catalogue;
}

int QOVAServiceConfPortsCheck(const char *port)
{
	if (!port)
		return 0;
	/* one to five digits, up to 65535; no leading zero: iptables reads "010" as octal 8 */
	size_t n = 0;
	while (n < 6 && static_cast<unsigned char>(port[n] - '0') <= 9)
		n++;
	if (n == 0 || n > 5 || port[n] != '\0' || (port[0] == '0' && n > 1))
		return 0;
	/* five digits of the same length compare as their numbers do */
	return n < 5 || memcmp(port, "65535", 5) <= 0 ? 1 : 0;
}

}
