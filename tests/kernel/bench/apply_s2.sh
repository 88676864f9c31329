# SPDX-License-Identifier: LGPL-2.1-or-later
# Applying the S2 system (32 interfaces x 1000 rules; QK_BENCH_SIZE says
# otherwise) in one boot of a VM with memory enough for it, sourced in the VM
# like a scenario. Once each, as every step takes minutes under emulation:
# the peak resident memory of every program the shipped control script's
# force-reload runs (each wrapped in /usr/bin/time, in a run of its own that
# is not timed), the kernel memory the loaded trees and marks take, then
# force-reload against the kernel's own loading of the same output, and a
# one-rule change reloaded in place against the same kind of change with
# --rebuild. Every figure leaves as a NOTE line; bench/run.sh prints them.
set -- ${QK_BENCH_SIZE:-32 1000}
NDEV=$1 NRULES=$2
GEN=$QK_BUILD/bench/qovatc_bench_gen
SYS=/tmp/qovatc-bench-s2
OUT=/tmp/qovatc-bench-s2-out

[ -x "$GEN" ] || fail "no $GEN: build the benchmarks first"
rm -rf "$SYS" "$OUT" && mkdir -p "$OUT" || fail "cannot make $OUT"
must "$GEN" "$SYS" "$NDEV" "$NRULES" >/dev/null
rm -rf /etc/tc /etc/qovainfo.conf /etc.defaults /etc/qova/network.conf &&
	mkdir -p /etc/qova && cp -R "$SYS/etc/." /etc/ && cp -R "$SYS/etc.defaults" /etc.defaults ||
	fail "cannot install the generated system"
DEVS=
i=0
while [ "$i" -lt "$NDEV" ]; do
	veth "eth$i" "n_eth$i" || fail "cannot make eth$i"
	DEVS="$DEVS eth$i"
	i=$((i + 1))
done

ms() {
	date +%s%3N
}

clean() {
	"$CONTROL" stop >/dev/null 2>&1
	for d in $DEVS; do
		tc qdisc del dev "$d" root 2>/dev/null
	done
	for t in iptables ip6tables; do
		$t -t mangle -F && $t -t mangle -X || fail "cannot empty the $t mangle table"
	done
	rm -rf /var/lib/qovatc/failed
}

# What the kernel holds is what the outputs say: every class, every mark rule.
loaded() {
	want=$(grep -c '^tc class add ' "$OUT/tc_cmd.sh")
	got=0
	for d in $DEVS; do
		got=$((got + $(tc class show dev "$d" | grep -c '^class htb ')))
	done
	[ "$got" -eq "$want" ] || fail "$1: the devices hold $got classes, the script adds $want"
	for row in "iptables tc_rules.dump" "ip6tables tc_6_rules.dump"; do
		t=${row% *} f=${row#* }
		if $t -t mangle -S | grep -qx -- '-N QOVATC'; then
			# the control script's chains: as it lays the file out
			mangle_matches "$t" "$OUT/$f" >/dev/null
			continue
		fi
		want=$(grep -c '^-A POSTROUTING ' "$OUT/$f")
		got=$($t -t mangle -S | grep -c -- ' -j \(MARK\|RETURN\)')
		[ "$got" -eq "$want" ] || fail "$1: $t holds $got mark rules, $f has $want"
	done
}

timed_reload() {
	what=$1
	shift
	t0=$(ms)
	"$CONTROL" force-reload "$@" /etc/tc >"$OUT/log" 2>&1
	rc=$?
	t1=$(ms)
	[ "$rc" -eq 0 ] || { tail -20 "$OUT/log"; fail "$what exited with $rc"; }
	took=$((t1 - t0))
}

# what the apply's programs and the kernel need, from a clean state
. "$KT/bench/memory.sh"
clean
memory_reload "$OUT"
for f in tc_cmd.sh tc_rules.dump tc_6_rules.dump; do
	cp "/etc/$f" "$OUT/$f" || fail "no /etc/$f after force-reload"
done
loaded "force-reload with the programs wrapped"
note "$NDEV x $NRULES: $(grep -c '^tc ' "$OUT/tc_cmd.sh") tc lines, $(grep -c '^-A ' "$OUT/tc_rules.dump") IPv4 and $(grep -c '^-A ' "$OUT/tc_6_rules.dump") IPv6 mark rules"

clean
timed_reload "force-reload"
loaded "force-reload"
fr=$took
must qovatc set eth1 3 --max 5001 >/dev/null
timed_reload "one-rule change in place"
loaded "one-rule change in place"
one=$took
must qovatc set eth1 3 --max 6001 >/dev/null
timed_reload "one-rule change rebuilt" --rebuild
loaded "one-rule change rebuilt"
onerb=$took

clean
sed -n 's/^tc //p' "$OUT/tc_cmd.sh" | grep -v '^qdisc del ' >"$OUT/batch"
t0=$(ms)
tc -batch "$OUT/batch" && iptables-restore <"$OUT/tc_rules.dump" &&
	ip6tables-restore <"$OUT/tc_6_rules.dump"
rc=$?
t1=$(ms)
[ "$rc" -eq 0 ] || fail "the kernel's loading failed with $rc"
loaded "kernel loading"
kl=$((t1 - t0))
clean

ratio=$(awk -v a="$fr" -v b="$kl" 'BEGIN { printf "%.2f", a / b }')
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.3) }' && verdict=holds || verdict="does not hold"
note "force-reload $fr ms, kernel loading $kl ms: $ratio (target at most 1.3: $verdict)"
oneratio=$(awk -v a="$one" -v b="$onerb" 'BEGIN { printf "%.3f", a / b }')
awk -v r="$oneratio" 'BEGIN { exit !(r <= 0.05) }' && verdict=holds || verdict="does not hold"
note "one-rule change: in place $one ms, rebuilt $onerb ms; in place / rebuilt: $oneratio (target at most 0.05: $verdict)"
