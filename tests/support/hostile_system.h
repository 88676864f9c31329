/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Whole hostile systems: interfaces, topology, services and a rule file per
 * adapter full of odd and malicious text, each holding a clean "canary" rule
 * that must come through. Generate(i) is a pure function of the case index
 * (and kBaseSeed), so a failing case can be run again alone.
 */
#ifndef QOVA_TEST_HOSTILE_SYSTEM_H
#define QOVA_TEST_HOSTILE_SYSTEM_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs.h"
#include "hostile_fields.h"

namespace qova::test::hostile {

/* Case i is seeded with kBaseSeed + i * 0x100000001. */
constexpr uint64_t kBaseSeed = 0x51a7e5eedULL;
constexpr int kSystems = 250;

/* What every output holds before a dump; a failed dump must leave it. */
constexpr const char kSentinel[] = "previous output\n";
/* The files a dump writes into "out/". */
const char *const kOutputs[] = {"tc_rules.dump", "tc_6_rules.dump", "tc_cmd.sh",
				"tc_cmd.sh.reset"};

struct Entry {
	std::string adapter; /* name in the interface list */
	std::string dev;     /* device the tree is built on */
	int index;           /* position in the interface list */
	bool chosen;         /* resolved to a usable device that is up */
	bool enumerated;     /* reported by the upload pass's enumeration */
};

/* A clean rule in a rule file; it must reach the mangle tables. */
struct Canary {
	int port4, port6, host;
};

struct System {
	std::string label; /* "case 17 seed 0x..." or the corpus file */
	bool router = false;
	bool ipv6 = true;
	std::vector<Entry> entries;
	std::map<std::string, std::string> ruleFiles; /* adapter -> content */
	std::map<std::string, Canary> canaries;       /* adapter -> its canary */
	std::map<std::string, std::string> config;    /* system path -> content */
	/* an adapter whose enabled rules' maximum rates add up to limitSum */
	std::string limitAdapter;
	long limitSum = 0;
};

/*
 * The interfaces: eth0 (with an address), the LAN bridge lbr0, the bridge
 * gbr, eth1 and the VLAN eth2.100 (each up or down), a name too long for the
 * mark rules' "-o" option, ppp12 (never shaped), the PPPoE connection ppp0
 * and wlan0 (added for wireless).
 */
struct InterfacePlan {
	std::string lbrAddress = "192.168.1.1", lbrMask = "255.255.255.0";
	bool eth1Up = true, vlanUp = true, pppoe = true, wireless = true;
	std::vector<std::string> order = {"eth0", "lbr0", "gbr", "eth1", "eth2.100",
					  "averylongname", "ppp12", "vlan12345678"};
	/* an interface whose name the platform reports as it is */
	std::string odd = "-x";
};

/* The adapters that may have a rule file, in canary order. */
extern const std::vector<std::string> kAdapters;

/* Every byte visible: the text can be pasted back into a corpus file. */
std::string Visible(const std::string &text);

/* The system with all its files, for failure messages. */
std::string Describe(const System &s);

/* A device name the mark rules' "-o" option and the script can carry. */
bool DevName(const std::string &d);

/* The canary's two rules (IPv4 and IPv6), each with the given maximum rate. */
std::string CanarySections(const Canary &c, int maxrate = 0);

/* The canary of the adapter at adapterIndex of kAdapters (or the odd one after them). */
Canary CanaryFor(size_t adapterIndex);

/* Fills in the configuration files and entries of the interfaces the plan describes. */
void PlanInterfaces(System &s, const InterfacePlan &plan);

/* The system of case caseIndex. */
System Generate(int caseIndex);

/* The entry of adapter, or null. */
const Entry *EntryOf(const System &s, const std::string &adapter);

/* A system written into its own root directory, waiting for its dump. */
struct Installed {
	System s;
	std::unique_ptr<TempDir> root;
};

/* Writes the system under a new root, with kSentinel in every output of "out/". */
Installed Install(System s);

/*
 * The platform parses a section file again on every read until the file has
 * been left alone for a while (it cannot trust a copy parsed within the file
 * system's clock tick). Systems are installed a batch at a time and dumped
 * once their files have settled, as rule files on a running system have.
 */
std::vector<Installed> InstallSettled(std::vector<System> systems);

} // namespace qova::test::hostile

#endif
