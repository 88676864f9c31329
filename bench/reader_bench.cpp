/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Reading rule files of 500 and 5,000 rules. Reading must stay linear in the
 * number of rules: the program prints the ratio of the two times and fails
 * when it reaches 12 (ten times the rules, with some slack).
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/api.h"
#include "internal/raii.h"
#include "ratio.h"
#include "support/fs.h"
#include "support/rule_text.h"

namespace {

constexpr double kMaxRatio = 12.0;

/* The rule file as the writer writes it. */
std::string RuleFileText(int rules)
{
	std::string out;
	for (int id = 1; id <= rules; id++)
		out += qova::test::Section(id, "SELF:80,443:dest", 1, 1, 10, 100, "all", 0);
	return out;
}

/* A fake root with a catalogue; rules go to eth0.conf in dir. */
struct System {
	System() { root.Write("/etc/qova/services.conf", "[cifs]\n\tprotocol=3\n\tports=137-139,445\n"); }
	qova::test::FakeRoot root;
	const std::string dir = root / "/etc/tc";
};

/* One timed read of eth0's rules; false, with the run marked failed, when some are missing. */
bool ReadAll(benchmark::State &state, const std::string &dir, int rules)
{
	QOVA_FW_TC_ADAPTER_RULES *set = nullptr;
	int got = QOVAFwTcRuleGetByAdapter(dir.c_str(), "eth0", &set);
	qova::RuleSetPtr owned(set);
	if (got != rules) {
		state.SkipWithError("the reader did not return every rule");
		return false;
	}
	benchmark::DoNotOptimize(set);
	return true;
}

void BM_ReadRuleFile(benchmark::State &state)
{
	const int rules = static_cast<int>(state.range(0));
	System sys;
	const std::string &dir = sys.dir;
	sys.root.Write("/etc/tc/eth0.conf", RuleFileText(rules));
	/*
	 * Steady state: the platform trusts its parsed copy once the file has
	 * been unchanged for a moment; one read makes that copy. The first read
	 * after a write is measured below.
	 */
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	QOVA_FW_TC_ADAPTER_RULES *warm = nullptr;
	QOVAFwTcRuleGetByAdapter(dir.c_str(), "eth0", &warm);
	QOVAFwTcRulesFreeByAdapter(warm);

	for (auto _ : state)
		if (!ReadAll(state, dir, rules))
			break;
	state.SetItemsProcessed(state.iterations() * rules);
}
/* Medians of several runs: the machine is shared, single runs are noisy. */
BENCHMARK(BM_ReadRuleFile)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)
	->Repetitions(5)->ReportAggregatesOnly(true);

/*
 * The first read right after the writer replaced the file, as a reload
 * does: the platform cannot yet trust a parsed copy of a file that changed
 * moments ago, so this is the case where re-reading per section would show.
 */
void BM_ReadFreshRuleFile(benchmark::State &state)
{
	const int rules = static_cast<int>(state.range(0));
	System sys;
	const std::string &dir = sys.dir;
	const std::string text = RuleFileText(rules);

	for (auto _ : state) {
		state.PauseTiming();
		sys.root.Write("/etc/tc/eth0.conf.tmp", text);
		rename((dir + "/eth0.conf.tmp").c_str(), (dir + "/eth0.conf").c_str());
		state.ResumeTiming();
		if (!ReadAll(state, dir, rules))
			break;
	}
	state.SetItemsProcessed(state.iterations() * rules);
}
BENCHMARK(BM_ReadFreshRuleFile)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)
	->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
	return qova::bench::RunWithRatios(
		argc, argv,
		{{"BM_ReadRuleFile", "500", "5000", "5000 rules / 500 rules"},
		 {"BM_ReadFreshRuleFile", "500", "5000", "5000 rules / 500 rules"}},
		kMaxRatio);
}
