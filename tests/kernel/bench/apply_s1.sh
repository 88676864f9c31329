# SPDX-License-Identifier: LGPL-2.1-or-later
# Applying the S1 system (4 interfaces x 250 rules) in one boot, sourced in
# the VM like a scenario: the shipped control script's force-reload against
# the kernel's own loading of the same compiled output (one tc -batch of the
# script, iptables-restore and ip6tables-restore of the mangle files), in
# alternating rounds from a clean state, and once the tc script run line by
# line with sh. Each round also times a force-reload over the configuration
# it applied (nothing changed: every tree and device chain stays), and
# a one-rule change ("qovatc set eth1 3 --max N") reloaded in place against
# the same kind of change with --rebuild (every tree built anew). Every
# figure leaves as a NOTE line; bench/run.sh prints them. Before the rounds,
# one force-reload (not timed) tells the memory the apply's programs and the
# kernel need (memory.sh).
ROUNDS=${QK_BENCH_ROUNDS:-5}
GEN=$QK_BUILD/bench/qovatc_bench_gen
SYS=/tmp/qovatc-bench-s1
OUT=/tmp/qovatc-bench-out
DEVS="eth0 eth1 eth2 eth3"

[ -x "$GEN" ] || fail "no $GEN: build the benchmarks first"
rm -rf "$SYS" "$OUT" && mkdir -p "$OUT" || fail "cannot make $OUT"
must "$GEN" "$SYS" 4 250
rm -rf /etc/tc /etc/qovainfo.conf /etc.defaults /etc/qova/network.conf &&
	mkdir -p /etc/qova && cp -R "$SYS/etc/." /etc/ && cp -R "$SYS/etc.defaults" /etc.defaults ||
	fail "cannot install the generated system"
for d in $DEVS; do
	veth "$d" "n_$d" || fail "cannot make $d"
done

ms() {
	date +%s%3N
}

# No tree on the devices, no rules in either mangle table, no outputs.
clean() {
	"$CONTROL" stop >/dev/null 2>&1
	for d in $DEVS; do
		tc qdisc del dev "$d" root 2>/dev/null
	done
	for t in iptables ip6tables; do
		$t -t mangle -F && $t -t mangle -X || fail "cannot empty the $t mangle table"
	done
	rm -rf /var/lib/qovatc/failed
	[ -z "$(tc qdisc show | grep htb)" ] || fail "a tree is left after cleaning"
}

# The kernel holds every class of the script and every mark rule of both
# files: the figures are of work that was done.
loaded() {
	for d in $DEVS; do
		want=$(grep -c "^tc class add dev $d " "$OUT/tc_cmd.sh")
		got=$(tc class show dev "$d" | grep -c '^class htb ')
		[ "$got" -eq "$want" ] || fail "$1: $d has $got classes, the script adds $want"
	done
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

# The compiled output, from a force-reload that is not timed (it also warms
# the caches for the rounds).
clean
"$CONTROL" force-reload /etc/tc >"$OUT/log" 2>&1 || {
	cat "$OUT/log"
	fail "force-reload failed"
}
for f in tc_cmd.sh tc_rules.dump tc_6_rules.dump; do
	cp "/etc/$f" "$OUT/$f" || fail "no /etc/$f after force-reload"
done
loaded "warm-up force-reload"
# tc -batch reads the lines without "tc "; from a clean state there is no
# root to delete, and a strict batch stops at a refused line
sed -n 's/^tc //p' "$OUT/tc_cmd.sh" | grep -v '^qdisc del ' >"$OUT/batch"
note "S1: $(grep -c '^tc ' "$OUT/tc_cmd.sh") tc lines, $(grep -c '^-A ' "$OUT/tc_rules.dump") IPv4 and $(grep -c '^-A ' "$OUT/tc_6_rules.dump") IPv6 mark rules; $ROUNDS rounds"
# what the apply's programs and the kernel need, from a clean state
. "$KT/bench/memory.sh"
clean
memory_reload "$OUT"
loaded "force-reload with the programs wrapped"

median() {
	sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

: >"$OUT/fr" && : >"$OUT/kl" && : >"$OUT/ratio" && : >"$OUT/again"
: >"$OUT/one" && : >"$OUT/onerb" && : >"$OUT/oneratio"
# One force-reload (with the options after $1), its time in ms in $took;
# its exit and what the kernel then holds are checked, named by $1.
timed_reload() {
	what=$1
	shift
	t0=$(ms)
	"$CONTROL" force-reload "$@" /etc/tc >"$OUT/log" 2>&1
	rc=$?
	t1=$(ms)
	[ "$rc" -eq 0 ] || { cat "$OUT/log"; fail "$what exited with $rc"; }
	loaded "$what, round $r"
	took=$((t1 - t0))
}

r=0
while [ "$r" -lt "$ROUNDS" ]; do
	r=$((r + 1))
	clean
	timed_reload "force-reload"
	fr=$took
	timed_reload "force-reload over the applied configuration"
	again=$took
	must qovatc set eth1 3 --max $((5000 + r)) >/dev/null
	timed_reload "one-rule change in place"
	one=$took
	grep -q "^tc class add dev eth1 parent [0-9]*:1 classid [0-9]*:103 htb rate [0-9]*kbps ceil $((5000 + r))kbps " \
		/etc/tc_cmd.sh || fail "the change of eth1 rule 3 is not in /etc/tc_cmd.sh"
	must qovatc set eth1 3 --max $((6000 + r)) >/dev/null
	timed_reload "one-rule change rebuilt" --rebuild
	onerb=$took
	echo "$one" >>"$OUT/one"
	echo "$onerb" >>"$OUT/onerb"
	awk -v a="$one" -v b="$onerb" 'BEGIN { printf "%.3f\n", a / b }' >>"$OUT/oneratio"

	clean
	t0=$(ms)
	tc -batch "$OUT/batch" && iptables-restore <"$OUT/tc_rules.dump" &&
		ip6tables-restore <"$OUT/tc_6_rules.dump"
	rc=$?
	t1=$(ms)
	[ "$rc" -eq 0 ] || fail "the kernel's loading failed with $rc"
	loaded "kernel loading round $r"
	kl=$((t1 - t0))

	echo "$fr" >>"$OUT/fr"
	echo "$kl" >>"$OUT/kl"
	echo "$again" >>"$OUT/again"
	ratio=$(awk -v a="$fr" -v b="$kl" 'BEGIN { printf "%.2f", a / b }')
	echo "$ratio" >>"$OUT/ratio"
	note "round $r: force-reload ${fr} ms, kernel loading ${kl} ms, ratio $ratio; force-reload over the applied one ${again} ms; one-rule change in place ${one} ms, rebuilt ${onerb} ms"
done

# Where a reload's time goes: one more run under strace (slower, not among
# the rounds), each process's life from its fork to its exit summed by the
# program it ran ("sh" for subshells that run none). $1 names the run: a
# force-reload from a clean state, or a one-rule change reloaded in place
# over it.
profile() {
	strace -f --seccomp-bpf -ttt -q -e trace=execve,clone,clone3,fork,vfork \
		-o "$OUT/strace" "$CONTROL" force-reload /etc/tc >"$OUT/log" 2>&1 ||
		fail "$1 under strace failed: $(cat "$OUT/log")"
	awk '
		{ pid = $1; ts = $2 }
		NR == 1 { top = pid }
		!(pid in first) { first[pid] = ts }
		/ (clone3?|v?fork)\(/ { call[pid] = ts }
		/(clone3?|v?fork)( resumed>.*)?\) = [0-9]+$/ { born[$NF] = (pid in call) ? call[pid] : ts }
		/ execve\(/ && !/= -1 / { p = $3; sub(/^execve\("/, "", p); sub(/".*/, "", p); sub(/.*\//, "", p); prog[pid] = p }
		/\+\+\+ exited with/ { died[pid] = ts }
		END {
			for (pid in died) {
				start = (pid in born) ? born[pid] : first[pid]
				name = (pid in prog) ? prog[pid] : "sh"
				if (pid == top) continue
				n[name]++
				t[name] += died[pid] - start
			}
			for (name in n) printf "%d %s %d\n", t[name] * 1000, name, n[name]
		}
	' "$OUT/strace" | sort -rn >"$OUT/profile"
	total=$(awk '{ if (!t0) t0 = $2; t1 = $2 } END { printf "%d", (t1 - t0) * 1000 }' "$OUT/strace")
	procs=$(awk '{ n += $3 } END { print n + 0 }' "$OUT/profile")
	note "profile of $1 (under strace): $total ms, $procs processes besides the script; ms, program, processes (a subshell includes what it runs):"
	while read -r ms_ name count; do
		note "  $ms_ $name $count"
	done <"$OUT/profile"
	loaded "$1 under strace"
}
clean
profile force-reload
must qovatc set eth1 3 --max 7001 >/dev/null
profile "a one-rule change in place"

# The tc script as a shell script: one tc process per line. Once per run,
# as it takes minutes under emulation.
clean
t0=$(ms)
sh "$OUT/tc_cmd.sh" >/dev/null 2>&1
t1=$(ms)
sh_ms=$((t1 - t0))
for d in $DEVS; do
	want=$(grep -c "^tc class add dev $d " "$OUT/tc_cmd.sh")
	got=$(tc class show dev "$d" | grep -c '^class htb ')
	[ "$got" -eq "$want" ] || fail "sh line by line: $d has $got classes, the script adds $want"
done
clean

fr=$(median <"$OUT/fr")
kl=$(median <"$OUT/kl")
ratio=$(median <"$OUT/ratio")
again=$(median <"$OUT/again")
note "median: force-reload $fr ms, kernel loading $kl ms, force-reload over the applied one $again ms; sh line by line (one run) $sh_ms ms"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.3) }' && verdict=holds || verdict="does not hold"
note "force-reload / kernel loading: $ratio (median of the rounds' ratios; target at most 1.3: $verdict)"
one=$(median <"$OUT/one")
onerb=$(median <"$OUT/onerb")
oneratio=$(median <"$OUT/oneratio")
awk -v r="$oneratio" 'BEGIN { exit !(r <= 0.3) }' && verdict=holds || verdict="does not hold"
note "one-rule change: in place $one ms, rebuilt $onerb ms; in place / rebuilt: $oneratio (median of the rounds' ratios; target at most 0.3: $verdict)"
speed=$(awk -v a="$sh_ms" -v b="$fr" 'BEGIN { printf "%.1f", a / b }')
awk -v r="$speed" 'BEGIN { exit !(r >= 150) }' && verdict=holds || verdict="does not hold"
note "sh line by line / force-reload: $speed (target at least 150: $verdict)"
