#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian package from a copy of the tree (dpkg-buildpackage writes
# next to the tree it builds, so the source tree stays clean) and checks it
# with lintian when lintian is installed.
#   build-deb.sh OUT_DIR      -> OUT_DIR/*_<version>_<arch>.deb (the library
#                                packages, libqovatc-dev and qovatc), lintian.txt
set -eu
S=$(cd "$(dirname "$0")/.." && pwd)
OUT=$1
JOBS=${JOBS:-$(nproc)}

for tool in dpkg-buildpackage dh; do
	if ! command -v "$tool" >/dev/null 2>&1; then
		echo "build-deb: $tool not found; as root run: apt-get install -y dpkg-dev debhelper" >&2
		exit 1
	fi
done

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
version=$(dpkg-parsechangelog -l "$S/debian/changelog" -S Version)
W=$OUT/work
rm -rf "$W"
mkdir -p "$W/qovatc-$version"
# Build trees and the debhelper state of an earlier in-tree build stay out.
tar -C "$S" --exclude=./.git --exclude=./build --exclude='./build-*' \
	--exclude='./obj-*' --exclude=./debian/qovatc --exclude=./debian/tmp \
	--exclude='./debian/.debhelper' -cf - . | tar -C "$W/qovatc-$version" -xf -

(
	cd "$W/qovatc-$version"
	DEB_BUILD_OPTIONS="parallel=$JOBS ${DEB_BUILD_OPTIONS:-}" \
		dpkg-buildpackage -us -uc -b >"$OUT/build.log" 2>&1
) || {
	tail -n 40 "$OUT/build.log" >&2
	echo "build-deb: dpkg-buildpackage failed (whole log: $OUT/build.log)" >&2
	exit 1
}
rm -f "$OUT"/*.deb
mv "$W"/*.deb "$W"/qovatc_*.changes "$W"/qovatc_*.buildinfo "$OUT"/
rm -rf "$W"
for deb in "$OUT"/*.deb; do
	echo "build-deb: $deb"
done

if command -v lintian >/dev/null 2>&1; then
	# lintian exits non-zero on errors; its whole report is kept either way.
	status=0
	# (every package of the build; "running with root privileges" is not
	# about them)
	lintian --tag-display-limit 0 --display-info "$OUT"/*.deb 2>&1 |
		grep -v '^running with root privileges' >"$OUT/lintian.txt" || :
	lintian --tag-display-limit 0 "$OUT"/*.deb >/dev/null 2>&1 || status=$?
	cat "$OUT/lintian.txt"
	if [ "$status" -ne 0 ] || grep -q '^[EW]: ' "$OUT/lintian.txt"; then
		echo "build-deb: lintian reports errors or warnings" >&2
		exit 1
	fi
	echo "build-deb: lintian reports no error and no warning"
else
	echo "build-deb: lintian not installed (apt-get install lintian): package not checked"
fi
