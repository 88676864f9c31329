/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Writes one benchmark system, for profiling a dump by hand:
 *   qovatc_bench_gen ROOT INTERFACES RULES
 * then: qovatc --root ROOT dump --output-dir DIR
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/gen.h"

int main(int argc, char **argv)
{
	if (argc != 4 || atoi(argv[2]) <= 0 || atoi(argv[3]) <= 0) {
		fprintf(stderr, "usage: %s ROOT INTERFACES RULES\n", argv[0]);
		return 2;
	}
	if (!qova::bench::WriteSystem(argv[1], atoi(argv[2]), atoi(argv[3]))) {
		fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], strerror(errno));
		return 1;
	}
	return 0;
}
