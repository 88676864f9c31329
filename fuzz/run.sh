#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the libFuzzer targets with clang into BUILD and fuzzes each for
# SECONDS, starting from its seed corpus and findings. New inputs go to a
# scratch corpus under BUILD, never into the tree; a crash leaves its input
# in BUILD/artifacts/ and fails the run. Skips (exit 0, with the reason)
# where clang or its libFuzzer runtime is missing.
set -eu
build=${1:-build/fuzz}
seconds=${2:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
targets="reader dump tool"

cxx=${QOVATC_FUZZ_CXX:-clang++}
cc=${QOVATC_FUZZ_CC:-clang}
if ! command -v "$cxx" >/dev/null 2>&1 || ! command -v "$cc" >/dev/null 2>&1; then
	echo "fuzz: skipped: $cxx is not installed (Debian: clang, libclang-rt-14-dev)"
	exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n' \
	>"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/err"; then
	echo "fuzz: skipped: $cxx cannot link libFuzzer here:"
	sed 's/^/fuzz:   /' "$probe/err" | head -5
	exit 0
fi

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
	-DCMAKE_CXX_COMPILER="$cxx" -DQOVATC_FUZZ=ON -DQOVATC_BENCH=OFF >/dev/null
set --
for t in $targets; do set -- "$@" "${t}_fuzzer"; done
cmake --build "$build" -j "${JOBS:-8}" --target "$@"

mkdir -p "$build/artifacts"
# every rewrite fsyncs: a memory file system keeps the runs fast
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
	export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in $targets; do
	work="$build/corpus/$t"
	mkdir -p "$work"
	echo "fuzz: $t for ${seconds}s"
	"$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
		-max_len=65536 -timeout=25 -rss_limit_mb=4096 \
		-artifact_prefix="$build/artifacts/$t-" \
		"$work" "$src/fuzz/corpus/$t" "$src/fuzz/findings/$t" 2>"$build/$t.log" || {
		tail -60 "$build/$t.log"
		echo "fuzz: $t FAILED; the input is in $build/artifacts/"
		exit 1
	}
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
	echo "fuzz: $t: ${runs:-?} runs, no failure"
done
