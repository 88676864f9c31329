/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The dump of a whole system at two sizes. The main job must stay linear:
 * four interfaces with 250 and with 2,500 rules each (ten times the rules),
 * and one rule with 1,500 and with 15,000 ports. The program prints the
 * ratio of the two times of each pair and fails when one reaches 12 (ten
 * times the work, with some slack).
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/api.h"
#include "ratio.h"
#include "support/fs.h"
#include "support/rule_text.h"

namespace {

constexpr double kMaxRatio = 12.0;

/* Router topology: lbr0 is a LAN bridge, so its "all" rules take its subnet. */
constexpr const char kNetwork[] = "[eth0]\n\taddress=198.51.100.2\n\tnetmask=255.255.255.0\n"
				  "[eth1]\n\taddress=203.0.113.2\n\tnetmask=255.255.255.0\n"
				  "[eth2]\n"
				  "[lbr0]\n\tbridge=yes\n\taddress=192.168.1.1\n\tnetmask=255.255.255.0\n"
				  "\tenum=no\n";
constexpr const char *kInterfaces[] = {"eth0", "eth1", "eth2", "lbr0"};

constexpr const char kServices[] = "[http]\n\tprotocol=1\n\tports=80\n"
				   "[https]\n\tprotocol=1\n\tports=443\n"
				   "[dns]\n\tprotocol=3\n\tports=53\n"
				   "[ftp]\n\tprotocol=1\n\tports=20-21\n"
				   "[cifs]\n\tprotocol=3\n\tports=137-139,445\n"
				   "[nfs]\n\tprotocol=3\n\tports=111,2049,892,662,32803,32769\n"
				   "[media]\n\tprotocol=2\n\tports=1900,5353,8000-8100,9000-9100\n";

void Section(std::string *out, int id, const char *ports, int enabled, int protocol,
	     int maxrate, const std::string &source, int direction)
{
	*out += qova::test::Section(id, ports, enabled, protocol, 10, maxrate, source, direction);
}

/*
 * A rule file as the writer writes it, cycling through the kinds of rules
 * the dump compiles differently: all ports, port lists of one and of two
 * chunks, services, a disabled rule; addresses, ranges, networks, IPv6
 * sources and "all". One rule in four has a maximum rate.
 */
std::string RuleFile(int rules)
{
	std::string out;
	for (int id = 1; id <= rules; id++) {
		int maxrate = id % 4 == 0 ? 100 : 0;
		std::string host = "192.0.2." + std::to_string(id % 250 + 1);
		switch (id % 8) {
		case 0:
			Section(&out, id, "ALL::src", 1, 3, maxrate, "all", 1);
			break;
		case 1:
			Section(&out, id, "SELF:80,443,8000-8080:dest", 1, 3, maxrate, host, 1);
			break;
		case 2:
			Section(&out, id, "SYS:http,dns,cifs:dest", 1, 3, maxrate, "all", 0);
			break;
		case 3:
			Section(&out, id, "SELF:22:src", 1, 1, maxrate, "10.0.0.1-10.0.0.9", 0);
			break;
		case 4:
			Section(&out, id,
				"SELF:1000-2000,3000,4000-4100,5000,5001,5002,5003,5004,5005,"
				"6000-6010,7000,7001,7002,7003:dest",
				1, 3, maxrate, "198.51.100.0/24", 1);
			break;
		case 5:
			Section(&out, id, "SYS:ftp,nfs,media:dest", 1, 3, maxrate, "2001:db8::/32", 1);
			break;
		case 6:
			Section(&out, id, "ALL::src", 0, 3, maxrate, "all", 1);
			break;
		default:
			Section(&out, id, "SELF:53:dest", 1, 2, maxrate, "all", 1);
			break;
		}
	}
	return out;
}

/* One rule on all of ports 1..count, both protocols. */
std::string LongPortsFile(int count)
{
	std::string ports = "SELF:";
	for (int p = 1; p <= count; p++) {
		if (p > 1)
			ports += ',';
		ports += std::to_string(p);
	}
	ports += ":dest";
	return "[RULE_00001]\n\tports=" + ports +
	       "\n\tenabled=1\n\tprotocol=3\n\tminrate=10\n\tmaxrate=0\n\tsource=all\n"
	       "\tip_direction=1\n";
}

class System {
public:
	System()
	{
		root_.Write("/etc/qovainfo.conf", "support_net_topology=\"yes\"\nnet_topology=\"router\"\n");
		root_.Write("/etc.defaults/qovainfo.conf", "support_wireless=\"no\"\n");
		root_.Write("/etc/qova/network.conf", kNetwork);
		root_.Write("/etc/qova/services.conf", kServices);
		/* "upload" goes onto every enumerated interface after its own rules */
		root_.Write("/etc/tc/upload.conf", RuleFile(8));
		qova::test::MakeDirs(root_ / "/out");
		snprintf(paths_.rules_path, sizeof paths_.rules_path, "%s", (root_ / "/out/tc_rules.dump").c_str());
		snprintf(paths_.rules6_path, sizeof paths_.rules6_path, "%s",
			 (root_ / "/out/tc_6_rules.dump").c_str());
		snprintf(paths_.cmd_path, sizeof paths_.cmd_path, "%s", (root_ / "/out/tc_cmd.sh").c_str());
	}
	void Rules(const std::string &adapter, const std::string &text)
	{
		root_.Write("/etc/tc/" + adapter + ".conf", text);
	}
	/*
	 * The platform trusts its parsed copy of a file once the file has been
	 * unchanged for a moment; the first dump makes those copies.
	 */
	int Settle()
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		return Dump();
	}
	int Dump() const { return QOVAFwTcRulesDump((root_ / "/etc/tc").c_str(), &paths_); }

private:
	qova::test::FakeRoot root_;
	QOVA_FW_TC_DUMP_PATHS paths_{};
};

void Measure(benchmark::State &state, System &system, int work)
{
	const int expected = system.Settle();
	if (expected <= 0) {
		state.SkipWithError("the dump compiled no rule");
		return;
	}
	for (auto _ : state) {
		int got = system.Dump();
		if (got != expected) {
			state.SkipWithError("the dump's result changed between runs");
			break;
		}
	}
	state.counters["compiled"] = expected;
	state.SetItemsProcessed(state.iterations() * work);
}

void BM_Dump(benchmark::State &state)
{
	const int rules = static_cast<int>(state.range(0));
	System system;
	const std::string text = RuleFile(rules);
	for (const char *name : kInterfaces)
		system.Rules(name, text);
	Measure(state, system, rules * 4);
}
/* Medians of several runs: the machine is shared, single runs are noisy. */
BENCHMARK(BM_Dump)->Arg(250)->Arg(2500)->Unit(benchmark::kMillisecond)
	->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DumpLongPortList(benchmark::State &state)
{
	const int ports = static_cast<int>(state.range(0));
	System system;
	system.Rules("eth0", LongPortsFile(ports));
	Measure(state, system, ports);
}
BENCHMARK(BM_DumpLongPortList)->Arg(1500)->Arg(15000)->Unit(benchmark::kMillisecond)
	->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
	return qova::bench::RunWithRatios(
		argc, argv,
		{{"BM_Dump", "250", "2500", "4 x 2500 rules / 4 x 250 rules"},
		 {"BM_DumpLongPortList", "1500", "15000", "15000 ports / 1500 ports"}},
		kMaxRatio);
}
