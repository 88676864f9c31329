#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a temporary DESTDIR and checks the installed tree:
# SONAME links, header, CLI, control script, catalogue, and two consumers
# built against it, one with pkg-config and one with find_package.
#   install_test.sh BUILD_DIR SOURCE_DIR CMAKE CC
set -u
B=$1
S=$2
CMAKE=$3
CC=$4

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
D=$T/dest
P=/opt/qovatc
I=$D$P
failures=0

fail() {
	printf 'FAIL: %s\n' "$*"
	failures=$((failures + 1))
}

install_tree() {
	if ! DESTDIR=$D "$CMAKE" --install "$B" --prefix "$P" >"$T/install.log" 2>&1; then
		cat "$T/install.log"
		echo "FAIL: cmake --install"
		exit 1
	fi
}
install_tree

pc=$(find "$I" -name qovatc.pc)
[ -n "$pc" ] || fail "no qovatc.pc under $I"
libdir=$(dirname "$(dirname "$pc")")

# Library and stand-ins with their SONAME links.
for lib in qovatc qovacore qovanetsdk qovaserviceconf; do
	real=$libdir/lib$lib.so.6.0.1
	[ -f "$real" ] && [ ! -L "$real" ] || fail "$real missing"
	[ "$(readlink "$libdir/lib$lib.so.6")" = "lib$lib.so.6.0.1" ] || fail "lib$lib.so.6 link"
	[ "$(readlink "$libdir/lib$lib.so")" = "lib$lib.so.6" ] || fail "lib$lib.so link"
	soname=$(objdump -p "$real" | awk '$1 == "SONAME" { print $2 }')
	[ "$soname" = "lib$lib.so.6" ] || fail "lib$lib SONAME is '$soname'"
done
cmp -s "$S/include/qovatc.h" "$I/include/qovatc.h" || fail "header not installed"
[ -x "$I/bin/qovatc" ] || fail "CLI not installed"
cmp -s "$S/scripts/qovatc_common" "$D/usr/qova/bin/qovatc_common" &&
	[ -x "$D/usr/qova/bin/qovatc_common" ] || fail "control script not at usr/qova/bin"
cmp -s "$S/data/services.conf" "$D/etc/qova/services.conf" || fail "catalogue not in etc/qova"
for f in qovatcConfig.cmake qovatcConfigVersion.cmake qovatcTargets.cmake; do
	[ -f "$libdir/cmake/qovatc/$f" ] || fail "$f missing"
done

# Man pages, bash completion, and the stand-ins' headers and pkg-config
# files (what a caller needs for the error state, and what a build against
# an installed platform needs).
for f in share/man/man8/qovatc.8 share/man/man8/qovatc_common.8 \
	share/man/man5/qovatc.conf.5 share/man/man3/libqovatc.3 \
	share/bash-completion/completions/qovatc \
	share/bash-completion/completions/qovatc_common \
	include/qovacore.h include/qovanetsdk.h include/qovaserviceconf.h; do
	[ -f "$I/$f" ] || fail "$f not installed"
done
for pcname in qovacore qovanetsdk qovaserviceconf; do
	[ -f "$libdir/pkgconfig/$pcname.pc" ] || fail "$pcname.pc not installed"
done

# At boot the tmpfiles.d rule makes the state directories and removes the
# outputs, so that QOVAFwTcIsRun() and status tell that nothing runs; the
# rule directory the boot unit reads is there, empty.
[ -d "$D/etc/tc" ] || fail "no /etc/tc installed"
tmpfiles=$I/lib/tmpfiles.d/qovatc.conf
[ -f "$tmpfiles" ] || fail "no tmpfiles.d rule installed"
if command -v systemd-tmpfiles >/dev/null 2>&1 && [ -f "$tmpfiles" ]; then
	B2=$T/booted
	mkdir -p "$B2/etc/tc" "$B2/etc/.qovatc_out"
	for n in tc_rules.dump tc_6_rules.dump tc_cmd.sh tc_cmd.sh.reset; do
		: >"$B2/etc/$n"
	done
	: >"$B2/etc/tc/eth0.conf"
	systemd-tmpfiles --root="$B2" --boot --create --remove "$tmpfiles" >"$T/tmpfiles.log" 2>&1 ||
		fail "systemd-tmpfiles: $(cat "$T/tmpfiles.log")"
	left=$(cd "$B2" && find . | sort | tr '\n' ' ')
	[ "$left" = ". ./etc ./etc/tc ./etc/tc/eth0.conf ./run ./run/qovatc ./var ./var/lib ./var/lib/qovatc " ] ||
		fail "after boot: $left"
	out=$(QOVATC_ROOT=$B2 "$I/bin/qovatc" status 2>&1)
	case $out in
	*"not running"*) ;;
	*) fail "status after boot: $out" ;;
	esac
else
	echo "systemd-tmpfiles not installed: the boot rule is not tried"
fi

# The installed CLI finds its libraries without the loader's cache.
if ! "$I/bin/qovatc" --help >"$T/help" 2>&1; then
	fail "installed qovatc --help: $(cat "$T/help")"
fi

# A local catalogue survives a reinstall; the pristine copy stays in share.
printf '[local]\n\tprotocol=1\n\tports=4000\n' >"$D/etc/qova/services.conf"
install_tree
grep -q '^\[local\]' "$D/etc/qova/services.conf" || fail "reinstall replaced the local catalogue"
cmp -s "$S/data/services.conf" "$(find "$I" -path '*/qovatc/services.conf')" ||
	fail "pristine catalogue not in the data dir"

# The consumer: whether traffic control runs on a system under $QOVATC_ROOT.
mkdir -p "$T/consumer" "$T/sys/etc"
cat >"$T/consumer/main.c" <<'EOF'
#include <qovatc.h>
#include <stdio.h>
int main(void) { printf("running=%d\n", QOVAFwTcIsRun()); return 0; }
EOF
cat >"$T/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(qovatc 6 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE qovatc::qovatc)
# the error-state calls come with qovatc::qovatc alone
add_executable(report_failure ${REPORT_FAILURE_SOURCE})
target_link_libraries(report_failure PRIVATE qovatc::qovatc)
if(NOT qovatc_LICENSE STREQUAL "LGPL-2.1-or-later")
	message(FATAL_ERROR "qovatc_LICENSE is '${qovatc_LICENSE}'")
endif()
EOF

# An instrumented library may be loaded by an uninstrumented consumer.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0
export ASAN_OPTIONS

# $1: consumer binary; $2: library path for the loader, or "".
check_consumer() {
	rm -f "$T/sys/etc/tc_cmd.sh.reset"
	out=$(QOVATC_ROOT=$T/sys LD_LIBRARY_PATH=$2 "$1" 2>&1)
	[ "$out" = "running=0" ] || fail "$1 with no outputs: '$out'"
	: >"$T/sys/etc/tc_cmd.sh.reset"
	out=$(QOVATC_ROOT=$T/sys LD_LIBRARY_PATH=$2 "$1" 2>&1)
	[ "$out" = "running=1" ] || fail "$1 with a reset script: '$out'"
}

# The staged tree as a caller's pkg-config sees it: the files name the
# prefix, the sysroot puts the stage in front.
pc_env() {
	PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
		PKG_CONFIG_SYSROOT_DIR=$D pkg-config "$@"
}
if ! command -v pkg-config >/dev/null 2>&1; then
	echo "pkg-config not installed: the pkg-config consumer is not built"
elif flags=$(pc_env --cflags --libs qovatc); then
	# prefix-relative paths, no walk up from the .pc file's directory
	for pcfile in "$libdir"/pkgconfig/*.pc; do
		grep -q '^prefix=/opt/qovatc$' "$pcfile" || fail "$pcfile: $(grep '^prefix=' "$pcfile")"
		grep -q '^License: LGPL-2.1-or-later$' "$pcfile" || fail "$pcfile names no licence"
	done
	[ "$flags" = "-I$I/include -L$libdir -lqovatc -lqovacore " ] ||
		[ "$flags" = "-I$I/include -L$libdir -lqovatc -lqovacore" ] ||
		fail "pkg-config --cflags --libs qovatc: '$flags'"
	# shellcheck disable=SC2086
	if "$CC" -std=c11 -Wall -Werror "$T/consumer/main.c" $flags -o "$T/pc_consumer" \
		2>"$T/cc.log"; then
		check_consumer "$T/pc_consumer" "$libdir"
	else
		fail "pkg-config consumer does not build: $(cat "$T/cc.log")"
	fi
else
	fail "pkg-config does not know qovatc"
fi

# The example caller, built from the installed headers alone, reads the
# error state after a failure: a rule file without a service catalogue.
mkdir -p "$T/nocat/etc/tc"
cp "$S/examples/router/etc/tc/eth0.conf" "$T/nocat/etc/tc/"
if command -v pkg-config >/dev/null 2>&1; then
	# shellcheck disable=SC2086
	if flags=$(pc_env --cflags --libs qovatc) &&
		"$CC" -std=c99 -pedantic -Wall -Wextra -Werror "$S/examples/report_failure.c" \
			$flags -o "$T/report_failure" 2>"$T/cc.log"; then
		QOVATC_ROOT=$T/nocat LD_LIBRARY_PATH=$libdir "$T/report_failure" \
			"$T/nocat/etc/tc" eth0 >"$T/rf.out" 2>"$T/rf.err"
		rc=$?
		[ "$rc" = 1 ] || fail "installed report_failure exit $rc: $(cat "$T/rf.err")"
		grep -q 'error 0x8000 .* at firewall_tc_rule_get_by_adapter:[0-9]' "$T/rf.err" ||
			fail "installed report_failure did not report the code: $(cat "$T/rf.err")"
	else
		fail "report_failure does not build against the installed tree: $(cat "$T/cc.log")"
	fi
fi

if "$CMAKE" -S "$T/consumer" -B "$T/consumer/build" -DCMAKE_C_COMPILER="$CC" \
	-DCMAKE_PREFIX_PATH="$I" -DREPORT_FAILURE_SOURCE="$S/examples/report_failure.c" \
	>"$T/cmake.log" 2>&1 &&
	"$CMAKE" --build "$T/consumer/build" >>"$T/cmake.log" 2>&1; then
	check_consumer "$T/consumer/build/consumer" ""
	QOVATC_ROOT=$T/nocat "$T/consumer/build/report_failure" "$T/nocat/etc/tc" eth0 \
		>/dev/null 2>"$T/rf.err"
	grep -q 'error 0x8000 .* at firewall_tc_rule_get_by_adapter:[0-9]' "$T/rf.err" ||
		fail "find_package report_failure did not report the code: $(cat "$T/rf.err")"
else
	fail "find_package consumer does not build: $(cat "$T/cmake.log")"
fi

[ "$failures" -eq 0 ]
