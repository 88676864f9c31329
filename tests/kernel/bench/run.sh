#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Kernel-VM apply benchmark: boots the kernel stage's VM with the installed
# tree of BUILD_DIR and runs apply_s1.sh in it, then, in a second boot with
# memory enough for it, apply_s2.sh; prints their figures (each round, the
# medians, the ratios and whether the targets hold).
#
#   run.sh BUILD_DIR SOURCE_DIR CMAKE
#
# BUILD_DIR must hold the benchmark programs (a build with benchmarks on);
# a Release build measures what users run. QOVATC_BENCH_ROUNDS sets the
# rounds of S1 (default 5); QOVATC_BENCH_ONLY=s1 or s2 runs one of them;
# QOVATC_BENCH_S2_MEM the MB of the second VM (default 3072: S2's trees and
# marks alone take about 900 MB of kernel memory). Not a test: `make
# bench-kernel` runs it.
set -u
[ $# -eq 3 ] || { echo "usage: run.sh BUILD_DIR SOURCE_DIR CMAKE" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
[ -x "$1/bench/qovatc_bench_gen" ] || { echo "no $1/bench/qovatc_bench_gen: configure with benchmarks on" >&2; exit 1; }
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
# the line by line run alone takes minutes under emulation
: "${QOVATC_KERNEL_SCENARIO_TIMEOUT:=1800}" "${QOVATC_KERNEL_TIMEOUT:=2400}"
export QOVATC_KERNEL_SCENARIO_TIMEOUT QOVATC_KERNEL_TIMEOUT
only=${QOVATC_BENCH_ONLY:-}
status=0

# one boot running bench $1; its figures printed
boot() {
	sh "$HERE/../run.sh" "$1" "$2" "$3" "$HERE/$4.sh" >"$out" 2>&1
	rc=$?
	if [ "$rc" -ne 0 ]; then
		cat "$out"
		status=$rc
		return
	fi
	sed -n 's/^kernel \([^;]*\);.*/kernel \1, qemu TCG, 2 CPUs/p; s/^QOVATC-KERNEL NOTE '"$4"': //p' "$out"
}

[ "$only" = s2 ] || boot "$1" "$2" "$3" apply_s1
if [ "$only" != s1 ]; then
	mem=${QOVATC_BENCH_S2_MEM:-3072}
	avail=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
	if [ "$avail" -lt $((mem + 512)) ]; then
		echo "S2: skipped: the host has $avail MB available, the VM needs $mem"
	else
		QOVATC_KERNEL_MEM=$mem QOVATC_KERNEL_SCENARIO_TIMEOUT=5400 QOVATC_KERNEL_TIMEOUT=6000
		export QOVATC_KERNEL_MEM
		boot "$1" "$2" "$3" apply_s2
	fi
fi
exit "$status"
