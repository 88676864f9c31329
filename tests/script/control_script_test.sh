#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the control script against temporary roots with stub tools that
# record what they were asked to do.
#   control_script_test.sh SCRIPT FIXTURES STUB [QOVATC EXAMPLE_ROOT]
# FIXTURES holds compiled configurations as the dump writes them: a/ (eth0),
# b/ (eth1, no IPv6 file), c/ and d/ (eth0, eth1 and ppp0, other rates), and
# d_eth1_of_c/, the configuration in force when d is applied but eth1 keeps
# the tree of c. With QOVATC (the real tool) and EXAMPLE_ROOT, the last case
# compiles the bundled example for real. QOVATC_EXPECT_VERSION is the
# project's version.
set -u
abs() {
	printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd)" "$(basename "$1")"
}
SCRIPT=$(abs "$1")
FIX=$(abs "$2")
STUB=$(abs "$3")
CLI=${4:-}
EXAMPLE=${5:-}

# The script's decisions are the tool's (qovatc apply-plan): without it there is nothing to test.
if [ -z "$CLI" ]; then
	echo "the qovatc tool is not built; skipping"
	exit 77
fi
STUB_QOVATC_REAL=$CLI
export STUB_QOVATC_REAL

passed=0
failed=0
FAILS=$(mktemp)
trap 'rm -f "$FAILS"' EXIT

# Recorded in a file: checks also run on the right of pipelines (subshells).
fail() {
	printf '  FAIL: %s\n' "$*"
	echo x >>"$FAILS"
}

TOOLS="tc ip iptables-restore ip6tables-restore iptables-save ip6tables-save iptables logger qovatc"

# A fresh system: root with /etc/tc, stub tools, empty log.
setup() {
	T=$(mktemp -d)
	R=$T/root
	mkdir -p "$R/etc/tc" "$T/bin" "$T/calls"
	for tool in $TOOLS; do
		cp "$STUB" "$T/bin/$tool"
		chmod +x "$T/bin/$tool"
	done
	: >"$T/log"
	STUB_LOG=$T/log
	STUB_DIR=$T/calls
	STUB_SYSLOG=$T/syslog
	QOVATC_ROOT=$R
	QOVATC_BIN=$T/bin/qovatc
	QOVATC_TC=$T/bin/tc
	QOVATC_IP=$T/bin/ip
	QOVATC_IPTABLES_RESTORE=$T/bin/iptables-restore
	QOVATC_IP6TABLES_RESTORE=$T/bin/ip6tables-restore
	QOVATC_IPTABLES_SAVE=$T/bin/iptables-save
	QOVATC_IP6TABLES_SAVE=$T/bin/ip6tables-save
	QOVATC_LOGGER=$T/bin/logger
	PATH=$T/bin:$ORIG_PATH
	export STUB_LOG STUB_DIR STUB_SYSLOG QOVATC_ROOT QOVATC_BIN QOVATC_TC \
		QOVATC_IP QOVATC_IPTABLES_RESTORE QOVATC_IP6TABLES_RESTORE \
		QOVATC_IPTABLES_SAVE QOVATC_IP6TABLES_SAVE QOVATC_LOGGER PATH
	unset STUB_DUMP_FROM STUB_QOVATC_EXIT STUB_QOVATC_SLEEP STUB_FAIL_TC STUB_TC_ERROR \
		STUB_FAIL_IPTABLES_RESTORE STUB_FAIL_IP6TABLES_RESTORE STUB_LINKS \
		STUB_SAVE_IPTABLES_SAVE STUB_SAVE_IP6TABLES_SAVE STUB_QDISC STUB_TC_NO_LINE
}

teardown() {
	rm -rf "$T"
}

# Runs the script; its status in $rc, its output in $T/out and $T/err.
run() {
	: >"$T/log"
	: >"$T/syslog"
	rm -f "$T"/calls/*
	sh "$SCRIPT" "$@" >"$T/out" 2>"$T/err"
	rc=$?
	in_order
}

# The marks load while the trees do, and the kernel is read while the rules
# compile: in the log, a batch of trees and the loads beside it are put in
# that order (batches first), the compile and the readers beside it as
# compile, ip, iptables-save, ip6tables-save, their inputs numbered to match,
# so that a run reads the same whichever came first.
in_order() {
	awk -v dir="$T/calls" '
		function beside(l) {
			return l ~ /^tc -batch .*\/batch(\.[0-9]+)?$/ || l ~ /^ip6?tables-restore --noflush$/
		}
		function reader(l) {
			if (l ~ /^qovatc .* dump /) return 1
			if (l == "ip -o link show") return 2
			if (l == "iptables-save -t mangle") return 3
			if (l == "ip6tables-save -t mangle") return 4
			return 0
		}
		{ line[NR] = $0 }
		END {
			for (i = 1; i <= NR; i = j) {
				j = i + 1
				if (reader(line[i])) {
					while (j <= NR && reader(line[j])) j++
					# the readers are the longest tail naming each once (a
					# stop before a reload runs saves too, and first)
					split("", seen)
					for (p = j; p > i && !(reader(line[p - 1]) in seen); p--) seen[reader(line[p - 1])]
					for (m = i; m < p; m++) to[m] = m
					if (!(1 in seen)) { for (m = p; m < j; m++) to[m] = m; continue }
					k = p
					for (r = 1; r <= 4; r++)
						for (m = p; m < j; m++) if (reader(line[m]) == r) to[m] = k++
					continue
				}
				if (!beside(line[i])) { to[i] = i; continue }
				while (j <= NR && beside(line[j])) j++
				k = i
				for (m = i; m < j; m++) if (line[m] ~ /^tc /) to[m] = k++
				for (m = i; m < j; m++) if (line[m] !~ /^tc /) to[m] = k++
			}
			for (i = 1; i <= NR; i++) {
				split(line[i], w, " ")
				if (to[i] != i) printf "mv -f \"%s/%d.%s.in\" \"%s/%d.%s.in.x\" 2>/dev/null\n", dir, i, w[1], dir, to[i], w[1]
				out[to[i]] = line[i]
			}
			for (i = 1; i <= NR; i++) {
				split(line[i], w, " ")
				if (to[i] != i) printf "mv -f \"%s/%d.%s.in.x\" \"%s/%d.%s.in\" 2>/dev/null\n", dir, to[i], w[1], dir, to[i], w[1]
			}
			for (i = 1; i <= NR; i++) print out[i] > (dir "/log.sorted")
		}
	' "$T/log" | sh
	if [ -f "$T/calls/log.sorted" ]; then
		mv -f "$T/calls/log.sorted" "$T/log"
	fi
}

# The log with the work directory's random name replaced by WORK.
calls() {
	sed "s#$R/run/qovatc/work\.[A-Za-z0-9]*#WORK#g" "$T/log"
}

expect_rc() {
	if [ "$rc" -ne "$1" ]; then
		fail "exit status $rc, expected $1; stderr: $(cat "$T/err")"
	fi
}

expect_calls() {
	calls >"$T/got"
	if ! printf '%s\n' "$@" | diff -u - "$T/got" >"$T/diff"; then
		fail "calls differ:"
		sed 's/^/    /' "$T/diff"
	fi
}

expect_no_calls() {
	if [ -s "$T/log" ]; then
		fail "tools were run: $(cat "$T/log")"
	fi
}

# Input of call number $1 against the text on standard input.
expect_input() {
	# a fingerprint of a device's chains reads SUM
	sed 's/^\(-A QOVATC-S_[^ ]* -j MARK --set-xmark \)0x[0-9a-f]*\/0x[0-9a-f]*$/\1SUM/' "$T/calls/$1" >"$T/input"
	if ! diff -u - "$T/input" >"$T/diff" 2>&1; then
		fail "input of call $1 differs:"
		sed 's/^/    /' "$T/diff"
	fi
}

# The four outputs in /etc and the applied copy equal configuration $1
# (a fixture directory, or "none").
expect_outputs() {
	for n in tc_cmd.sh tc_cmd.sh.reset tc_6_rules.dump tc_rules.dump; do
		if [ "$1" != none ] && [ -f "$1/$n" ]; then
			cmp -s "$1/$n" "$R/etc/$n" || fail "/etc/$n is not that of $1"
		elif [ -e "$R/etc/$n" ]; then
			fail "/etc/$n should not exist"
		fi
	done
}

expect_applied() {
	if [ "$1" = none ]; then
		[ ! -e "$R/run/qovatc/applied" ] || fail "the applied copy should not exist"
		return
	fi
	for n in tc_cmd.sh tc_cmd.sh.reset tc_6_rules.dump tc_rules.dump; do
		if [ -f "$1/$n" ]; then
			cmp -s "$1/$n" "$R/run/qovatc/applied/$n" || fail "applied/$n is not that of $1"
			# the last configuration applied, kept across a reboot
			cmp -s "$1/$n" "$R/var/lib/qovatc/applied/$n" ||
				fail "/var/lib/qovatc/applied/$n is not that of $1"
		elif [ -e "$R/run/qovatc/applied/$n" ]; then
			fail "applied/$n should not exist"
		elif [ -e "$R/var/lib/qovatc/applied/$n" ]; then
			fail "/var/lib/qovatc/applied/$n should not exist"
		fi
	done
}

# The state recorded beside the applied copy, one "DEVICE STATE [why]" per line.
expect_state() {
	if ! printf '%s\n' "$@" | diff -u - "$R/run/qovatc/applied/state" >"$T/diff" 2>&1; then
		fail "state differs:"
		sed 's/^/    /' "$T/diff"
	fi
}

expect_err() {
	grep -qF -- "$1" "$T/err" || fail "stderr lacks '$1': $(cat "$T/err")"
}

# The syslog lines of the run, as logger was called, against $@.
expect_syslog() {
	if ! printf '%s\n' "$@" | diff -u - "$T/syslog" >"$T/diff" 2>&1; then
		fail "syslog lines differ:"
		sed 's/^/    /' "$T/diff"
	fi
}

no_leftovers() {
	for f in "$R"/run/qovatc/work.* "$R"/run/qovatc/applied.new "$R"/run/qovatc/applied.old \
		"$R"/etc/.qovatc_out "$R"/var/lib/qovatc/*.new "$R"/var/lib/qovatc/*.old "$R"/etc/.tc_work.*; do
		[ ! -e "$f" ] || fail "left behind: $f"
	done
}

# What iptables-restore is fed for mangle file $1: each device's lines in
# chains of its own (one per protocol below QOVATC_<dev>, the lines without
# "-o"), reached from QOVATC (made or emptied first) by a goto, in the
# file's order; a MARK and RETURN pair (the fixtures' lines all come in
# pairs of one match) is one goto to the chain of its mark. "jump" as $2
# adds the jump from POSTROUTING; devices after it are left out. $STALE:
# chains that go. The fingerprints read SUM (see expect_input). $ONE: only
# that device's chains, its goto inserted at $AT ("apply DEVICE").
chained() {
	f=$1 jump=$2
	shift 2
	echo '*mangle'
	if [ -z "${ONE:-}" ]; then
		echo ':QOVATC - [0:0]'
		echo '-F QOVATC'
	fi
	[ "$jump" = jump ] && echo '-I POSTROUTING 1 -j QOVATC'
	awk -v skip=" $* " -v stale="${STALE:-}" -v one="${ONE:-}" -v at="${AT:-}" '
		$1 == "-A" && $2 == "POSTROUTING" {
			d = $4
			if (index(skip, " " d " ") || (one != "" && d != one)) next
			if (!(d in n)) { devs[++nd] = d; n[d] = 0 }
			if ($0 !~ / -j MARK /) next
			mark = $NF
			s = $0
			sub(/^-A POSTROUTING -o [^ ]+/, "", s)
			sub(/-j MARK --set-xmark [0-9]+$/, "", s)
			sub(/^ +/, "", s)
			p = ""
			if (s ~ /^-p tcp /) p = "tcp"
			if (s ~ /^-p udp /) p = "udp"
			k = ++n[d]
			proto[d, k] = p
			text[d, k] = s "-g QOVATC-M_" mark
			if (p != "") has[d, p] = 1
			marks[d, mark] = 1
		}
		END {
			for (i = 1; i <= nd; i++) {
				d = devs[i]
				# the mark chains, new ones per device in the order of their names
				m = ""
				for (key in marks) {
					split(key, kv, SUBSEP)
					if (kv[1] == d && !(kv[2] in made)) m = m " " kv[2]
				}
				c = split(m, ms, " ")
				for (a = 1; a <= c; a++)
					for (b = a + 1; b <= c; b++)
						if (ms[b] "" < ms[a] "") { t = ms[a]; ms[a] = ms[b]; ms[b] = t }
				for (a = 1; a <= c; a++) {
					made[ms[a]] = 1
					printf ":QOVATC-M_%s - [0:0]\n-F QOVATC-M_%s\n-A QOVATC-M_%s -j MARK --set-xmark %s\n", ms[a], ms[a], ms[a], ms[a]
				}
				if (has[d, "tcp"]) printf ":QOVATC-T_%s - [0:0]\n-F QOVATC-T_%s\n", d, d
				if (has[d, "udp"]) printf ":QOVATC-U_%s - [0:0]\n-F QOVATC-U_%s\n", d, d
				printf ":QOVATC_%s - [0:0]\n-F QOVATC_%s\n:QOVATC-S_%s - [0:0]\n-F QOVATC-S_%s\n", d, d, d, d
			}
			for (i = 1; i <= nd; i++) {
				d = devs[i]
				split("tcp T udp U", pc, " ")
				for (q = 1; q <= 3; q += 2) {
					if (!has[d, pc[q]]) continue
					for (k = 1; k <= n[d]; k++)
						if (proto[d, k] == pc[q] || proto[d, k] == "")
							printf "-A QOVATC-%s_%s %s\n", pc[q + 1], d, text[d, k]
				}
				if (has[d, "tcp"]) printf "-A QOVATC_%s -p tcp -g QOVATC-T_%s\n", d, d
				if (has[d, "udp"]) printf "-A QOVATC_%s -p udp -g QOVATC-U_%s\n", d, d
				for (k = 1; k <= n[d]; k++)
					if (proto[d, k] == "") printf "-A QOVATC_%s %s\n", d, text[d, k]
				printf "-A QOVATC-S_%s -j MARK --set-xmark SUM\n", d
			}
			if (one != "") printf "-I QOVATC %s -o %s -g QOVATC_%s\n", at, one, one
			else for (i = 1; i <= nd; i++) printf "-A QOVATC -o %s -g QOVATC_%s\n", devs[i], devs[i]
			c = split(stale, st, " ")
			for (a = 1; a <= c; a++) printf "-F %s\n", st[a]
			for (a = 1; a <= c; a++) printf "-X %s\n", st[a]
		}' "$f"
	echo COMMIT
}

# What the save tools print when our chain and its jump are there.
OURS=':QOVATC - [0:0]
-A POSTROUTING -j QOVATC'
REMOVE='*mangle
-D POSTROUTING -j QOVATC
-F QOVATC
-X QOVATC
COMMIT'

# The tc commands of script $1 for device $2, as the per-device batch.
tc_of() {
	grep "^tc .* dev $2 " "$1" | grep -v '^tc qdisc del ' | cut -c4-
}

# Applies configuration $1 as the starting point of a case.
start_with() {
	STUB_DUMP_FROM=$1
	export STUB_DUMP_FROM
	run force-reload /etc/tc
	[ "$rc" -eq 0 ] || fail "could not apply $1 to start with: $(cat "$T/err")"
}

dump_call() {
	echo "qovatc --root $R dump --rules-dir $R/etc/tc --output-dir WORK/new --left-out WORK/new/left_out"
}

# --- cases -----------------------------------------------------------------
case_first_reload() {
	STUB_DUMP_FROM=$FIX/a
	export STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 0
	expect_calls "$(dump_call)" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"tc -force -batch WORK/del" \
		"tc -batch WORK/batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush"
	echo "qdisc del dev eth0 root" | expect_input 5.tc.in
	tc_of "$FIX/a/tc_cmd.sh" eth0 | expect_input 6.tc.in
	chained "$FIX/a/tc_rules.dump" jump | expect_input 7.iptables-restore.in
	chained "$FIX/a/tc_6_rules.dump" jump | expect_input 8.ip6tables-restore.in
	expect_outputs "$FIX/a"
	expect_applied "$FIX/a"
	expect_state "eth0 applied"
	expect_syslog "-t qovatc -p daemon.info -- force-reload /etc/tc: applied eth0"
	no_leftovers
	[ ! -s "$T/out" ] || fail "stdout not empty: $(cat "$T/out")"
}

case_second_reload_resets_previous() {
	start_with "$FIX/a"
	STUB_DUMP_FROM=$FIX/b STUB_SAVE_IPTABLES_SAVE=$OURS STUB_SAVE_IP6TABLES_SAVE=$OURS
	export STUB_SAVE_IPTABLES_SAVE STUB_SAVE_IP6TABLES_SAVE
	run force-reload /etc/tc
	expect_rc 0
	expect_calls "$(dump_call)" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"tc -force -batch WORK/del" \
		"tc -batch WORK/batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush"
	# eth0 loses its tree although the new script does not name it
	printf '%s\n' "qdisc del dev eth0 root" "qdisc del dev eth1 root" | expect_input 5.tc.in
	chained "$FIX/b/tc_rules.dump" nojump | expect_input 7.iptables-restore.in
	# b has no IPv6 file: our IPv6 chain goes, with its jump
	echo "$REMOVE" | expect_input 8.ip6tables-restore.in
	expect_outputs "$FIX/b"
	expect_applied "$FIX/b"
	expect_state "eth1 applied"
	no_leftovers
}

# The jump is added only when POSTROUTING has none, in whatever form.
case_jump_once() {
	for row in "nojump|$OURS" "nojump|:QOVATC - [0:0]
-A POSTROUTING -o eth0 -j QOVATC" "jump|:QOVATC - [0:0]" \
		"jump|-A POSTROUTING -j QOVATC_OTHER" "jump|"; do
		want=${row%%|*} save=${row#*|}
		setup_inner
		STUB_DUMP_FROM=$FIX/a STUB_SAVE_IPTABLES_SAVE=$save
		export STUB_DUMP_FROM STUB_SAVE_IPTABLES_SAVE
		run force-reload /etc/tc
		expect_rc 0
		chained "$FIX/a/tc_rules.dump" "$want" | expect_input 7.iptables-restore.in
		teardown_inner
	done
}

# A reset script left by a dump that was never applied is run as well.
case_reset_of_unapplied_dump() {
	cp "$FIX/b/tc_cmd.sh.reset" "$R/etc/tc_cmd.sh.reset"
	STUB_DUMP_FROM=$FIX/a
	export STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 0
	printf '%s\n' "qdisc del dev eth1 root" "qdisc del dev eth0 root" |
		expect_input 5.tc.in
	expect_outputs "$FIX/a"
}

# A root that the kernel shows as noqueue has no tree and cannot be
# deleted: no deletion is tried, but a rollback deletes the new tree.
case_no_root_to_delete() {
	STUB_DUMP_FROM=$FIX/a STUB_QDISC=noqueue
	export STUB_DUMP_FROM STUB_QDISC
	run force-reload /etc/tc
	expect_rc 0
	expect_calls "$(dump_call)" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"tc -batch WORK/batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush"
	expect_state "eth0 applied"
	STUB_DUMP_FROM=$FIX/b STUB_FAIL_IPTABLES_RESTORE=198.51.100.0/24
	export STUB_DUMP_FROM STUB_FAIL_IPTABLES_RESTORE
	run force-reload /etc/tc
	expect_rc 3
	calls >"$T/got"
	grep -q '^tc -force -batch WORK/del$' "$T/got" && fail "deleted a root shown as noqueue"
	rb=$(grep -n '^tc -force -batch WORK/del.rb$' "$T/got" | cut -d: -f1)
	if [ -z "$rb" ]; then
		fail "the rollback does not delete the new tree: $(cat "$T/got")"
	else
		echo "qdisc del dev eth1 root" | expect_input "$rb.tc.in"
	fi
	expect_outputs "$FIX/a"
}

case_dump_failures() {
	for row in "3 254 add up to more than the limit" \
		"4 253 larger than the share left" \
		"1 1 qovatc exit status 1" \
		"2 1 qovatc exit status 2"; do
		set -- $row
		dump_rc=$1 want=$2
		shift 2
		setup_inner
		start_with "$FIX/a"
		STUB_DUMP_FROM=$FIX/b STUB_QOVATC_EXIT=$dump_rc
		export STUB_DUMP_FROM STUB_QOVATC_EXIT
		run force-reload /etc/tc
		expect_rc "$want"
		expect_err "$*"
		expect_err "stub dump"
		# the kernel is read while the rules compile
		expect_calls "$(dump_call)" "ip -o link show" "iptables-save -t mangle" "ip6tables-save -t mangle"
		grep -q '^-t qovatc -p daemon.err -- force-reload /etc/tc: .*nothing changed' "$T/syslog" ||
			fail "no syslog line for exit $want: $(cat "$T/syslog")"
		expect_outputs "$FIX/a"
		expect_applied "$FIX/a"
		no_leftovers
		teardown_inner
	done
}

# A device that is not there, or down, is skipped: the others are applied,
# its tree and marks are not loaded, and the outputs still hold it so that
# "apply" can load it later.
case_missing_device() {
	for row in "eth0 eth1|not present" "eth0 eth1 ppp0:down|down"; do
		links=${row%%|*} why=${row#*|}
		setup_inner
		STUB_DUMP_FROM=$FIX/c STUB_LINKS=$links
		export STUB_DUMP_FROM STUB_LINKS
		run force-reload /etc/tc
		expect_rc 5
		expect_err "ppp0 is "
		expect_err "partly applied"
		expect_calls "$(dump_call)" \
			"ip -o link show" \
			"iptables-save -t mangle" \
			"ip6tables-save -t mangle" \
			"tc -force -batch WORK/del" \
			"tc -batch WORK/batch" \
			"iptables-restore --noflush" \
			"ip6tables-restore --noflush"
		if [ "$why" = down ]; then
			printf 'qdisc del dev %s root\n' eth0 eth1 ppp0
		else
			printf 'qdisc del dev %s root\n' eth0 eth1
		fi | expect_input 5.tc.in
		# one batch for the devices that are there
		{ tc_of "$FIX/c/tc_cmd.sh" eth0; tc_of "$FIX/c/tc_cmd.sh" eth1; } | expect_input 6.tc.in
		chained "$FIX/c/tc_rules.dump" jump ppp0 | expect_input 7.iptables-restore.in
		chained "$FIX/c/tc_6_rules.dump" jump ppp0 | expect_input 8.ip6tables-restore.in
		grep -q -- '-o ppp0' "$T/calls/7.iptables-restore.in" && fail "ppp0's marks were loaded"
		expect_outputs "$FIX/c"
		expect_applied "$FIX/c"
		expect_state "eth0 applied" "eth1 applied" "ppp0 skipped $why"
		expect_syslog "-t qovatc -p daemon.info -- force-reload /etc/tc: applied eth0, eth1" \
			"-t qovatc -p daemon.warning -- force-reload /etc/tc: skipped ppp0 ($why)"
		no_leftovers
		teardown_inner
	done
}

# A device whose lines tc refuses gets its previous tree and marks back (or
# none); the others stay applied.
case_refused_device() {
	start_with "$FIX/c"
	STUB_DUMP_FROM=$FIX/d STUB_FAIL_TC="ceil 2222kbps"
	export STUB_FAIL_TC
	run force-reload /etc/tc
	expect_rc 5
	expect_err "tc refused the lines of eth1; its previous tree is back"
	expect_calls "$(dump_call)" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"tc -force -batch WORK/del" \
		"tc -batch WORK/batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush" \
		"tc -force -batch WORK/n/t.eth1.del" \
		"tc -batch WORK/o/t.eth1.add" \
		"tc -batch WORK/batch.1" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush"
	# one batch for all, stopped by eth1's refused line, and the marks of d
	# beside it; ppp0 in a batch of its own after eth1 has its previous tree
	# back; then the marks again, eth1's those of c
	for dev in eth0 eth1 ppp0; do
		tc_of "$FIX/d/tc_cmd.sh" "$dev"
	done | expect_input 6.tc.in
	chained "$FIX/d/tc_rules.dump" jump | expect_input 7.iptables-restore.in
	tc_of "$FIX/c/tc_cmd.sh" eth1 | expect_input 10.tc.in
	tc_of "$FIX/d/tc_cmd.sh" ppp0 | expect_input 11.tc.in
	chained "$FIX/d_eth1_of_c/tc_rules.dump" jump | expect_input 14.iptables-restore.in
	chained "$FIX/d_eth1_of_c/tc_6_rules.dump" jump | expect_input 15.ip6tables-restore.in
	expect_outputs "$FIX/d_eth1_of_c"
	expect_applied "$FIX/d_eth1_of_c"
	expect_state "eth0 applied" "eth1 kept tc refused its lines, the previous tree is back" \
		"ppp0 applied"
	expect_syslog "-t qovatc -p daemon.info -- force-reload /etc/tc: applied eth0, ppp0" \
		"-t qovatc -p daemon.err -- force-reload /etc/tc: failed eth1 (tc refused its lines, the previous tree is back)"
	cmp -s "$FIX/d/tc_cmd.sh" "$R/var/lib/qovatc/failed/tc_cmd.sh" || fail "failed/tc_cmd.sh is not d's"
	no_leftovers

	# without a previous tree the device is left without one, and without marks
	setup_inner
	STUB_DUMP_FROM=$FIX/d STUB_FAIL_TC="ceil 2222kbps"
	export STUB_DUMP_FROM STUB_FAIL_TC
	run force-reload /etc/tc
	expect_rc 5
	expect_err "tc refused the lines of eth1; it has no tree"
	expect_state "eth0 applied" "eth1 failed tc refused its lines" "ppp0 applied"
	chained "$FIX/d/tc_rules.dump" jump eth1 | expect_input 13.iptables-restore.in
	for n in tc_cmd.sh tc_cmd.sh.reset tc_rules.dump tc_6_rules.dump; do
		grep -q 'eth1' "$R/etc/$n" && fail "/etc/$n still names eth1"
		cmp -s "$R/etc/$n" "$R/run/qovatc/applied/$n" || fail "/etc/$n is not the applied copy"
	done
	[ "$(grep -c '^######## Begin of' "$R/etc/tc_cmd.sh")" -eq 2 ] ||
		fail "expected the blocks of eth0 and ppp0: $(cat "$R/etc/tc_cmd.sh")"
	teardown_inner
}

# A batch that fails without naming its line: each device not judged yet
# is applied on its own, with the same outcome.
case_refused_line_unknown() {
	start_with "$FIX/c"
	STUB_DUMP_FROM=$FIX/d STUB_FAIL_TC="ceil 2222kbps" STUB_TC_NO_LINE=1
	export STUB_DUMP_FROM STUB_FAIL_TC STUB_TC_NO_LINE
	run force-reload /etc/tc
	expect_rc 5
	expect_calls "$(dump_call)" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"tc -force -batch WORK/del" \
		"tc -batch WORK/batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush" \
		"tc -force -batch WORK/n/t.eth0.del" \
		"tc -batch WORK/n/t.eth0.add" \
		"tc -force -batch WORK/n/t.eth1.del" \
		"tc -batch WORK/n/t.eth1.add" \
		"tc -force -batch WORK/n/t.eth1.del" \
		"tc -batch WORK/o/t.eth1.add" \
		"tc -force -batch WORK/n/t.ppp0.del" \
		"tc -batch WORK/n/t.ppp0.add" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush"
	expect_state "eth0 applied" "eth1 kept tc refused its lines, the previous tree is back" \
		"ppp0 applied"
	expect_outputs "$FIX/d_eth1_of_c"
	no_leftovers
}

# A mark load refused, or every device refused (a failed reload, not a
# partial one): back to the previous configuration.
case_rollback() {
	for row in "TC rate 777kbps" "IPTABLES_RESTORE 198.51.100.0/24"; do
		which=${row%% *} text=${row#* }
		setup_inner
		start_with "$FIX/a"
		# a dump run by hand since: the outputs no longer match the kernel
		cp "$FIX/b/tc_cmd.sh" "$FIX/b/tc_rules.dump" "$R/etc/"
		eval "STUB_FAIL_$which=\$text; export STUB_FAIL_$which"
		STUB_DUMP_FROM=$FIX/b
		run force-reload /etc/tc
		expect_rc 3
		expect_err "the previous configuration is back in place"
		calls >"$T/got"
		# the rollback's tc deletions cover the failed tree and a's own
		rb=$(grep -n '^tc -force -batch WORK/del.rb$' "$T/got" | cut -d: -f1)
		if [ -z "$rb" ]; then
			fail "no rollback deletions: $(cat "$T/got")"
		else
			printf '%s\n' "qdisc del dev eth0 root" "qdisc del dev eth1 root" |
				expect_input "$rb.tc.in"
			tc_of "$FIX/a/tc_cmd.sh" eth0 | expect_input "$((rb + 1)).tc.in"
		fi
		expect_outputs "$FIX/a"
		expect_applied "$FIX/a"
		for n in tc_cmd.sh tc_rules.dump; do
			cmp -s "$FIX/b/$n" "$R/var/lib/qovatc/failed/$n" || fail "failed/$n is not b's"
		done
		expect_syslog "-t qovatc -p daemon.err -- force-reload /etc/tc: failed: the previous configuration is back in place"
		no_leftovers
		teardown_inner
	done
}

# A loader that keeps refusing during apply and rollback: the trees come
# back first, so no device is left without its tree; a family whose load
# failed is not loaded again (its load changed nothing).
case_loader_keeps_failing() {
	for row in "IP6TABLES_RESTORE|MARK|4|3" "IPTABLES_RESTORE|MARK||3"; do
		which=${row%%|*} rest=${row#*|}
		text=${rest%%|*} rest=${rest#*|}
		reloaded=${rest%%|*} want=${rest#*|}
		setup_inner
		start_with "$FIX/c"
		STUB_DUMP_FROM=$FIX/d
		eval "STUB_FAIL_$which=\$text; export STUB_FAIL_$which"
		run force-reload /etc/tc
		expect_rc "$want"
		calls >"$T/got"
		for dev in eth0 eth1 ppp0; do
			n=$(grep -n "^tc -batch WORK/o/t.$dev.add\$" "$T/got" | cut -d: -f1)
			if [ -z "$n" ]; then
				fail "the tree of $dev was not put back: $(cat "$T/got")"
			else
				tc_of "$FIX/c/tc_cmd.sh" "$dev" | expect_input "$n.tc.in"
			fi
		done
		last_tree=$(grep -n '^tc ' "$T/got" | tail -n 1 | cut -d: -f1)
		last_load=$(grep -n 'restore' "$T/got" | tail -n 1 | cut -d: -f1)
		if [ -n "$reloaded" ]; then
			# IPv4 was loaded with d: it gets c's marks again, after the trees
			[ "$(grep -c '^iptables-restore' "$T/got")" -eq 2 ] || fail "IPv4 not loaded again: $(cat "$T/got")"
			chained "$FIX/c/tc_rules.dump" jump | expect_input "$last_load.iptables-restore.in"
			[ "$last_load" -gt "$last_tree" ] || fail "marks reloaded before the trees"
			[ "$(grep -c '^ip6tables-restore' "$T/got")" -eq 1 ] || fail "IPv6 loaded again"
		else
			[ "$(grep -c 'restore' "$T/got")" -eq 1 ] || fail "a loader ran again: $(cat "$T/got")"
		fi
		expect_outputs "$FIX/c"
		expect_applied "$FIX/c"
		teardown_inner
	done

	# the rollback's own load refused as well: the trees are back all the same
	setup_inner
	start_with "$FIX/a"
	STUB_DUMP_FROM=$FIX/c STUB_FAIL_IPTABLES_RESTORE=192.0.2.5 STUB_FAIL_IP6TABLES_RESTORE=MARK
	export STUB_DUMP_FROM STUB_FAIL_IPTABLES_RESTORE STUB_FAIL_IP6TABLES_RESTORE
	run force-reload /etc/tc
	expect_rc 4
	expect_err "traffic control is in an unknown state"
	calls >"$T/got"
	n=$(grep -n '^tc -batch WORK/o/t.eth0.add$' "$T/got" | cut -d: -f1)
	if [ -z "$n" ]; then
		fail "the tree of eth0 was not put back: $(cat "$T/got")"
	else
		tc_of "$FIX/a/tc_cmd.sh" eth0 | expect_input "$n.tc.in"
	fi
	expect_syslog "-t qovatc -p daemon.err -- force-reload /etc/tc: failed, and so did restoring the previous configuration: the state is unknown"
	no_leftovers
	teardown_inner
}

case_rollback_fails_too() {
	start_with "$FIX/a"
	STUB_FAIL_TC="class add" STUB_DUMP_FROM=$FIX/b
	export STUB_FAIL_TC STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 4
	expect_err "so did restoring the previous configuration"
	expect_applied "$FIX/a"
	no_leftovers
}

case_first_apply_fails() {
	STUB_FAIL_IP6TABLES_RESTORE="MARK" STUB_DUMP_FROM=$FIX/a STUB_SAVE_IPTABLES_SAVE=$OURS
	export STUB_FAIL_IP6TABLES_RESTORE STUB_DUMP_FROM STUB_SAVE_IPTABLES_SAVE
	cp "$FIX/a/tc_rules.dump" "$R/etc/tc_rules.dump"
	run force-reload /etc/tc
	expect_rc 3
	expect_err "traffic control is cleared"
	expect_calls "$(dump_call)" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"tc -force -batch WORK/del" \
		"tc -batch WORK/batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush" \
		"tc -force -batch WORK/del.rb" \
		"iptables-save -t mangle" \
		"iptables-restore --noflush"
	echo "qdisc del dev eth0 root" | expect_input 9.tc.in
	echo "$REMOVE" | expect_input 11.iptables-restore.in
	expect_outputs none
	expect_applied none
}

case_nothing_compiled() {
	start_with "$FIX/a"
	mkdir "$T/empty"
	printf '[RULE_00001]\n\tenabled=0\n' >"$R/etc/tc/eth0.conf"
	STUB_DUMP_FROM=$T/empty STUB_SAVE_IPTABLES_SAVE=$OURS STUB_SAVE_IP6TABLES_SAVE=$OURS
	export STUB_SAVE_IPTABLES_SAVE STUB_SAVE_IP6TABLES_SAVE
	run force-reload /etc/tc
	expect_rc 0
	expect_calls "$(dump_call)" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"tc -force -batch WORK/del" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush"
	echo "qdisc del dev eth0 root" | expect_input 5.tc.in
	echo "$REMOVE" | expect_input 6.iptables-restore.in
	echo "$REMOVE" | expect_input 7.ip6tables-restore.in
	expect_outputs none
	[ -d "$R/run/qovatc/applied" ] || fail "the applied copy should exist, empty"
	expect_applied "$T/empty"
	expect_syslog "-t qovatc -p daemon.info -- force-reload /etc/tc: applied: nothing compiled, traffic control cleared"
	! grep -q 'no rule files' "$T/err" || fail "a rule file, yet: $(cat "$T/err")"
}

# A refusal names the device, the line, the rule behind its class and, for
# a kind the kernel does not know, its module; tc's message points at the
# batch, which is kept with the rejected files.
case_refusal_named() {
	while IFS='|' read -r match error want; do
		[ -n "$match" ] || continue
		setup_inner
		printf '[RULE_00001]\n\tenabled=0\n[RULE_00002]\n\tenabled=1\n[RULE_00003]\n\tenabled=1\n' \
			>"$R/etc/tc/eth1.conf"
		STUB_DUMP_FROM=$FIX/d STUB_FAIL_TC=$match STUB_TC_ERROR=$error
		export STUB_DUMP_FROM STUB_FAIL_TC STUB_TC_ERROR
		run force-reload /etc/tc
		expect_rc 5
		kept=$R/var/lib/qovatc/failed/batch
		n=$(grep -nF -- "$match" "$kept" 2>/dev/null | head -n 1 | cut -d: -f1)
		[ -n "$n" ] || fail "$match: the refused batch is not kept in $kept"
		line=$(sed -n "${n}p" "$kept")
		expect_err "Command failed $kept:$n"
		expect_err "tc refused line $n of $kept (eth1), $want"
		case $want in
		*"$line: $error"*) ;;
		*) fail "$match: the message is not about line $n ($line)" ;;
		esac
		! grep -q "$R/run/qovatc/work" "$T/err" || fail "$match: a message points into the work directory: $(cat "$T/err")"
		teardown_inner
	done <<'CASES'
parent 12:101 handle 1001: sfq|Error: Specified qdisc kind is unknown.|class 12:101 of rule RULE_00002 of eth1.conf: qdisc add dev eth1 parent 12:101 handle 1001: sfq: Error: Specified qdisc kind is unknown.; the kernel lacks the qdisc sfq (module sch_sfq)
protocol ip handle 102 fw|Error: Specified filter kind is unknown.|class 12:102 of rule RULE_00003 of eth1.conf: filter add dev eth1 parent 12: protocol ip handle 102 fw classid 12:102: Error: Specified filter kind is unknown.; the kernel lacks the filter fw (module cls_fw)
ceil 2222kbps|RTNETLINK answers: Invalid argument|class 12:101 of rule RULE_00002 of eth1.conf: class add dev eth1 parent 12:1 classid 12:101 htb rate 1kbps ceil 2222kbps prio 0 quantum 2048: RTNETLINK answers: Invalid argument
CASES
}

# A fresh install has an empty /etc/tc: the boot unit's reload succeeds and
# says, on stderr (the journal) and in syslog, why nothing is shaped.
case_no_rule_files() {
	STUB_DUMP_FROM=$T/empty
	mkdir "$T/empty"
	export STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 0
	expect_err "no rule files in $R/etc/tc: nothing to shape"
	expect_syslog "-t qovatc -p daemon.info -- force-reload /etc/tc: applied: no rule files in /etc/tc, traffic control cleared"
	expect_outputs none
}

case_stop() {
	for save in "$OURS" ""; do
		setup_inner
		start_with "$FIX/a"
		STUB_SAVE_IPTABLES_SAVE=$save STUB_SAVE_IP6TABLES_SAVE=$save
		export STUB_SAVE_IPTABLES_SAVE STUB_SAVE_IP6TABLES_SAVE
		run stop
		expect_rc 0
		if [ -n "$save" ]; then
			expect_calls "tc -force -batch WORK/del.all" \
				"iptables-save -t mangle" \
				"iptables-restore --noflush" \
				"ip6tables-save -t mangle" \
				"ip6tables-restore --noflush"
			echo "$REMOVE" | expect_input 3.iptables-restore.in
			echo "$REMOVE" | expect_input 5.ip6tables-restore.in
		else
			# nothing of ours in the mangle table: nothing to remove
			expect_calls "tc -force -batch WORK/del.all" \
				"iptables-save -t mangle" \
				"ip6tables-save -t mangle"
		fi
		echo "qdisc del dev eth0 root" | expect_input 1.tc.in
		expect_outputs none
		expect_applied none
		expect_syslog "-t qovatc -p daemon.info -- stop: traffic control removed"
		no_leftovers
		teardown_inner
	done
	# a loader that refuses: stop did not complete, and says so
	setup_inner
	start_with "$FIX/a"
	STUB_SAVE_IPTABLES_SAVE=$OURS STUB_FAIL_IPTABLES_RESTORE=QOVATC
	export STUB_SAVE_IPTABLES_SAVE STUB_FAIL_IPTABLES_RESTORE
	run stop
	expect_rc 1
	expect_err "stop did not complete"
	expect_syslog "-t qovatc -p daemon.err -- stop: did not complete"
	teardown_inner
}

# Outputs of a dump that was never applied: stop still resets and removes.
case_stop_unapplied() {
	for n in tc_cmd.sh tc_cmd.sh.reset tc_rules.dump; do
		cp "$FIX/b/$n" "$R/etc/$n"
	done
	run stop
	expect_rc 0
	echo "qdisc del dev eth1 root" | expect_input 1.tc.in
	expect_outputs none
}

case_restart() {
	start_with "$FIX/a"
	STUB_DUMP_FROM=$FIX/b
	run restart some-argument
	expect_rc 0
	expect_calls "tc -force -batch WORK/del.all" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"$(dump_call)" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"tc -force -batch WORK/del" \
		"tc -batch WORK/batch" \
		"iptables-restore --noflush"
	expect_outputs "$FIX/b"
	expect_applied "$FIX/b"
	no_leftovers
}

case_usage() {
	for args in "" "reload /etc/tc" "force-reload" "force-reload a b" "stop now" \
		"restart a b" "apply" "apply a b" "apply ../x" "apply a;b" \
		"apply 0123456789abcdef"; do
		# shellcheck disable=SC2086
		run $args
		[ "$rc" -eq 2 ] || fail "'$args': exit status $rc, expected 2"
		expect_no_calls
	done
	for args in "force-reload" "apply"; do
		run "$args" ""
		expect_rc 2
	done
}
case_rules_dir() {
	STUB_DUMP_FROM=$FIX/a
	export STUB_DUMP_FROM
	mkdir -p "$R/srv/my rules \$(touch $T/pwned)"
	for row in "/srv/my rules \$(touch $T/pwned)|$R/srv/my rules \$(touch $T/pwned)" \
		"$R/etc/tc|$R/etc/tc"; do
		arg=${row%%|*} want=${row#*|}
		run force-reload "$arg"
		expect_rc 0
		calls | head -n 1 >"$T/got"
		echo "qovatc --root $R dump --rules-dir $want --output-dir WORK/new --left-out WORK/new/left_out" |
			diff -u - "$T/got" >/dev/null || fail "rules dir for '$arg': $(cat "$T/got")"
	done
	[ ! -e "$T/pwned" ] || fail "an argument was run by the shell"
	run force-reload /etc/missing
	expect_rc 1
	expect_err "no rule directory $R/etc/missing"
	expect_no_calls
}

# Generated text is never run: a script line that is not a plain tc command
# refuses the whole reload before anything changes.
case_not_plain() {
	start_with "$FIX/a"
	for bad in 'tc qdisc add dev eth1 root handle 12: htb; touch PWNED' \
		'touch PWNED' 'tc class add dev $(touch PWNED) parent 12:' \
		'  tc qdisc add dev eth1 root handle 12: htb' 'tc qdisc show' \
		'tc exec bpf import sock run dev eth1' \
		'tc filter add dev eth1 parent 12: protocol ip handle 101 fw classid 12:101 action drop'; do
		rm -rf "$T/bad"
		cp -R "$FIX/b" "$T/bad"
		printf '%s\n' "$bad" >>"$T/bad/tc_cmd.sh"
		STUB_DUMP_FROM=$T/bad
		export STUB_DUMP_FROM
		(cd "$T" && run force-reload /etc/tc && echo "$rc" >"$T/rc")
		rc=$(cat "$T/rc")
		expect_rc 1
		expect_err "is not a plain tc command"
		# only the dump and the readers of the kernel, which change nothing
		calls >"$T/got"
		printf '%s\n' "$(dump_call)" "ip -o link show" "iptables-save -t mangle" "ip6tables-save -t mangle" |
			cmp -s - "$T/got" ||
			fail "tools ran for '$bad': $(cat "$T/got")"
		[ ! -e "$T/PWNED" ] || fail "'$bad' was run"
		expect_outputs "$FIX/a"
		expect_applied "$FIX/a"
	done
	# comments are never run, whatever they hold
	rm -rf "$T/odd"
	cp -R "$FIX/a" "$T/odd"
	printf '#$(touch %s/PWNED) `touch %s/PWNED`\n' "$T" "$T" >>"$T/odd/tc_cmd.sh"
	STUB_DUMP_FROM=$T/odd
	run force-reload /etc/tc
	expect_rc 0
	[ ! -e "$T/PWNED" ] || fail "a comment was run"
}

# Only the lines the dump writes reach the loaders.
case_not_mangle() {
	for bad in '*filter|-A INPUT -j DROP' '*mangle|-A INPUT -j DROP' \
		'*mangle|-P FORWARD DROP' '*mangle|-A POSTROUTING -o eth0 -j RETURN
COMMIT
*filter' '*mangle|-A POSTROUTING -p tcp -j RETURN' \
		'*mangle|-A POSTROUTING -o eth"0 -j RETURN' '*mangle|-A POSTROUTING -o eth0 -j DROP' \
		'*mangle|-A POSTROUTING -o eth0 -j MARK --set-xmark 101 -j DROP'; do
		first=${bad%%|*} rest=${bad#*|}
		rm -rf "$T/bad"
		cp -R "$FIX/a" "$T/bad"
		printf '%s\n%s\nCOMMIT\n' "$first" "$rest" >"$T/bad/tc_rules.dump"
		STUB_DUMP_FROM=$T/bad
		export STUB_DUMP_FROM
		run force-reload /etc/tc
		expect_rc 1
		expect_err "is not a mangle table file"
		expect_calls "$(dump_call)" "ip -o link show" "iptables-save -t mangle" "ip6tables-save -t mangle"
		expect_outputs none
	done
}

# Each device's lines in a chain of its own, reached by a goto; the first
# reload after a layout of lines in QOVATC itself, or with device chains
# that are no longer loaded, leaves only the new ones; stop removes them
# all. The chains of others are not touched, though they look like ours.
case_device_chains() {
	STUB_DUMP_FROM=$FIX/c STUB_LINKS="eth0 eth1"
	STUB_SAVE_IPTABLES_SAVE=':QOVATC - [0:0]
:QOVATC_eth0 - [0:0]
:QOVATC_eth9 - [0:0]
:QOVATC_OTHER - [0:0]
-A POSTROUTING -j QOVATC
-A POSTROUTING -j QOVATC_OTHER
-A QOVATC -o eth0 -g QOVATC_eth0
-A QOVATC -o eth9 -g QOVATC_eth9
-A QOVATC -o eth0 -p tcp -j MARK --set-xmark 0x65/0xffffffff
-A QOVATC_eth0 -o eth0 -j MARK --set-xmark 0x66/0xffffffff'
	export STUB_DUMP_FROM STUB_LINKS STUB_SAVE_IPTABLES_SAVE
	run force-reload /etc/tc
	expect_rc 5
	expect_input 7.iptables-restore.in <<'EOF'
*mangle
:QOVATC - [0:0]
-F QOVATC
:QOVATC-M_101 - [0:0]
-F QOVATC-M_101
-A QOVATC-M_101 -j MARK --set-xmark 101
:QOVATC-T_eth0 - [0:0]
-F QOVATC-T_eth0
:QOVATC_eth0 - [0:0]
-F QOVATC_eth0
:QOVATC-S_eth0 - [0:0]
-F QOVATC-S_eth0
:QOVATC_eth1 - [0:0]
-F QOVATC_eth1
:QOVATC-S_eth1 - [0:0]
-F QOVATC-S_eth1
-A QOVATC-T_eth0 -p tcp -m multiport --dports 80,443  -g QOVATC-M_101
-A QOVATC_eth0 -p tcp -g QOVATC-T_eth0
-A QOVATC-S_eth0 -j MARK --set-xmark SUM
-A QOVATC_eth1 -g QOVATC-M_101
-A QOVATC-S_eth1 -j MARK --set-xmark SUM
-A QOVATC -o eth0 -g QOVATC_eth0
-A QOVATC -o eth1 -g QOVATC_eth1
-F QOVATC_eth9
-X QOVATC_eth9
COMMIT
EOF
	STALE=QOVATC_eth9 chained "$FIX/c/tc_rules.dump" nojump ppp0 | expect_input 7.iptables-restore.in
	chained "$FIX/c/tc_6_rules.dump" jump ppp0 | expect_input 8.ip6tables-restore.in
	run stop
	expect_rc 0
	expect_input 3.iptables-restore.in <<'EOF'
*mangle
-D POSTROUTING -j QOVATC
-F QOVATC
-F QOVATC_eth0
-F QOVATC_eth9
-X QOVATC_eth0
-X QOVATC_eth9
-X QOVATC
COMMIT
EOF
}

# A tc script with a device set "DEV:LINES ..." into directory $1, as the
# dump writes it (a root and LINES - 1 classes per device).
big_conf() {
	mkdir -p "$1"
	printf '%s\n' $2 | awk -v dir="$1" -F: '
		{
			h = 10 + NR
			printf "\n######## Begin of %s #######\n#reset %s\ntc qdisc del dev %s root\n", $1, $1, $1 > (dir "/tc_cmd.sh")
			printf "tc qdisc add dev %s root handle %d: htb default 500 r2q 1\n", $1, h > (dir "/tc_cmd.sh")
			for (i = 2; i <= $2; i++)
				printf "tc class add dev %s parent %d:1 classid %d:%d htb rate 1kbps ceil 2kbps prio 0 quantum 2048\n", $1, h, h, i > (dir "/tc_cmd.sh")
			printf "######## End of %s #######\n", $1 > (dir "/tc_cmd.sh")
			printf "\n######## Begin of %s #######\n#reset %s\ntc qdisc del dev %s root\n######## End of %s #######\n", $1, $1, $1, $1 > (dir "/tc_cmd.sh.reset")
		}'
}

# The trees go to tc in batches of whole devices of at most 8,000 lines (a
# larger device alone), so that what tc holds does not grow with the
# number of devices; a refused line in a later batch goes on after its
# device as in the first.
case_tc_batches() {
	for row in "eth0:5000 eth1:5000 ppp0:1||eth0 eth1,ppp0|eth0 applied,eth1 applied,ppp0 applied" \
		"eth0:9000 eth1:10 ppp0:10||eth0 eth1,ppp0|eth0 applied,eth1 applied,ppp0 applied" \
		"eth0:20 eth1:30 ppp0:40||eth0,eth1,ppp0|eth0 applied,eth1 applied,ppp0 applied" \
		"eth0:5000 eth1:5000 ppp0:1|dev eth1 parent 12:1 classid 12:4000 |eth0 eth1,ppp0 ppp0|eth0 applied,eth1 failed tc refused its lines,ppp0 applied"; do
		sizes=${row%%|*} rest=${row#*|}
		refuse=${rest%%|*} rest=${rest#*|}
		batches=${rest%%|*} states=${rest#*|}
		setup_inner
		big_conf "$T/big" "$sizes"
		STUB_DUMP_FROM=$T/big STUB_FAIL_TC=$refuse
		export STUB_DUMP_FROM STUB_FAIL_TC
		[ -n "$refuse" ] || unset STUB_FAIL_TC
		run force-reload /etc/tc
		if [ -n "$refuse" ]; then expect_rc 5; else expect_rc 0; fi
		calls | grep -n '^tc -batch ' >"$T/batches"
		[ "$(wc -l <"$T/batches")" -eq "$(echo $batches | wc -w)" ] ||
			fail "$sizes: batches $(cut -d' ' -f3 "$T/batches" | tr '\n' ' '), expected: $batches"
		i=0
		for group in $batches; do
			i=$((i + 1))
			n=$(sed -n "${i}s/:.*//p" "$T/batches")
			[ -n "$n" ] || continue
			for d in $(echo "$group" | tr ',' ' '); do
				tc_of "$T/big/tc_cmd.sh" "$d"
			done | expect_input "$n.tc.in"
		done
		old_ifs=$IFS
		IFS=,
		# shellcheck disable=SC2086
		set -- $states
		IFS=$old_ifs
		expect_state "$@"
		teardown_inner
	done
}

# Without ip6tables-restore nothing IPv6 is compiled or loaded.
case_no_ip6tables() {
	QOVATC_IP6TABLES_RESTORE=$T/bin/missing
	STUB_DUMP_FROM=$FIX/b
	export QOVATC_IP6TABLES_RESTORE STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 0
	expect_calls \
		"qovatc --root $R dump --no-ipv6 --rules-dir $R/etc/tc --output-dir WORK/new --left-out WORK/new/left_out" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"tc -force -batch WORK/del" \
		"tc -batch WORK/batch" \
		"iptables-restore --noflush"
	# a dump that writes an IPv6 file anyway cannot be loaded
	STUB_DUMP_FROM=$FIX/a
	run force-reload /etc/tc
	expect_rc 3
	expect_err "missing not found"
	expect_outputs "$FIX/b"
}

# Without ip every device counts as there.
case_no_ip() {
	QOVATC_IP=$T/bin/missing STUB_DUMP_FROM=$FIX/c STUB_LINKS=
	export QOVATC_IP STUB_DUMP_FROM STUB_LINKS
	run force-reload /etc/tc
	expect_rc 0
	expect_err "missing not found: every device counts as present and up"
	expect_state "eth0 applied" "eth1 applied" "ppp0 applied"
}

# Two runs at once are serialised: the second starts when the first is done.
case_one_at_a_time() {
	STUB_DUMP_FROM=$FIX/a STUB_QOVATC_SLEEP=1
	export STUB_DUMP_FROM STUB_QOVATC_SLEEP
	: >"$T/log"
	sh "$SCRIPT" force-reload /etc/tc 2>"$T/err1" &
	first=$!
	sh "$SCRIPT" force-reload /etc/tc 2>"$T/err"
	rc=$?
	wait "$first" || rc=$?
	expect_rc 0
	one="$(dump_call)
ip -o link show
iptables-save -t mangle
ip6tables-save -t mangle
tc -force -batch WORK/del
tc -batch WORK/batch
iptables-restore --noflush
ip6tables-restore --noflush"
	in_order
	calls >"$T/got"
	if ! printf '%s\n%s\n' "$one" "$one" | diff -u - "$T/got" >"$T/diff"; then
		fail "the runs overlapped:"
		sed 's/^/    /' "$T/diff"
	fi
	expect_outputs "$FIX/a"
	no_leftovers
}

# The compile step waits for an edit that holds the rule store's lock.
case_rule_dir_lock() {
	if ! command -v flock >/dev/null; then
		echo "  skipped: no flock"
		return
	fi
	STUB_DUMP_FROM=$FIX/a
	export STUB_DUMP_FROM
	: >"$T/log"
	mkdir -p "$R/run/qovatc"
	: >"$R/run/qovatc/rules.lock"
	flock -x "$R/run/qovatc/rules.lock" sh -c "touch '$T/held'; sleep 1; echo released >>'$T/log'" &
	holder=$!
	while [ ! -e "$T/held" ]; do sleep 0.05; done
	sh "$SCRIPT" force-reload /etc/tc 2>"$T/err"
	rc=$?
	wait "$holder"
	expect_rc 0
	[ "$(sed -n 1p "$T/log")" = released ] || fail "compiled while an edit held the rules: $(cat "$T/log")"
}

# apply DEVICE: one device again from what is applied, the others untouched.
case_apply_device() {
	# nothing applied, or nothing for the device: nothing to do
	run apply ppp0
	expect_rc 0
	expect_no_calls
	expect_syslog "-t qovatc -p daemon.info -- apply ppp0: nothing applied, nothing to do"
	start_with "$FIX/c"
	run apply eth9
	expect_rc 0
	expect_no_calls
	expect_syslog "-t qovatc -p daemon.info -- apply eth9: no rules for eth9, nothing to do"

	# a link made anew (its marks are still loaded): the tree only
	run apply ppp0
	expect_rc 0
	expect_calls "ip -o link show" \
		"tc -force -batch WORK/a/t.ppp0.del" \
		"tc -batch WORK/a/t.ppp0.add"
	echo "qdisc del dev ppp0 root" | expect_input 2.tc.in
	tc_of "$FIX/c/tc_cmd.sh" ppp0 | expect_input 3.tc.in
	expect_state "eth0 applied" "eth1 applied" "ppp0 applied"
	expect_syslog "-t qovatc -p daemon.info -- apply ppp0: applied ppp0"

	# its tree still in the kernel as applied: it stays; one that differs is built anew
	mkdir -p "$T/k"
	printf '%s\n' "qdisc htb 14: dev ppp0 root refcnt 2 r2q 1 default 0x1f4 direct_packets_stat 0 direct_qlen 1000" \
		"qdisc sfq 1001: dev ppp0 parent 14:101 limit 127p quantum 1514b depth 127 divisor 1024" >"$T/k/qdisc"
	printf '%s\n' "class htb 14:1 root rate 24Mbit ceil 24Mbit burst 1600b cburst 1600b" \
		"class htb 14:101 parent 14:1 leaf 1001: prio 0 rate 8Kbit ceil 24Mbit burst 1600b cburst 1600b" \
		>"$T/k/ppp0.class"
	printf '%s\n' "filter parent 14: protocol ipv6 pref 49151 fw chain 0" \
		"filter parent 14: protocol ipv6 pref 49151 fw chain 0 handle 0x65 classid 14:101" \
		"filter parent 14: protocol ip pref 49152 fw chain 0" \
		"filter parent 14: protocol ip pref 49152 fw chain 0 handle 0x65 classid 14:101" >"$T/k/ppp0.filter"
	STUB_TC_SHOW_DIR=$T/k
	export STUB_TC_SHOW_DIR
	run apply ppp0
	expect_rc 0
	expect_calls "ip -o link show"
	expect_state "eth0 applied" "eth1 applied" "ppp0 applied"
	expect_syslog "-t qovatc -p daemon.info -- apply ppp0: applied ppp0"
	sed -i 's/rate 8Kbit ceil 24Mbit/rate 16Kbit ceil 24Mbit/' "$T/k/ppp0.class"
	run apply ppp0
	expect_rc 0
	expect_calls "ip -o link show" \
		"tc -force -batch WORK/a/t.ppp0.del" \
		"tc -batch WORK/a/t.ppp0.add"
	unset STUB_TC_SHOW_DIR

	# still not there: nothing changes
	STUB_LINKS="eth0 eth1"
	export STUB_LINKS
	run apply ppp0
	expect_rc 5
	expect_calls "ip -o link show"
	expect_syslog "-t qovatc -p daemon.warning -- apply ppp0: skipped ppp0 (not present)"

	# tc refuses: the device is left without its tree and its marks
	unset STUB_LINKS
	STUB_FAIL_TC="dev ppp0 parent"
	export STUB_FAIL_TC
	run apply ppp0
	expect_rc 3
	expect_state "eth0 applied" "eth1 applied" "ppp0 failed tc refused its lines"
	chained "$FIX/c/tc_rules.dump" jump ppp0 | expect_input 7.iptables-restore.in
	expect_syslog "-t qovatc -p daemon.err -- apply ppp0: failed ppp0 (tc refused its lines)"
}

# down DEVICE: a link that dropped is recorded as skipped, nothing else
# changes, and apply loads it again when it comes back.
case_device_down() {
	run down ppp0
	expect_rc 0
	expect_no_calls
	expect_syslog "-t qovatc -p daemon.info -- down ppp0: ppp0 was not applied, nothing to do"
	start_with "$FIX/c"
	run down ppp0
	expect_rc 0
	expect_no_calls
	expect_state "eth0 applied" "eth1 applied" "ppp0 skipped link down"
	expect_syslog "-t qovatc -p daemon.info -- down ppp0: skipped ppp0 (link down) until it is applied again"
	# once more: it is not applied now
	run down ppp0
	expect_rc 0
	expect_state "eth0 applied" "eth1 applied" "ppp0 skipped link down"
	run apply ppp0
	expect_rc 0
	expect_state "eth0 applied" "eth1 applied" "ppp0 applied"
	for args in "down" "down a b" "down ../x" "down 0123456789abcdef"; do
		# shellcheck disable=SC2086
		run $args
		expect_rc 2
	done
}

# A device that was not compiled when the rules were applied (a PPPoE link
# not yet connected) but has rules: the rule directory is applied again.
case_apply_device_not_compiled() {
	start_with "$FIX/a"
	for row in "ppp0|pppoe.conf" "eth1|eth1.conf" "ppp1|ppp1.conf"; do
		dev=${row%%|*} file=${row#*|}
		rm -f "$R"/etc/tc/*.conf
		run apply "$dev"
		expect_rc 0
		expect_no_calls
		: >"$R/etc/tc/$file"
		STUB_DUMP_FROM=$FIX/c
		run apply "$dev"
		expect_rc 0
		calls | sed -n 1p >"$T/got"
		dump_call | diff -u - "$T/got" >/dev/null || fail "apply $dev did not compile: $(cat "$T/got")"
		expect_outputs "$FIX/c"
		expect_state "eth0 applied" "eth1 applied" "ppp0 applied"
		grep -q "apply $dev: force-reload $R/etc/tc: applied eth0, eth1, ppp0" "$T/syslog" ||
			fail "syslog: $(cat "$T/syslog")"
		start_with "$FIX/a"
	done
}

# A device skipped by the reload: apply loads its tree and gives it its
# marks in its own chain, its goto put where the file has it among the
# devices that QOVATC reaches (the others keep theirs).
case_apply_skipped_device() {
	for row in "ppp0|eth0 eth1|3|$OURS
-A QOVATC -o eth0 -g QOVATC_eth0
-A QOVATC -o eth1 -g QOVATC_eth1" \
		"eth0|eth1 ppp0|1|$OURS
-A QOVATC -o eth1 -g QOVATC_eth1
-A QOVATC -o ppp0 -g QOVATC_ppp0" \
		"eth1|eth0 ppp0|2|$OURS
-A QOVATC -o eth0 -g QOVATC_eth0
-A QOVATC -o ppp0 -g QOVATC_ppp0" \
		"ppp0|eth0 eth1|1|$OURS" \
		"ppp0|eth0 eth1|whole|"; do
		dev=${row%%|*} rest=${row#*|}
		links=${rest%%|*} rest=${rest#*|}
		at=${rest%%|*} save=${rest#*|}
		setup_inner
		STUB_DUMP_FROM=$FIX/c STUB_LINKS=$links
		export STUB_DUMP_FROM STUB_LINKS
		run force-reload /etc/tc
		expect_rc 5
		unset STUB_LINKS
		STUB_SAVE_IPTABLES_SAVE=$save STUB_SAVE_IP6TABLES_SAVE=$save
		export STUB_SAVE_IPTABLES_SAVE STUB_SAVE_IP6TABLES_SAVE
		run apply "$dev"
		expect_rc 0
		expect_calls "ip -o link show" \
			"tc -force -batch WORK/a/t.$dev.del" \
			"tc -batch WORK/a/t.$dev.add" \
			"iptables-save -t mangle" \
			"iptables-restore --noflush" \
			"ip6tables-save -t mangle" \
			"ip6tables-restore --noflush"
		if [ "$at" != whole ]; then
			# only its chain, made anew, and its goto
			for f in 5.iptables-restore.in:tc_rules.dump 7.ip6tables-restore.in:tc_6_rules.dump; do
				ONE=$dev AT=$at chained "$FIX/c/${f#*:}" nojump | expect_input "${f%%:*}"
			done
		else
			# no chain yet: all the applied marks, the device's now among them
			chained "$FIX/c/tc_rules.dump" jump | expect_input 5.iptables-restore.in
			chained "$FIX/c/tc_6_rules.dump" jump | expect_input 7.ip6tables-restore.in
		fi
		# the device's line is rewritten last
		set -- $links
		expect_state "$1 applied" "$2 applied" "$dev applied"
		expect_outputs "$FIX/c"
		no_leftovers
		teardown_inner
	done

	# its marks refused: the tree goes again, the IPv4 marks are put back
	# without it, and it stays unapplied
	setup_inner
	STUB_DUMP_FROM=$FIX/c STUB_LINKS="eth0 eth1"
	export STUB_DUMP_FROM STUB_LINKS
	run force-reload /etc/tc
	unset STUB_LINKS
	STUB_SAVE_IPTABLES_SAVE=$OURS STUB_SAVE_IP6TABLES_SAVE=$OURS STUB_FAIL_IP6TABLES_RESTORE=ppp0
	export STUB_SAVE_IPTABLES_SAVE STUB_SAVE_IP6TABLES_SAVE STUB_FAIL_IP6TABLES_RESTORE
	run apply ppp0
	expect_rc 3
	expect_calls "ip -o link show" \
		"tc -force -batch WORK/a/t.ppp0.del" \
		"tc -batch WORK/a/t.ppp0.add" \
		"iptables-save -t mangle" \
		"iptables-restore --noflush" \
		"ip6tables-save -t mangle" \
		"ip6tables-restore --noflush" \
		"tc -force -batch WORK/a/t.ppp0.del" \
		"iptables-save -t mangle" \
		"iptables-restore --noflush"
	chained "$FIX/c/tc_rules.dump" nojump ppp0 | expect_input 10.iptables-restore.in
	expect_state "eth0 applied" "eth1 applied" "ppp0 failed its marks were refused"
	teardown_inner
}

# Nothing is written through a symbolic link: outputs, the applied copy,
# the rejected files and the lock are replaced or opened, never followed.
case_symlinks() {
	mkdir "$T/outside"
	echo precious >"$T/outside/file"
	for n in tc_cmd.sh tc_rules.dump; do
		ln -s "$T/outside/file" "$R/etc/$n"
	done
	mkdir -p "$R/var/lib/qovatc"
	ln -s "$T/outside" "$R/var/lib/qovatc/failed"
	STUB_DUMP_FROM=$FIX/a STUB_FAIL_IP6TABLES_RESTORE=MARK
	export STUB_DUMP_FROM STUB_FAIL_IP6TABLES_RESTORE
	run force-reload /etc/tc
	expect_rc 3
	unset STUB_FAIL_IP6TABLES_RESTORE
	run force-reload /etc/tc
	expect_rc 0
	[ "$(cat "$T/outside/file")" = precious ] || fail "a file was written through a link"
	[ "$(ls "$T/outside")" = file ] || fail "something was created through a link: $(ls "$T/outside")"
	for n in tc_cmd.sh tc_rules.dump; do
		[ ! -L "$R/etc/$n" ] && [ -f "$R/etc/$n" ] || fail "/etc/$n is not a file of its own"
	done
	expect_outputs "$FIX/a"
}

# The locks are root's own: made 0600 in a directory of mode 0755, so no
# other user can open them to hold them; one planted as a link is refused.
case_lock_owner() {
	STUB_DUMP_FROM=$FIX/a
	export STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 0
	for l in control.lock rules.lock; do
		[ "$(stat -c %a "$R/run/qovatc/$l")" = 600 ] || fail "$l has mode $(stat -c %a "$R/run/qovatc/$l")"
	done
	[ "$(stat -c %a "$R/run/qovatc")" = 755 ] || fail "/run/qovatc has mode $(stat -c %a "$R/run/qovatc")"
	if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
		# every directory on the way open to others: only the file's mode keeps them out
		chmod 0755 "$T" "$R" "$R/run"
		for l in control.lock rules.lock; do
			if setpriv --reuid=65534 --regid=65534 --clear-groups \
				sh -c "exec 9<'$R/run/qovatc/$l'" 2>/dev/null; then
				fail "another user could open $l"
			fi
		done
		chmod 0644 "$R/run/qovatc/control.lock"
		setpriv --reuid=65534 --regid=65534 --clear-groups \
			sh -c "exec 9<'$R/run/qovatc/control.lock'" 2>/dev/null ||
			fail "the check above cannot tell an open lock from a closed one"
		run force-reload /etc/tc
		expect_rc 0
		[ "$(stat -c %a "$R/run/qovatc/control.lock")" = 600 ] || fail "a lock opened to others stays open"
	else
		echo "  skipped the second user: not root or no setpriv"
	fi
	mkdir "$T/outside"
	echo precious >"$T/outside/file"
	rm "$R/run/qovatc/control.lock"
	ln -s "$T/outside/file" "$R/run/qovatc/control.lock"
	run force-reload /etc/tc
	expect_rc 1
	grep -q "refused the lock $R/run/qovatc/control.lock: a symbolic link" "$T/err" ||
		fail "no refusal of the planted link: $(cat "$T/err")"
	[ "$(cat "$T/outside/file")" = precious ] || fail "the lock was opened through a link"
}

# A run killed (SIGKILL) at any point leaves its work directory; the next
# run removes it, whatever it held. Kill points: the delays below.
case_killed_run() {
	if ! command -v flock >/dev/null; then
		echo "  skipped: no flock"
		return
	fi
	STUB_DUMP_FROM=$FIX/a STUB_QOVATC_SLEEP=0.4
	export STUB_DUMP_FROM STUB_QOVATC_SLEEP
	killed=0
	for delay in 0.05 0.15 0.3 0.5 0.7; do
		sh "$SCRIPT" force-reload /etc/tc >/dev/null 2>&1 &
		victim=$!
		sleep "$delay"
		kill -9 "$victim" 2>/dev/null && killed=$((killed + 1))
		wait "$victim" 2>/dev/null
		# what the killed run started (the stub) ends before the next run
		sleep 0.5
		set -- "$R"/run/qovatc/work.*
		[ -e "$1" ] && left=yes || left=no
		unset STUB_QOVATC_SLEEP
		run force-reload /etc/tc
		STUB_QOVATC_SLEEP=0.4
		export STUB_QOVATC_SLEEP
		expect_rc 0
		no_leftovers
		echo "  killed after ${delay}s: work directory left: $left, removed by the next run"
	done
	[ "$killed" -gt 0 ] || fail "no run was killed"
	expect_outputs "$FIX/a"
}

# --version says the project's version; --help names every variable read.
case_version_help() {
	run --version
	expect_rc 0
	want=${QOVATC_EXPECT_VERSION:-}
	if [ -n "$want" ]; then
		[ "$(cat "$T/out")" = "qovatc_common $want" ] || fail "--version: $(cat "$T/out"), expected $want"
	fi
	run --help
	expect_rc 0
	for v in $(grep -o 'QOVATC_[A-Z0-9][A-Z0-9_]*' "$SCRIPT" | sort -u) PATH; do
		grep -q "$v" "$T/out" || fail "--help does not name $v"
	done
	for verb in force-reload restart stop apply; do
		grep -q "qovatc_common $verb" "$T/out" || fail "--help does not name $verb"
	done
	expect_no_calls
}

# The real tool on the bundled example: the whole chain up to the kernel.
case_example() {
	if [ -z "$CLI" ] || [ ! -x "$CLI" ] || [ ! -d "$EXAMPLE" ]; then
		echo "  skipped: no qovatc tool or example root"
		return
	fi
	rm -rf "$R"
	cp -R "$EXAMPLE" "$R"
	QOVATC_BIN=$CLI
	export QOVATC_BIN
	run force-reload /etc/tc
	expect_rc 0
	for n in tc_cmd.sh tc_cmd.sh.reset tc_6_rules.dump tc_rules.dump; do
		[ -s "$R/etc/$n" ] || fail "/etc/$n missing"
		cmp -s "$R/etc/$n" "$R/run/qovatc/applied/$n" || fail "applied/$n differs"
	done
	n=$(calls | grep -c '^tc -batch ')
	[ "$n" -eq 1 ] || fail "expected one strict tc batch: $(cat "$T/log")"
	for dev in eth0 eth1 ppp0; do
		grep -q "^class add dev $dev " "$T"/calls/*.tc.in || fail "no $dev classes applied"
	done
	expect_state "eth0 applied" "eth1 applied" "ppp0 applied"
	# the real loaders accept the example's tables and what is loaded of
	# them into our chain (in a private namespace)
	if unshare -n true 2>/dev/null; then
		for row in "iptables-restore tc_rules.dump" "ip6tables-restore tc_6_rules.dump"; do
			loader=${row%% *} file=${row#* }
			if [ ! -x "/usr/sbin/$loader" ]; then
				echo "  ($loader not installed: not tried)"
				continue
			fi
			for input in "$R/etc/$file" "$T"/calls/*."$loader".in; do
				if ! unshare -n "/usr/sbin/$loader" --noflush --test <"$input" >"$T/loader" 2>&1; then
					fail "$loader refuses $input: $(cat "$T/loader")"
				fi
			done
		done
	else
		echo "  (no network namespace: the real loaders are not tried)"
	fi
	run stop
	expect_rc 0
	expect_outputs none
}

# What the compile leaves out, with the real tool on the bundled example: a
# rule it refuses in eth0.conf, a device whose name the mark rules cannot
# hold, a port of the bridge lbr0 that has rules of its own, and a section
# the reader drops. The others are applied; the reload is partly applied,
# and the state file, syslog and status name every one of them.
case_left_out() {
	if [ -z "$CLI" ] || [ ! -x "$CLI" ] || [ ! -d "$EXAMPLE" ]; then
		echo "  skipped: no qovatc tool or example root"
		return
	fi
	rm -rf "$R"
	cp -R "$EXAMPLE" "$R"
	QOVATC_BIN=$CLI
	export QOVATC_BIN
	sed -i 's/^\tsource=192\.168\.10\.50$/\tsource=192.168.10.50;x/' "$R/etc/tc/eth0.conf"
	grep -q '^	source=192.168.10.50;x$' "$R/etc/tc/eth0.conf" || fail "cannot plant the bad source"
	printf '[RULE_00009]\n\tports=ALL::src\n\tenabled=1\n' >>"$R/etc/tc/eth1.conf"
	rule='[RULE_00001]\n\tports=ALL::src\n\tenabled=1\n\tprotocol=3\n\tminrate=10\n\tmaxrate=100\n\tsource=all\n\tip_direction=0\n'
	for a in veth0123456789 lbr0 eth2; do
		# shellcheck disable=SC2059
		printf "$rule" >"$R/etc/tc/$a.conf"
	done
	printf '[veth0123456789]\n\tup=yes\n[lbr0]\n\tup=yes\n\taddress=192.168.10.1\n\tnetmask=255.255.255.0\n[eth2]\n\tup=yes\n\tmaster=lbr0\n' >>"$R/etc/qova/network.conf"
	STUB_LINKS="eth0 eth1 eth2 lbr0 ppp0 veth0123456789"
	export STUB_LINKS
	run force-reload /etc/tc
	expect_rc 5
	expect_state "eth0 applied without rule 1 of eth0.conf: '192.168.10.50;x' is not an IPv4 or IPv6 address, network or range" \
		"eth1 applied without a section of eth1.conf, line 17: [RULE_00009] lacks the key protocol and gives no rule" \
		"lbr0 applied" "ppp0 applied" \
		"veth0123456789 skipped without the rule of veth0123456789.conf: 'veth0123456789' is longer than 12 characters: the mark rules could not name the device, so it is never shaped" \
		"eth2 skipped without the rule of eth2.conf: it is a port of the bridge lbr0, which has rules of its own: a port of a shaped bridge gets no tree (the bridge's marks would classify what leaves through the port a second time)"
	grep -q '^-t qovatc -p daemon.warning -- force-reload /etc/tc: applied eth0 (without rule 1 of eth0.conf: .*), eth1 (without a section of eth1.conf, .*)$' "$T/syslog" ||
		fail "no warning naming what eth0 and eth1 were applied without: $(cat "$T/syslog")"
	grep -q '^-t qovatc -p daemon.warning -- force-reload /etc/tc: skipped veth0123456789 (without the rule of veth0123456789.conf: .*), eth2 (without the rule of eth2.conf: it is a port of the bridge lbr0, .*)$' "$T/syslog" ||
		fail "no warning naming the skipped devices: $(cat "$T/syslog")"
	grep -q '^-t qovatc -p daemon.info -- force-reload /etc/tc: applied lbr0, ppp0$' "$T/syslog" ||
		fail "no line for the devices applied whole: $(cat "$T/syslog")"
	expect_err "partly applied"
	grep -q '^class add dev eth2 ' "$T"/calls/*.tc.in && fail "the bridge port eth2 got a tree"
	grep -q '^class add dev lbr0 ' "$T"/calls/*.tc.in || fail "the bridge lbr0 got no tree"
	# the other rules of eth0 and the other devices are applied
	grep -q -- '-o eth0 .*-d 192.168.10.20 ' "$R/etc/tc_rules.dump" || fail "eth0's rule 2 lost its marks"
	grep -q -- '-o eth1 ' "$R/etc/tc_rules.dump" || fail "eth1 lost its marks"
	grep -q '^class add dev ppp0 ' "$T"/calls/*.tc.in || fail "ppp0 got no tree"
	# check says the same of the same files
	"$CLI" --root "$R" check >"$T/check" 2>&1
	[ $? -eq 5 ] || fail "check does not exit 5 on what the reload left out: $(cat "$T/check")"
	# status names them, in text and JSON (the stub tc has no classes to count)
	"$CLI" --root "$R" status >"$T/status" 2>&1
	grep -q "partly applied: eth0 applied (without rule 1 of eth0.conf: " "$T/status" ||
		fail "status does not name eth0's left-out rule: $(cat "$T/status")"
	grep -q "partly applied: eth2 skipped (without the rule of eth2.conf: it is a port of the bridge lbr0" "$T/status" ||
		fail "status does not name the bridge port: $(cat "$T/status")"
	"$CLI" --root "$R" --json status >"$T/status.json" 2>&1
	python3 - "$T/status.json" <<'PY' || fail "status --json lacks left_out: $(cat "$T/status.json")"
import json, sys
doc = json.load(open(sys.argv[1]))
left = {(i["device"], i["text"].split(":")[0]) for i in doc["left_out"]}
want = {("eth0", "rule 1 of eth0.conf"), ("eth1", "a section of eth1.conf, line 17"),
        ("veth0123456789", "the rule of veth0123456789.conf"), ("eth2", "the rule of eth2.conf")}
assert left == want, left
assert doc["exit"] != 0
PY
	# applying one device again keeps what it was applied without
	run apply eth0
	expect_rc 0
	grep -q "^eth0 applied without rule 1 of eth0.conf: " "$R/run/qovatc/applied/state" ||
		fail "apply eth0 lost what eth0 was applied without: $(cat "$R/run/qovatc/applied/state")"
	run apply eth2
	expect_rc 5
	expect_err "eth2 was left out by the compile"
	# fixed: applied whole again
	sed -i 's/^\tsource=192\.168\.10\.50;x$/\tsource=192.168.10.50/' "$R/etc/tc/eth0.conf"
	rm "$R/etc/tc/eth2.conf" "$R/etc/tc/veth0123456789.conf"
	sed -i '/^\[RULE_00009\]$/,$d' "$R/etc/tc/eth1.conf"
	run force-reload /etc/tc
	expect_rc 0
	expect_state "eth0 applied" "eth1 applied" "lbr0 applied" "ppp0 applied"
}

# --- driver ----------------------------------------------------------------

ORIG_PATH=$PATH
# The kernel's tree of configuration a on eth0, as tc qdisc, class and
# filter show print it, into directory $1.
kernel_of_a() {
	mkdir -p "$1"
	cat >"$1/qdisc" <<'EOF'
qdisc htb 11: dev eth0 root refcnt 2 r2q 1 default 0x500 direct_packets_stat 0 direct_qlen 1000
qdisc sfq 1001: dev eth0 parent 11:101 limit 127p quantum 1514b depth 127 divisor 1024
qdisc sfq 1002: dev eth0 parent 11:102 limit 127p quantum 1514b depth 127 divisor 1024
EOF
	cat >"$1/eth0.class" <<'EOF'
class htb 11:101 parent 11:1 leaf 1001: prio 0 rate 800Kbit ceil 8Mbit burst 1600b cburst 1600b
class htb 11:1 root rate 34359Mbit ceil 34359Mbit burst 0b cburst 0b
class htb 11:102 parent 11:1 leaf 1002: prio 1 rate 400Kbit ceil 34351Mbit burst 1600b cburst 0b
EOF
	cat >"$1/eth0.filter" <<'EOF'
filter parent 11: protocol ipv6 pref 49149 fw chain 0
filter parent 11: protocol ipv6 pref 49149 fw chain 0 handle 0x66 classid 11:102
filter parent 11: protocol ip pref 49150 fw chain 0
filter parent 11: protocol ip pref 49150 fw chain 0 handle 0x66 classid 11:102
filter parent 11: protocol ipv6 pref 49151 fw chain 0
filter parent 11: protocol ipv6 pref 49151 fw chain 0 handle 0x65 classid 11:101
filter parent 11: protocol ip pref 49152 fw chain 0
filter parent 11: protocol ip pref 49152 fw chain 0 handle 0x65 classid 11:101
EOF
}

# A device whose tree in the kernel is the one applied is changed in place:
# its root stays; what changed and what is new before the marks load, what
# goes after. --rebuild, a device made anew and a refused change build it
# anew.
case_inplace() {
	start_with "$FIX/a"
	kernel_of_a "$T/k"
	rm -rf "$T/a2"
	cp -R "$FIX/a" "$T/a2"
	sed -i -e 's/classid 11:101 htb rate 100kbps ceil 1000kbps/classid 11:101 htb rate 100kbps ceil 2000kbps/' \
		-e '/11:102/d' "$T/a2/tc_cmd.sh"
	STUB_DUMP_FROM=$T/a2 STUB_TC_SHOW_DIR=$T/k STUB_SAVE_IPTABLES_SAVE=$OURS STUB_SAVE_IP6TABLES_SAVE=$OURS
	export STUB_DUMP_FROM STUB_TC_SHOW_DIR STUB_SAVE_IPTABLES_SAVE STUB_SAVE_IP6TABLES_SAVE
	run force-reload /etc/tc
	expect_rc 0
	expect_calls "$(dump_call)" \
		"ip -o link show" \
		"iptables-save -t mangle" \
		"ip6tables-save -t mangle" \
		"tc -batch WORK/p/eth0.pre" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush" \
		"tc -batch WORK/p/eth0.post"
	echo "class change dev eth0 parent 11:1 classid 11:101 htb rate 100kbps ceil 2000kbps prio 0 quantum 2048" |
		expect_input 5.tc.in
	printf '%s\n' "filter del dev eth0 parent 11: protocol ip pref 49150 fw" \
		"filter del dev eth0 parent 11: protocol ipv6 pref 49149 fw" \
		"class del dev eth0 parent 11:1 classid 11:102" | expect_input 8.tc.in
	expect_state "eth0 applied"
	expect_applied "$T/a2"
	no_leftovers

	# the same once more: nothing to change, no tc line runs
	sed -i -e 's/ceil 8Mbit/ceil 16Mbit/' "$T/k/eth0.class"
	sed -i -e '/11:102/d' "$T/k/eth0.class" "$T/k/eth0.filter" "$T/k/qdisc"
	run force-reload /etc/tc
	expect_rc 0
	! calls | grep -q '^tc ' || fail "tc ran for no change: $(calls)"

	# built anew: with --rebuild, and when the kernel's tree is not the one applied
	for how in rebuild anew; do
		if [ "$how" = rebuild ]; then
			run force-reload --rebuild /etc/tc
		else
			rm -f "$T/k"/*
			run force-reload /etc/tc
			expect_err "eth0: its tree is built anew (the kernel has no such tree)"
		fi
		expect_rc 0
		calls | grep -q '^tc -force -batch WORK/del$' || fail "$how: the root was not deleted: $(calls)"
		calls | grep -q '^tc -batch WORK/batch$' || fail "$how: the tree was not built: $(calls)"
	done

	# a change that tc refuses: the previous tree built anew (the only
	# device: the reload failed, the previous configuration is back)
	STUB_DUMP_FROM=$FIX/a
	kernel_of_a "$T/k"
	sed -i -e 's/ceil 8Mbit/ceil 16Mbit/' "$T/k/eth0.class"
	sed -i -e '/11:102/d' "$T/k/eth0.class" "$T/k/eth0.filter" "$T/k/qdisc"
	STUB_FAIL_TC="class add dev eth0 parent 11:1 classid 11:102"
	export STUB_FAIL_TC
	run force-reload /etc/tc
	expect_rc 3
	expect_state "eth0 applied"
	expect_applied "$T/a2"
	calls | grep -q '^tc -batch WORK/o/t.eth0.add$' || fail "the previous tree was not built: $(calls)"
	unset STUB_FAIL_TC
}

# Cases that loop over rows set up a fresh system per row.
setup_inner() { setup; }
teardown_inner() { teardown; }

for c in case_first_reload case_second_reload_resets_previous case_jump_once \
	case_reset_of_unapplied_dump case_no_root_to_delete case_dump_failures \
	case_missing_device \
	case_refused_device case_refused_line_unknown case_rollback \
	case_loader_keeps_failing \
	case_rollback_fails_too case_first_apply_fails case_nothing_compiled case_no_rule_files case_refusal_named \
	case_stop case_stop_unapplied case_restart case_usage case_rules_dir \
	case_not_plain case_not_mangle case_device_chains case_tc_batches case_no_ip6tables case_no_ip \
	case_inplace \
	case_one_at_a_time case_rule_dir_lock case_apply_device \
	case_apply_device_not_compiled case_device_down \
	case_apply_skipped_device case_symlinks case_lock_owner case_killed_run case_version_help \
	case_example case_left_out; do
	: >"$FAILS"
	echo "$c"
	setup
	outer=$T
	$c
	T=$outer
	teardown
	if [ ! -s "$FAILS" ]; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
	fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
