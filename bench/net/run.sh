#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Data-path benchmark: forwarding throughput through a router namespace with
# the marks that the installed control script loads for a generated system,
# against the same router with our chains out of the path (the jump from
# POSTROUTING taken away), alternated round by round, as ratios in one run.
#
#   run.sh BUILD_DIR SOURCE_DIR CMAKE
#
# The router has the system's devices (eth0 ... ethN-1, veth pairs, all up);
# a sender namespace sends TCP (iperf3) through it out of the first and out
# of the last device to a sink behind each. The kernel's trees are not
# built (a stub tc: the host's kernel may lack sch_sfq and cls_fw, and the
# marks are what is measured); the marks are real, loaded by
# "qovatc_common force-reload" with each iptables backend there is. One more
# case puts a packet through a whole device chain: the last device of S2
# with its rules that take every packet left out. Offloads are off, so
# every packet of the stream meets the mangle table.
#
# It skips, saying why, without root, network namespaces, iperf3 or
# iptables. QOVATC_NET_ROUNDS (default 3) and QOVATC_NET_SECONDS (default
# 2) set the rounds and the seconds of one transfer. Exits 1 when a target
# does not hold. Not a test: `make bench-net` runs it.
set -u
[ $# -eq 3 ] || { echo "usage: run.sh BUILD_DIR SOURCE_DIR CMAKE" >&2; exit 2; }
BUILD=$(cd "$1" && pwd) || exit 1
SRC=$(cd "$2" && pwd) || exit 1
CMAKE=$3
ROUNDS=${QOVATC_NET_ROUNDS:-3}
SECS=${QOVATC_NET_SECONDS:-2}
TARGET=0.5

skip() {
	echo "bench-net: skipped: $*"
	exit 0
}

[ "$(id -u)" = 0 ] || skip "needs root (network namespaces)"
for t in ip iperf3 python3; do
	command -v "$t" >/dev/null 2>&1 || skip "$t is not installed (Debian: iproute2, iperf3, python3)"
done
[ -x "$BUILD/bench/qovatc_bench_gen" ] || { echo "no $BUILD/bench/qovatc_bench_gen: configure with benchmarks on" >&2; exit 1; }
BACKENDS=
for b in legacy nft; do
	command -v "iptables-$b-restore" >/dev/null 2>&1 && BACKENDS="$BACKENDS $b"
done
[ -n "$BACKENDS" ] || skip "no iptables-legacy-restore or iptables-nft-restore (Debian: iptables)"
ip netns add qbn-probe 2>/dev/null || skip "cannot make a network namespace"
ip netns del qbn-probe

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qovatc-net.XXXXXX") || exit 1
NS="qbn-r qbn-s qbn-first qbn-last qbn-rest"
cleanup() {
	for n in $NS; do
		ip netns del "$n" 2>/dev/null
	done
	rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The tree as installed, with a tc that accepts every batch.
DESTDIR=$WORK/stage "$CMAKE" --install "$BUILD" --prefix /usr >"$WORK/install.log" 2>&1 || {
	cat "$WORK/install.log" >&2
	exit 1
}
CONTROL=$WORK/stage/usr/qova/bin/qovatc_common
TOOL=$WORK/stage/usr/bin/qovatc
[ -x "$CONTROL" ] && [ -x "$TOOL" ] || { echo "the install has no $CONTROL or $TOOL" >&2; exit 1; }
printf '#!/bin/sh\nexit 0\n' >"$WORK/tc"
chmod +x "$WORK/tc"

offloads_off() {
	command -v ethtool >/dev/null 2>&1 || return 0
	ip netns exec "$1" ethtool -K "$2" tso off gso off gro off tx off rx off >/dev/null 2>&1
	return 0
}

# The router for N devices: ethK 10.K.0.1/24, its peer 10.K.0.2 (in
# qbn-first for the first, qbn-last for the last, qbn-rest for the others);
# the sender 10.250.0.2 behind in0.
net_up() {
	n=$1
	for ns in $NS; do
		ip netns add "$ns" || return 1
		ip -n "$ns" link set lo up
	done
	ip netns exec qbn-r sysctl -qw net.ipv4.ip_forward=1 || return 1
	ip -n qbn-r link add in0 type veth peer name up0 netns qbn-s &&
		ip -n qbn-r addr add 10.250.0.1/24 dev in0 && ip -n qbn-r link set in0 up &&
		ip -n qbn-s addr add 10.250.0.2/24 dev up0 && ip -n qbn-s link set up0 up &&
		ip -n qbn-s route add default via 10.250.0.1 || return 1
	offloads_off qbn-r in0
	offloads_off qbn-s up0
	k=0
	while [ "$k" -lt "$n" ]; do
		peer=qbn-rest pname=p$k
		[ "$k" -eq 0 ] && peer=qbn-first pname=peer
		[ "$k" -eq $((n - 1)) ] && peer=qbn-last pname=peer
		ip -n qbn-r link add "eth$k" type veth peer name "$pname" netns "$peer" &&
			ip -n qbn-r addr add "10.$k.0.1/24" dev "eth$k" && ip -n qbn-r link set "eth$k" up &&
			ip -n "$peer" addr add "10.$k.0.2/24" dev "$pname" && ip -n "$peer" link set "$pname" up ||
			return 1
		if [ "$pname" = peer ]; then
			ip -n "$peer" route add default via "10.$k.0.1" || return 1
			offloads_off qbn-r "eth$k"
			offloads_off "$peer" peer
		fi
		k=$((k + 1))
	done
}

net_down() {
	for ns in $NS; do
		ip netns del "$ns" 2>/dev/null
	done
	return 0
}

# Applies system root $1 with backend $2 in the router; prints the rules
# loaded that mark (or go to the chain of a mark).
apply() {
	ip netns exec qbn-r env QOVATC_ROOT="$1" QOVATC_BIN="$TOOL" QOVATC_TC="$WORK/tc" \
		QOVATC_LOGGER=true \
		QOVATC_IPTABLES_RESTORE="iptables-$2-restore" QOVATC_IPTABLES_SAVE="iptables-$2-save" \
		QOVATC_IP6TABLES_RESTORE="ip6tables-$2-restore" QOVATC_IP6TABLES_SAVE="ip6tables-$2-save" \
		sh "$CONTROL" force-reload /etc/tc >"$WORK/apply.log" 2>&1 || {
		cat "$WORK/apply.log" >&2
		return 1
	}
	ip netns exec qbn-r "iptables-$2-save" -t mangle | grep -c -e '-j MARK' -e '-g QOVATC-M_'
}

# Our chains in or out of the path of backend $2: "on" or "off" as $1.
path() {
	if [ "$1" = on ]; then
		ip netns exec qbn-r "iptables-$2" -t mangle -I POSTROUTING 1 -j QOVATC
	else
		ip netns exec qbn-r "iptables-$2" -t mangle -D POSTROUTING -j QOVATC
	fi
}

# Mbit/s that the sink in namespace $1 at $2 received.
throughput() {
	ip netns exec "$1" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
	srv=$!
	i=0
	while [ "$i" -lt 50 ] && ! ip netns exec "$1" ss -ltn 2>/dev/null | grep -q ':5201 '; do
		sleep 0.1
		i=$((i + 1))
	done
	ip netns exec qbn-s iperf3 -c "$2" -p 5201 -t "$SECS" -J >"$WORK/iperf.json" 2>&1
	wait "$srv"
	python3 -c '
import json, sys
try:
    d = json.load(open(sys.argv[1]))
    print("%.1f" % (d["end"]["sum_received"]["bits_per_second"] / 1e6))
except Exception:
    print("-1")
' "$WORK/iperf.json"
}

median() {
	tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One case: rounds of transfers out of device $3 (namespace $4, address $5)
# with backend $2, our chains in the path and out of it in alternating
# order; $1 names the case. Appends "NAME ratio with without" to results.
measure() {
	m_name=$1 be=$2 ns=$4 addr=$5
	withs='' withouts='' ratios=''
	r=1
	while [ "$r" -le "$ROUNDS" ]; do
		if [ $((r % 2)) -eq 1 ]; then order="on off"; else order="off on"; fi
		for st in $order; do
			if [ "$st" = off ]; then path off "$be" || return 1; fi
			v=$(throughput "$ns" "$addr")
			if [ "$st" = off ]; then path on "$be" || return 1; fi
			case $v in -*) echo "$m_name: iperf3 failed: $(head -c 300 "$WORK/iperf.json")" >&2; return 1 ;; esac
			if [ "$st" = on ]; then w=$v; else wo=$v; fi
		done
		ratio=$(awk -v a="$w" -v b="$wo" 'BEGIN { printf "%.3f", a / b }')
		printf '%-34s round %d: with the rules %9.1f Mbit/s  without %9.1f Mbit/s  ratio %s\n' \
			"$m_name" "$r" "$w" "$wo" "$ratio"
		withs="$withs $w" withouts="$withouts $wo" ratios="$ratios $ratio"
		r=$((r + 1))
	done
	echo "$m_name $(echo "$ratios" | median) $(echo "$withs" | median) $(echo "$withouts" | median)" >>"$WORK/results"
}

# Leaves out of rule file $1 the rules that take every packet (all ports,
# all sources).
without_catch_all() {
	awk '
		function flush() { if (sec != "" && !(all && src)) printf "%s", sec; sec = ""; all = src = 0 }
		/^\[/ { flush() }
		{ sec = sec $0 "\n" }
		/^\tports=ALL:/ { all = 1 }
		/^\tsource=all$/ { src = 1 }
		END { flush() }
	' "$1" >"$1.new" && mv "$1.new" "$1"
}

: >"$WORK/results"
status=0
for be in $BACKENDS; do
	for sys in S1:4:250 S2:32:1000 S2-whole-chain:32:1000; do
		name=${sys%%:*} rest=${sys#*:}
		n=${rest%%:*} rules=${rest#*:}
		root=$WORK/$name
		"$BUILD/bench/qovatc_bench_gen" "$root" "$n" "$rules" >/dev/null || exit 1
		last=$((n - 1))
		[ "$name" = S2-whole-chain ] && without_catch_all "$root/etc/tc/eth$last.conf"
		net_down
		net_up "$n" || { echo "cannot set up the namespaces" >&2; exit 1; }
		t0=$(date +%s%N)
		marks=$(apply "$root" "$be") || exit 1
		t1=$(date +%s%N)
		ip netns exec qbn-r "iptables-$be-save" -t mangle >"$WORK/save"
		lines=$(grep -cE "^-A QOVATC(-[TU])?_eth$last " "$WORK/save")
		tcp=$(grep -cE "^-A QOVATC(-T)?_eth$last " "$WORK/save")
		echo "$be $name: $n devices x $rules rules, $marks IPv4 MARK rules, force-reload $(((t1 - t0) / 1000000)) ms; eth$last's chains: $lines rules, $tcp of them for TCP"
		if [ "$name" = S2-whole-chain ]; then
			measure "$be $name eth$last" "$be" "eth$last" qbn-last "10.$last.0.2" || status=1
		else
			measure "$be $name eth0" "$be" eth0 qbn-first 10.0.0.2 || status=1
			measure "$be $name eth$last" "$be" "eth$last" qbn-last "10.$last.0.2" || status=1
		fi
		net_down
	done
done

echo
printf '%-34s %8s %16s %16s\n' "case" "ratio" "with Mbit/s" "without Mbit/s"
while read -r be name dev ratio w wo; do
	printf '%-34s %8s %16s %16s\n' "$be $name $dev" "$ratio" "$w" "$wo"
done <"$WORK/results"
echo
while read -r be name dev ratio w wo; do
	case $name in
	S2) ;;
	*) continue ;;
	esac
	if awk -v r="$ratio" -v t="$TARGET" 'BEGIN { exit !(r >= t) }'; then
		verdict=holds
	else
		verdict="DOES NOT HOLD"
		status=1
	fi
	printf '%-42s %6s (at least %s): %s\n' "$be $name $dev with / without the rules" "$ratio" "$TARGET" "$verdict"
done <"$WORK/results"
exit "$status"
