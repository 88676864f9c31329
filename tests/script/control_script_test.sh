#!/bin/sh
# Runs the control script against temporary roots with stub tools that
# record what they were asked to do.
#   control_script_test.sh SCRIPT FIXTURES STUB [QOVATC EXAMPLE_ROOT]
# FIXTURES holds two compiled configurations, a/ and b/, as the dump writes
# them. With QOVATC (the real tool) and EXAMPLE_ROOT, the last case compiles
# the bundled example for real.
set -u
abs() {
	printf '%s/%s\n' "$(cd "$(dirname "$1")" && pwd)" "$(basename "$1")"
}
SCRIPT=$(abs "$1")
FIX=$(abs "$2")
STUB=$(abs "$3")
CLI=${4:-}
EXAMPLE=${5:-}

passed=0
failed=0
FAILS=$(mktemp)
trap 'rm -f "$FAILS"' EXIT

# Recorded in a file: checks also run on the right of pipelines (subshells).
fail() {
	printf '  FAIL: %s\n' "$*"
	echo x >>"$FAILS"
}

# A fresh system: root with /etc/tc, stub tools, empty log.
setup() {
	T=$(mktemp -d)
	R=$T/root
	mkdir -p "$R/etc/tc" "$T/bin" "$T/calls"
	for tool in tc iptables-restore ip6tables-restore iptables qovatc; do
		cp "$STUB" "$T/bin/$tool"
		chmod +x "$T/bin/$tool"
	done
	: >"$T/log"
	STUB_LOG=$T/log
	STUB_DIR=$T/calls
	QOVATC_ROOT=$R
	QOVATC_BIN=$T/bin/qovatc
	QOVATC_TC=$T/bin/tc
	QOVATC_IPTABLES_RESTORE=$T/bin/iptables-restore
	QOVATC_IP6TABLES_RESTORE=$T/bin/ip6tables-restore
	PATH=$T/bin:$ORIG_PATH
	export STUB_LOG STUB_DIR QOVATC_ROOT QOVATC_BIN QOVATC_TC \
		QOVATC_IPTABLES_RESTORE QOVATC_IP6TABLES_RESTORE PATH
	unset STUB_DUMP_FROM STUB_QOVATC_EXIT STUB_QOVATC_SLEEP STUB_FAIL_TC \
		STUB_FAIL_IPTABLES_RESTORE STUB_FAIL_IP6TABLES_RESTORE
}

teardown() {
	rm -rf "$T"
}

# Runs the script; its status in $rc, its output in $T/out and $T/err.
run() {
	: >"$T/log"
	rm -f "$T"/calls/*
	sh "$SCRIPT" "$@" >"$T/out" 2>"$T/err"
	rc=$?
}

# The log with the work directory's random name replaced by WORK.
calls() {
	sed "s#$R/etc/\.tc_work\.[A-Za-z0-9]*#WORK#g" "$T/log"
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
	if ! diff -u - "$T/calls/$1" >"$T/diff" 2>&1; then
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
		[ ! -e "$R/etc/tc_applied" ] || fail "tc_applied should not exist"
		return
	fi
	for n in tc_cmd.sh tc_cmd.sh.reset tc_6_rules.dump tc_rules.dump; do
		if [ -f "$1/$n" ]; then
			cmp -s "$1/$n" "$R/etc/tc_applied/$n" || fail "tc_applied/$n is not that of $1"
		elif [ -e "$R/etc/tc_applied/$n" ]; then
			fail "tc_applied/$n should not exist"
		fi
	done
}

expect_err() {
	grep -qF -- "$1" "$T/err" || fail "stderr lacks '$1': $(cat "$T/err")"
}

no_leftovers() {
	for f in "$R"/etc/.tc_work.* "$R"/etc/tc_applied.new "$R"/etc/tc_applied.old; do
		[ ! -e "$f" ] || fail "left behind: $f"
	done
}

# What iptables-restore is fed for a mangle file: "-F POSTROUTING" after
# its first line.
flushed() {
	sed '1a\
-F POSTROUTING' "$1"
}

FLUSH_ONLY='*mangle
-F POSTROUTING
COMMIT'

# Applies configuration $1 as the starting point of a case.
start_with() {
	STUB_DUMP_FROM=$1
	export STUB_DUMP_FROM
	run force-reload /etc/tc
	[ "$rc" -eq 0 ] || fail "could not apply $1 to start with: $(cat "$T/err")"
	rm -rf "$T/dumpfrom"
}

# --- cases -----------------------------------------------------------------

case_first_reload() {
	STUB_DUMP_FROM=$FIX/a
	export STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 0
	expect_calls \
		"qovatc --root $R dump --rules-dir $R/etc/tc --output-dir WORK/new" \
		"tc -force -batch WORK/apply/del.batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush" \
		"tc -batch WORK/apply/add.batch"
	echo "qdisc del dev eth0 root" | expect_input 2.tc.in
	flushed "$FIX/a/tc_rules.dump" | expect_input 3.iptables-restore.in
	flushed "$FIX/a/tc_6_rules.dump" | expect_input 4.ip6tables-restore.in
	grep '^tc ' "$FIX/a/tc_cmd.sh" | grep -v '^tc qdisc del ' | cut -c4- |
		expect_input 5.tc.in
	expect_outputs "$FIX/a"
	expect_applied "$FIX/a"
	no_leftovers
	[ ! -s "$T/out" ] || fail "stdout not empty: $(cat "$T/out")"
}

case_second_reload_resets_previous() {
	start_with "$FIX/a"
	STUB_DUMP_FROM=$FIX/b
	run force-reload /etc/tc
	expect_rc 0
	# eth0 loses its tree although the new script does not name it
	printf '%s\n' "qdisc del dev eth0 root" "qdisc del dev eth0 root" \
		"qdisc del dev eth1 root" | expect_input 2.tc.in
	flushed "$FIX/b/tc_rules.dump" | expect_input 3.iptables-restore.in
	# b has no IPv6 file: the IPv6 marks of a are flushed
	echo "$FLUSH_ONLY" | expect_input 4.ip6tables-restore.in
	expect_outputs "$FIX/b"
	expect_applied "$FIX/b"
	no_leftovers
}

# A reset script left by a dump that was never applied is run as well.
case_reset_of_unapplied_dump() {
	cp "$FIX/b/tc_cmd.sh.reset" "$R/etc/tc_cmd.sh.reset"
	STUB_DUMP_FROM=$FIX/a
	export STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 0
	printf '%s\n' "qdisc del dev eth1 root" "qdisc del dev eth0 root" |
		expect_input 2.tc.in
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
		expect_calls "qovatc --root $R dump --rules-dir $R/etc/tc --output-dir WORK/new"
		expect_outputs "$FIX/a"
		expect_applied "$FIX/a"
		no_leftovers
		teardown_inner
	done
}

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
		rb=$(grep -n '^tc -force -batch WORK/back/del.batch$' "$T/got" | cut -d: -f1)
		if [ -z "$rb" ]; then
			fail "no rollback deletions: $(cat "$T/got")"
		else
			printf '%s\n' "qdisc del dev eth1 root" "qdisc del dev eth0 root" |
				expect_input "$rb.tc.in"
			flushed "$FIX/a/tc_rules.dump" | expect_input "$((rb + 1)).iptables-restore.in"
			flushed "$FIX/a/tc_6_rules.dump" | expect_input "$((rb + 2)).ip6tables-restore.in"
			grep '^tc ' "$FIX/a/tc_cmd.sh" | grep -v '^tc qdisc del ' | cut -c4- |
				expect_input "$((rb + 3)).tc.in"
		fi
		expect_outputs "$FIX/a"
		expect_applied "$FIX/a"
		for n in tc_cmd.sh tc_rules.dump; do
			cmp -s "$FIX/b/$n" "$R/etc/tc_failed/$n" || fail "tc_failed/$n is not b's"
		done
		no_leftovers
		teardown_inner
	done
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
	STUB_FAIL_IP6TABLES_RESTORE="MARK" STUB_DUMP_FROM=$FIX/a
	export STUB_FAIL_IP6TABLES_RESTORE STUB_DUMP_FROM
	cp "$FIX/a/tc_rules.dump" "$R/etc/tc_rules.dump"
	run force-reload /etc/tc
	expect_rc 3
	expect_err "traffic control is cleared"
	expect_calls \
		"qovatc --root $R dump --rules-dir $R/etc/tc --output-dir WORK/new" \
		"tc -force -batch WORK/apply/del.batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush" \
		"tc -force -batch WORK/back/del.batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush"
	echo "$FLUSH_ONLY" | expect_input 6.iptables-restore.in
	echo "$FLUSH_ONLY" | expect_input 7.ip6tables-restore.in
	expect_outputs none
	expect_applied none
}

case_nothing_compiled() {
	start_with "$FIX/a"
	mkdir "$T/empty"
	STUB_DUMP_FROM=$T/empty
	run force-reload /etc/tc
	expect_rc 0
	expect_calls \
		"qovatc --root $R dump --rules-dir $R/etc/tc --output-dir WORK/new" \
		"tc -force -batch WORK/apply/del.batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush"
	printf '%s\n' "qdisc del dev eth0 root" "qdisc del dev eth0 root" |
		expect_input 2.tc.in
	echo "$FLUSH_ONLY" | expect_input 3.iptables-restore.in
	echo "$FLUSH_ONLY" | expect_input 4.ip6tables-restore.in
	expect_outputs none
	[ -d "$R/etc/tc_applied" ] || fail "tc_applied should exist, empty"
	expect_applied "$T/empty"
}

case_stop() {
	start_with "$FIX/a"
	run stop
	expect_rc 0
	expect_calls \
		"tc -force -batch WORK/apply/del.batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush"
	printf '%s\n' "qdisc del dev eth0 root" "qdisc del dev eth0 root" \
		"qdisc del dev eth0 root" | expect_input 1.tc.in
	echo "$FLUSH_ONLY" | expect_input 2.iptables-restore.in
	echo "$FLUSH_ONLY" | expect_input 3.ip6tables-restore.in
	expect_outputs none
	expect_applied none
	no_leftovers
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
	expect_calls \
		"tc -force -batch WORK/apply/del.batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush" \
		"qovatc --root $R dump --rules-dir $R/etc/tc --output-dir WORK/new" \
		"tc -force -batch WORK/apply/del.batch" \
		"iptables-restore --noflush" \
		"ip6tables-restore --noflush" \
		"tc -batch WORK/apply/add.batch"
	expect_outputs "$FIX/b"
	expect_applied "$FIX/b"
	no_leftovers
}

case_usage() {
	for args in "" "reload /etc/tc" "force-reload" "force-reload a b" "stop now" \
		"restart a b"; do
		# shellcheck disable=SC2086
		run $args
		[ "$rc" -eq 2 ] || fail "'$args': exit status $rc, expected 2"
		expect_no_calls
	done
	run force-reload ""
	expect_rc 2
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
		echo "qovatc --root $R dump --rules-dir $want --output-dir WORK/new" |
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
		'  tc qdisc add dev eth1 root handle 12: htb'; do
		rm -rf "$T/bad"
		cp -R "$FIX/b" "$T/bad"
		printf '%s\n' "$bad" >>"$T/bad/tc_cmd.sh"
		STUB_DUMP_FROM=$T/bad
		export STUB_DUMP_FROM
		(cd "$T" && run force-reload /etc/tc && echo "$rc" >"$T/rc")
		rc=$(cat "$T/rc")
		expect_rc 1
		expect_err "is not a plain tc command"
		calls >"$T/got"
		[ "$(wc -l <"$T/got")" -eq 1 ] || fail "tools ran for '$bad': $(cat "$T/got")"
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

case_not_mangle() {
	rm -rf "$T/bad"
	cp -R "$FIX/a" "$T/bad"
	printf '*filter\n-A INPUT -j DROP\nCOMMIT\n' >"$T/bad/tc_rules.dump"
	STUB_DUMP_FROM=$T/bad
	export STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 1
	expect_err "is not a mangle table file"
	expect_calls "qovatc --root $R dump --rules-dir $R/etc/tc --output-dir WORK/new"
	expect_outputs none
}

# Without ip6tables-restore nothing IPv6 is compiled or loaded.
case_no_ip6tables() {
	QOVATC_IP6TABLES_RESTORE=$T/bin/missing
	STUB_DUMP_FROM=$FIX/b
	export QOVATC_IP6TABLES_RESTORE STUB_DUMP_FROM
	run force-reload /etc/tc
	expect_rc 0
	expect_calls \
		"qovatc --root $R dump --no-ipv6 --rules-dir $R/etc/tc --output-dir WORK/new" \
		"tc -force -batch WORK/apply/del.batch" \
		"iptables-restore --noflush" \
		"tc -batch WORK/apply/add.batch"
	# a dump that writes an IPv6 file anyway cannot be loaded
	STUB_DUMP_FROM=$FIX/a
	run force-reload /etc/tc
	expect_rc 3
	expect_err "missing not found"
	expect_outputs "$FIX/b"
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
	one="qovatc --root $R dump --rules-dir $R/etc/tc --output-dir WORK/new
tc -force -batch WORK/apply/del.batch
iptables-restore --noflush
ip6tables-restore --noflush
tc -batch WORK/apply/add.batch"
	calls >"$T/got"
	if ! printf '%s\n%s\n' "$one" "$one" | diff -u - "$T/got" >"$T/diff"; then
		fail "the runs overlapped:"
		sed 's/^/    /' "$T/diff"
	fi
	expect_outputs "$FIX/a"
	no_leftovers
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
		cmp -s "$R/etc/$n" "$R/etc/tc_applied/$n" || fail "tc_applied/$n differs"
	done
	n=$(calls | grep -c '^tc -batch WORK/apply/add.batch$')
	[ "$n" -eq 1 ] || fail "expected one strict tc batch: $(cat "$T/log")"
	grep -q '^class add dev eth0 ' "$T"/calls/*.tc.in || fail "no eth0 classes applied"
	grep -q '^class add dev ppp0 ' "$T"/calls/*.tc.in || fail "no ppp0 classes applied"
	# the real loaders accept the example's tables (in a private namespace)
	if unshare -n true 2>/dev/null; then
		for row in "iptables-restore tc_rules.dump" "ip6tables-restore tc_6_rules.dump"; do
			loader=${row%% *} file=${row#* }
			if [ ! -x "/usr/sbin/$loader" ]; then
				echo "  ($loader not installed: not tried)"
			elif ! unshare -n "/usr/sbin/$loader" --test <"$R/etc/$file" >"$T/loader" 2>&1; then
				fail "$loader refuses the example's $file: $(cat "$T/loader")"
			fi
		done
	else
		echo "  (no network namespace: the real loaders are not tried)"
	fi
	run stop
	expect_rc 0
	expect_outputs none
}

# --- driver ----------------------------------------------------------------

ORIG_PATH=$PATH
# Cases that loop over rows set up a fresh system per row.
setup_inner() { setup; }
teardown_inner() { teardown; }

for c in case_first_reload case_second_reload_resets_previous \
	case_reset_of_unapplied_dump case_dump_failures case_rollback \
	case_rollback_fails_too case_first_apply_fails case_nothing_compiled \
	case_stop case_stop_unapplied case_restart case_usage case_rules_dir \
	case_not_plain case_not_mangle case_no_ip6tables case_one_at_a_time \
	case_example; do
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
