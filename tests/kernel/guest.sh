#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Guest side of the kernel stage, run by the VM's init in a chroot of the
# host's root (an overlay: nothing here reaches the host). Installs the
# staged tree into /, then runs each scenario from a clean network and an
# example system freshly copied into /etc, and prints one marker line per
# scenario for the host:
#   QOVATC-KERNEL PASS|FAIL|SKIP <scenario> <seconds>s
#   QOVATC-KERNEL NOTE <scenario>: <figure or remark>
#   QOVATC-KERNEL DONE pass=N fail=M skip=K
set -u
WORK=$1
# shellcheck source=/dev/null
. "$WORK/config"
export QK_SRC QK_BUILD QK_BENCH_ROUNDS QK_BENCH_SIZE QK_STAGE QK_DEBS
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
# iptables and ip6tables as backend $1 (legacy or nft) says; the mangle
# tables of both backends emptied, their policies ACCEPT, as packets pass
# both.
backend() {
	for t in iptables ip6tables; do
		update-alternatives --quiet --set "$t" "/usr/sbin/$t-$1" || return 1
		for b in legacy nft; do
			"$t-$b" -t mangle -F 2>/dev/null && "$t-$b" -t mangle -X 2>/dev/null
			for c in PREROUTING INPUT FORWARD OUTPUT POSTROUTING; do
				"$t-$b" -t mangle -P "$c" ACCEPT 2>/dev/null
			done
		done
	done
	return 0
}
backend legacy || {
	echo "$MARK FAIL setup: cannot select iptables-legacy"
	exit 1
}
ip link set lo up

pass=0 fail=0 skip=0
while read -r scenario iptables; do
	name=$(basename "$scenario" .sh)
	# a scenario that runs with both backends is named after the second
	[ "${iptables:-legacy}" = legacy ] || name=$name@$iptables
	echo "===== scenario $name ====="
	start=$(date +%s)
	if ! backend "${iptables:-legacy}"; then
		fail=$((fail + 1))
		echo "$MARK FAIL $name 0s (cannot select iptables-$iptables)"
		continue
	fi
	# a scenario that needs longer says so: "# timeout: SECONDS"
	limit=$(sed -n 's/^# timeout: \([0-9][0-9]*\)$/\1/p' "$scenario")
	[ -n "$limit" ] && [ "$limit" -gt "${QK_SCENARIO_TIMEOUT:-300}" ] || limit=${QK_SCENARIO_TIMEOUT:-300}
	timeout -k 5 "$limit" sh -c 'SCENARIO=$0; . "$1/lib.sh" && world_reset && . "$2"' \
		"$name" "$KT" "$scenario" 2>&1
	rc=$?
	secs=$(($(date +%s) - start))
	if [ "$rc" -eq 0 ]; then
		pass=$((pass + 1))
		echo "$MARK PASS $name ${secs}s"
	elif [ "$rc" -eq 77 ]; then
		# the scenario's skip said why in a NOTE
		skip=$((skip + 1))
		echo "$MARK SKIP $name ${secs}s"
	else
		fail=$((fail + 1))
		[ "$rc" -eq 124 ] && echo "scenario $name timed out"
		echo "$MARK FAIL $name ${secs}s (exit $rc)"
	fi
done <"$QK_SCENARIOS"
echo "$MARK DONE pass=$pass fail=$fail skip=$skip"
