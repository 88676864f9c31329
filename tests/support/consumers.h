/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Runs generated mangle tables through the real restore tools in --test
 * mode, each inside a private network namespace so nothing on the host
 * changes. Tests skip (with the reason) where the tools or namespaces are
 * missing.
 */
#ifndef QOVA_TEST_CONSUMERS_H
#define QOVA_TEST_CONSUMERS_H

#include <string>

namespace qova::test {

enum class Consumer { kIptables, kIp6tables };

struct ConsumerResult {
	int status;        /* exit status; -1 when the tool could not run */
	std::string err;   /* what it wrote on stderr */
};

/* Why the consumer cannot run here, or "" when it can. */
std::string ConsumerUnavailable(Consumer which);

/* Feeds text to "<tool> --test" on stdin inside "unshare -n". */
ConsumerResult RunConsumer(Consumer which, const std::string &text);

/* A whole mangle table: the six header lines, body, "COMMIT\n". */
std::string MangleTable(const std::string &body);

/*
 * The consumer takes the whole table, or the test fails with its complaint
 * and the table (what names it). Where the consumer cannot run here, a note
 * says so and nothing is checked.
 */
void ExpectConsumerTakes(Consumer which, const std::string &table, const std::string &what = "");

/*
 * The kernel here may lack sfq and fw: the qdisc and class lines of a tc
 * script become a "tc -batch" for the loopback device, leaves (sfq,
 * fq_codel, cake besteffort) as pfifo with
 * the same handles, filters left out. At each
 * interface block's End line the tree is removed again, so the trees of
 * many scripts can follow one another in a single batch.
 */
std::string TcBatch(const std::string &script);

/* Empty when tc took the whole batch on lo in a private network namespace, else its output. */
std::string TcApply(const std::string &batch);

/* Why trees cannot be tried with tc here, or "". */
std::string TcUnavailable();

} // namespace qova::test

/* GTEST_SKIP() out of the calling test when the consumer cannot run. */
#define QOVA_REQUIRE_CONSUMER(which)                                          \
	do {                                                                  \
		std::string why_ = ::qova::test::ConsumerUnavailable(which);  \
		if (!why_.empty())                                            \
			GTEST_SKIP() << why_;                                 \
	} while (0)

#endif
