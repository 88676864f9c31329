/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The dump through the library alone, as a program that links it would
 * call it: the rules of RULESDIR into the four standard names in OUTDIR.
 * Prints the result; exits 0 when it is not negative.
 *   qovatc_bench_libdump RULESDIR OUTDIR
 */
#include <cstdio>

#include "qovatc.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: %s RULESDIR OUTDIR\n", argv[0]);
		return 2;
	}
	QOVA_FW_TC_DUMP_PATHS paths{};
	snprintf(paths.rules_path, sizeof paths.rules_path, "%s/tc_rules.dump", argv[2]);
	snprintf(paths.rules6_path, sizeof paths.rules6_path, "%s/tc_6_rules.dump", argv[2]);
	snprintf(paths.cmd_path, sizeof paths.cmd_path, "%s/tc_cmd.sh", argv[2]);
	int r = QOVAFwTcRulesDump(argv[1], &paths);
	printf("%d\n", r);
	return r < 0 ? 1 : 0;
}
