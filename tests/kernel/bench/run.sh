#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Kernel-VM apply benchmark: boots the kernel stage's VM once with the
# installed tree of BUILD_DIR and runs apply_s1.sh in it, then prints its
# figures (each round, the medians, the ratios and whether the targets hold).
#
#   run.sh BUILD_DIR SOURCE_DIR CMAKE
#
# BUILD_DIR must hold the benchmark programs (a build with benchmarks on);
# a Release build measures what users run. QOVATC_BENCH_ROUNDS sets the
# rounds (default 5). Not a test: `make bench-kernel` runs it.
set -u
[ $# -eq 3 ] || { echo "usage: run.sh BUILD_DIR SOURCE_DIR CMAKE" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
[ -x "$1/bench/qovatc_bench_gen" ] || { echo "no $1/bench/qovatc_bench_gen: configure with benchmarks on" >&2; exit 1; }
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
# the line by line run alone takes minutes under emulation
: "${QOVATC_KERNEL_SCENARIO_TIMEOUT:=1800}" "${QOVATC_KERNEL_TIMEOUT:=2400}"
export QOVATC_KERNEL_SCENARIO_TIMEOUT QOVATC_KERNEL_TIMEOUT
sh "$HERE/../run.sh" "$1" "$2" "$3" "$HERE/apply_s1.sh" >"$out" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
	cat "$out"
	exit "$rc"
fi
sed -n 's/^kernel \([^;]*\);.*/kernel \1, qemu TCG, 2 CPUs/p; s/^QOVATC-KERNEL NOTE apply_s1: //p' "$out"
