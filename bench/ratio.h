/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Runs a program's benchmarks and checks that each pair of sizes stays
 * linear: the ratio of the two median times must stay below a limit.
 */
#ifndef QOVA_BENCH_RATIO_H
#define QOVA_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qova::bench {

/* Two sizes (benchmark arguments) of one benchmark and what the ratio compares. */
struct RatioPair {
	const char *name;
	const char *small;
	const char *large;
	const char *what;
};

/* Console output, plus the median time of each benchmark and size. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &run : runs) {
			if (run.error_occurred)
				failed = true;
			else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
				times[run.run_name.function_name][run.run_name.args] =
					run.GetAdjustedRealTime();
		}
		ConsoleReporter::ReportRuns(runs);
	}
	/* benchmark -> size -> time */
	std::map<std::string, std::map<std::string, double>> times;
	bool failed = false;
};

/* The benchmarks' run, each pair's ratio printed; 1 when a run failed or a ratio reached limit. */
inline int RunWithRatios(int argc, char **argv, const std::vector<RatioPair> &pairs, double limit)
{
	benchmark::Initialize(&argc, argv);
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	int status = reporter.failed ? 1 : 0;
	for (const RatioPair &p : pairs) {
		const auto &sizes = reporter.times[p.name];
		auto small = sizes.find(p.small), large = sizes.find(p.large);
		/* a filter left a size out: no ratio */
		if (small == sizes.end() || large == sizes.end() || small->second <= 0)
			continue;
		double ratio = large->second / small->second;
		printf("%s: %s = %.2f (limit %.0f)\n", p.name, p.what, ratio, limit);
		if (ratio >= limit)
			status = 1;
	}
	return status;
}

} // namespace qova::bench

#endif
