#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# `make install` into a staging root, then a build of the library and the
# tool with QOVATC_PLATFORM=external against the platform installed there
# (the stand-ins' own libraries, headers and pkg-config files): it builds
# nothing of platform/, links the staged platform, and its tool compiles the
# bundled example exactly as the build tree's tool does.
#   external_platform_test.sh SOURCE_DIR CMAKE QOVATC
set -u
S=$1
CMAKE=$2
QOVATC=$3
if ! command -v pkg-config >/dev/null 2>&1 || ! command -v make >/dev/null 2>&1; then
	echo "pkg-config or make not installed: the external platform build is not tried"
	exit 77
fi
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0
fail() {
	printf 'FAIL: %s\n' "$*"
	failures=$((failures + 1))
}
JOBS=${JOBS:-4}
# The sanitizer's runtime is not in the trees built here.
unset ASAN_OPTIONS UBSAN_OPTIONS

ST=$T/stage
if ! make -C "$S" install INSTALL_BUILD="$T/standin" DESTDIR="$ST" PREFIX=/usr \
	CMAKE="$CMAKE" JOBS="$JOBS" >"$T/install.log" 2>&1; then
	tail -n 30 "$T/install.log"
	echo "FAIL: make install"
	exit 1
fi
# make install does what the README's installation does.
for f in usr/bin/qovatc usr/qova/bin/qovatc_common etc/qova/services.conf \
	usr/include/qovatc.h usr/include/qovacore.h usr/share/man/man8/qovatc.8; do
	[ -e "$ST/$f" ] || fail "make install did not install /$f"
done
pcdir=$(dirname "$(find "$ST" -name qovacore.pc | head -n 1)")
[ -f "$pcdir/qovacore.pc" ] || { echo "FAIL: no qovacore.pc staged"; exit 1; }
platform_dir=$(dirname "$pcdir")

E=$T/external
if ! PKG_CONFIG_PATH=$pcdir PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$ST \
	"$CMAKE" -S "$S" -B "$E" \
	-DQOVATC_PLATFORM=external -DCMAKE_BUILD_TYPE=Release \
	-DQOVATC_TESTS=OFF -DQOVATC_BENCH=OFF >"$T/configure.log" 2>&1 ||
	! "$CMAKE" --build "$E" -j "$JOBS" >"$T/build.log" 2>&1; then
	tail -n 30 "$T/configure.log" "$T/build.log" 2>/dev/null
	echo "FAIL: the external platform build"
	exit 1
fi
[ ! -e "$E/platform" ] || fail "the external build built the stand-ins (platform/)"
find "$E" -name 'libqovacore.so*' | grep -q . && fail "the external build made its own libqovacore"

tool=$E/tools/qovatc/qovatc
ldd "$tool" >"$T/ldd" 2>&1
for lib in qovacore qovanetsdk qovaserviceconf; do
	grep "lib$lib.so.6 " "$T/ldd" | grep -q "=> $platform_dir/" ||
		fail "the external tool does not load the staged lib$lib: $(grep "lib$lib" "$T/ldd")"
done
# the tool carries the library's own objects: no libqovatc to differ from them
grep -q 'libqovatc\.so' "$T/ldd" && fail "the external tool loads a libqovatc: $(grep libqovatc "$T/ldd")"

cp -R "$S/examples/router" "$T/ext_root"
cp -R "$S/examples/router" "$T/tree_root"
"$tool" --root "$T/ext_root" dump >"$T/ext.log" 2>&1 ||
	fail "external qovatc dump: $(cat "$T/ext.log")"
"$QOVATC" --root "$T/tree_root" dump >"$T/tree.log" 2>&1 ||
	fail "build tree's qovatc dump: $(cat "$T/tree.log")"
for f in tc_rules.dump tc_6_rules.dump tc_cmd.sh tc_cmd.sh.reset; do
	[ -s "$T/ext_root/var/lib/qovatc/dump/$f" ] || fail "the external tool wrote no /var/lib/qovatc/dump/$f"
	cmp -s "$T/ext_root/var/lib/qovatc/dump/$f" "$T/tree_root/var/lib/qovatc/dump/$f" || fail "/var/lib/qovatc/dump/$f differs"
done

# Installed, the external build brings no platform of its own.
DESTDIR=$T/ext_inst "$CMAKE" --install "$E" --prefix /usr >"$T/ext_inst.log" 2>&1 ||
	fail "cmake --install of the external build: $(cat "$T/ext_inst.log")"
find "$T/ext_inst" -name 'libqova[cns]*' -o -name 'qovacore.h' | grep -q . &&
	fail "the external build installs platform files: $(find "$T/ext_inst" -name 'libqova[cns]*')"
[ -f "$(find "$T/ext_inst" -name libqovatc.so.6.0.1 | head -n 1)" ] ||
	fail "the external build does not install libqovatc"

[ "$failures" -eq 0 ] && echo "external platform: all checks passed"
[ "$failures" -eq 0 ]
