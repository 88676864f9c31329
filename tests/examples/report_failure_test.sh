#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# examples/report_failure on a copy of the example system: a table of
# situations, each with the exit status, the code and place the caller
# reports, and the library's own message (on stderr through LOG_PERROR).
#   report_failure_test.sh REPORT_FAILURE EXAMPLE_ROOT
set -u
P=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cp -R "$2" "$T/ok"
cp -R "$2" "$T/nocat"
rm "$T/nocat/etc/qova/services.conf"
# ASan builds: the example is not built with the sanitizer runtime first.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
export ASAN_OPTIONS
failures=0

# root|dir|adapter|exit|stdout has|stderr has (all of them, ";"-separated)
while IFS='|' read -r root dir adapter want_rc want_out want_err; do
	[ -n "$root" ] || continue
	out=$(QOVATC_ROOT=$T/$root "$P" "$T/$root$dir" "$adapter" 2>"$T/err")
	rc=$?
	err=$(cat "$T/err")
	what="$root $dir $adapter"
	[ "$rc" = "$want_rc" ] || {
		echo "FAIL: $what: exit $rc, want $want_rc (stderr: $err)"
		failures=$((failures + 1))
	}
	case $out in
	*"$want_out"*) ;;
	*)
		echo "FAIL: $what: stdout '$out' lacks '$want_out'"
		failures=$((failures + 1))
		;;
	esac
	old_ifs=$IFS
	IFS=';'
	for w in $want_err; do
		case $err in
		*"$w"*) ;;
		*)
			echo "FAIL: $what: stderr lacks '$w': $err"
			failures=$((failures + 1))
			;;
		esac
	done
	IFS=$old_ifs
done <<'CASES'
ok|/etc/tc|eth0|0|eth0: 4 rules|
ok|/etc/tc|wlan5|0|wlan5: 0 rules|
nocat|/etc/tc|eth0|1||error 0x8000 (reading a rule file failed) at firewall_tc_rule_get_by_adapter:;Failed to enum services
ok|/etc/tc|../eth0|1||error 0x0D00 (bad parameter) at firewall_tc_rule_get_by_adapter:;Bad parameters
CASES

[ "$failures" -eq 0 ] && echo "report_failure: all cases passed"
[ "$failures" -eq 0 ]
