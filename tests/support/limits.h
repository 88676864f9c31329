/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Running a piece of a test under a process limit, as on a disk that fills up. */
#ifndef QOVA_TEST_LIMITS_H
#define QOVA_TEST_LIMITS_H

#include <sys/resource.h>

#include <csignal>

namespace qova::test {

/*
 * body() with the file size limit set to limit bytes and SIGXFSZ ignored, so
 * a write past it fails with EFBIG; both restored afterwards.
 */
template <class F> int WithFileSizeLimit(rlim_t limit, F &&body)
{
	struct rlimit old;
	getrlimit(RLIMIT_FSIZE, &old);
	struct rlimit small = old;
	small.rlim_cur = limit;
	auto oldHandler = signal(SIGXFSZ, SIG_IGN);
	setrlimit(RLIMIT_FSIZE, &small);
	int r = body();
	setrlimit(RLIMIT_FSIZE, &old);
	signal(SIGXFSZ, oldHandler);
	return r;
}

} // namespace qova::test

#endif
