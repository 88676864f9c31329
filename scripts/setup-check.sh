#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that `make check` (or, with "demo", `make
# demo`) needs. As root on Debian it installs what is missing with apt-get;
# otherwise it prints the one command that would and fails, so a missing
# package is named before the build, not deep inside it. QOVATC_NO_SETUP=1
# skips the whole step.
#   setup-check.sh [check|demo]
set -eu
TARGET=${1:-check}

# One list for the build, the tests' consumers, the man, completion and
# package checks, the kernel stage's virtual machine and the fuzz targets.
PACKAGES="build-essential cmake pkg-config binutils
	googletest libgtest-dev libbenchmark-dev
	iptables iproute2 util-linux shellcheck iperf3 ethtool
	mandoc bash-completion dpkg-dev debhelper fakeroot lintian mmdebstrap
	python3 qemu-system-x86 linux-image-amd64 busybox-static
	clang libclang-rt-14-dev libfuzzer-14-dev"

case $TARGET in
check) ;;
demo) PACKAGES="build-essential cmake" ;;
*)
	echo "usage: setup-check.sh [check|demo]" >&2
	exit 2
	;;
esac

if [ "${QOVATC_NO_SETUP:-0}" = 1 ]; then
	exit 0
fi
if ! command -v dpkg-query >/dev/null 2>&1; then
	echo "setup: not a Debian system; make sure these (or their equivalents) are installed:" >&2
	# shellcheck disable=SC2086
	echo "setup:" $PACKAGES >&2
	exit 0
fi

missing=
for p in $PACKAGES; do
	status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
	case $status in
	*" installed") ;;
	*) missing="$missing $p" ;;
	esac
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
	echo "setup: installing$missing"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -qq
	# shellcheck disable=SC2086
	apt-get install -y -qq $missing
	exit 0
fi

echo "setup: make $TARGET needs Debian packages that are not installed; as root run:" >&2
echo "apt-get install -y$missing" >&2
exit 1
