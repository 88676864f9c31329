#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Guest side of the kernel stage, run by the VM's init in a chroot of the
# host's root (an overlay: nothing here reaches the host). Installs the
# staged tree into /, then runs each scenario from a clean network and an
# example system freshly copied into /etc, and prints one marker line per
# scenario for the host:
#   QOVATC-KERNEL PASS|FAIL <scenario> <seconds>s
#   QOVATC-KERNEL NOTE <scenario>: <figure or remark>
#   QOVATC-KERNEL DONE pass=N fail=M
set -u
WORK=$1
# shellcheck source=/dev/null
. "$WORK/config"
export QK_SRC QK_BUILD QK_BENCH_ROUNDS
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LC_ALL=C
unset QOVATC_ROOT
MARK=QOVATC-KERNEL
KT=$QK_SRC/tests/kernel

# The tree as a package would put it; the loader cache learns the library.
if ! cp -a "$QK_STAGE/." / || ! ldconfig; then
	echo "$MARK FAIL install: cannot copy $QK_STAGE into /"
	exit 1
fi
# The kernel has the legacy tables loaded, not nf_tables.
for t in iptables ip6tables; do
	update-alternatives --quiet --set "$t" "/usr/sbin/$t-legacy" || {
		echo "$MARK FAIL setup: cannot select $t-legacy"
		exit 1
	}
done
ip link set lo up

pass=0 fail=0
while read -r scenario; do
	name=$(basename "$scenario" .sh)
	echo "===== scenario $name ====="
	start=$(date +%s)
	timeout -k 5 "${QK_SCENARIO_TIMEOUT:-150}" sh -c 'SCENARIO=$0; . "$1/lib.sh" && world_reset && . "$2"' \
		"$name" "$KT" "$scenario" 2>&1
	rc=$?
	secs=$(($(date +%s) - start))
	if [ "$rc" -eq 0 ]; then
		pass=$((pass + 1))
		echo "$MARK PASS $name ${secs}s"
	else
		fail=$((fail + 1))
		[ "$rc" -eq 124 ] && echo "scenario $name timed out"
		echo "$MARK FAIL $name ${secs}s (exit $rc)"
	fi
done <"$QK_SCENARIOS"
echo "$MARK DONE pass=$pass fail=$fail"
