#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The package's own maintainer scripts (debian/qovatc.*, without what
# debhelper adds) on a system under DPKG_ROOT: the configure of an upgrade
# moves the state of earlier releases out of /etc once, and keeps what is
# already in its new place; purge removes every file and directory the
# package's programs made. A table of layouts before, and what must be
# there after (paths under the root; "!" in front: must not be there).
#   maintainer_scripts_test.sh SOURCE_DIR
set -u
D=$1/debian
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0
fail() {
	printf 'FAIL: %s\n' "$*"
	failures=$((failures + 1))
}

# Makes the files "PATH[=TEXT]" under root $1 (a PATH ending in / is a directory).
lay() {
	r=$1
	shift
	for spec; do
		p=${spec%%=*}
		case $p in
		*/) mkdir -p "$r/$p" ;;
		*)
			mkdir -p "$r/$(dirname "$p")"
			if [ "$p" = "$spec" ]; then : >"$r/$p"; else printf '%s\n' "${spec#*=}" >"$r/$p"; fi
			;;
		esac
	done
}

# Checks "PATH[=TEXT]" and "!PATH" under root $1; $2 names the case.
expect() {
	r=$1 what=$2
	shift 2
	for spec; do
		case $spec in
		!*)
			[ ! -e "$r/${spec#!}" ] || fail "$what: /${spec#!} is left"
			;;
		*=*)
			got=$(cat "$r/${spec%%=*}" 2>/dev/null)
			[ "$got" = "${spec#*=}" ] || fail "$what: /${spec%%=*} holds '$got', want '${spec#*=}'"
			;;
		*)
			[ -e "$r/$spec" ] || fail "$what: no /$spec"
			;;
		esac
	done
}

# case|layout before (blank-separated)|after configure
while IFS='|' read -r name before after; do
	[ -n "$name" ] || continue
	r=$T/$name
	mkdir -p "$r"
	# shellcheck disable=SC2086
	lay "$r" $before
	for run in 1 2; do
		DPKG_ROOT=$r sh "$D/qovatc.postinst" configure 6.0.0 >"$T/out" 2>&1 ||
			fail "$name: postinst configure (run $run): $(cat "$T/out")"
		# shellcheck disable=SC2086
		expect "$r" "$name, run $run" $after
	done
done <<'CASES'
fresh||run/qovatc/ var/lib/qovatc/ !etc/tc_applied !var/lib/qovatc/applied !run/qovatc/applied
old|etc/tc_applied/state=eth0_applied etc/tc_applied/tc_cmd.sh=tc etc/tc_applied/rules/eth0.conf=r etc/tc_failed/tc_cmd.sh=bad etc/tc_dump/tc_cmd.sh=dumped etc/.tc_work.ab12Cd/batch etc/.tc_common.lock/ etc/tc_cmd.sh=tc|run/qovatc/applied/state=eth0_applied run/qovatc/applied/rules/eth0.conf=r var/lib/qovatc/applied/tc_cmd.sh=tc var/lib/qovatc/failed/tc_cmd.sh=bad var/lib/qovatc/dump/tc_cmd.sh=dumped etc/tc_cmd.sh=tc !etc/tc_applied !etc/tc_failed !etc/tc_dump !etc/.tc_work.ab12Cd !etc/.tc_common.lock
both|etc/tc_applied/state=old run/qovatc/applied/state=new var/lib/qovatc/applied/state=last etc/tc_failed/x=old var/lib/qovatc/failed/x=new|run/qovatc/applied/state=new var/lib/qovatc/applied/state=last var/lib/qovatc/failed/x=new !etc/tc_applied !etc/tc_failed
CASES

# Purge after a life of use: nothing of ours is left; what others put in
# /etc stays.
r=$T/purge
lay "$r" etc/tc/eth0.conf etc/tc/eth0.conf.tmp run/qovatc/applied/state run/qovatc/work.x1/batch \
	run/qovatc/control.lock var/lib/qovatc/applied/tc_cmd.sh var/lib/qovatc/failed/tc_cmd.sh \
	var/lib/qovatc/dump/tc_cmd.sh etc/.qovatc_out/tc_cmd.sh etc/tc_rules.dump etc/tc_6_rules.dump \
	etc/tc_cmd.sh etc/tc_cmd.sh.reset etc/tc_failed/x etc/tc_dump/x etc/.tc_work.q/batch \
	etc/.tc_common.lock/ etc/qova/network.conf etc/hosts
DPKG_ROOT=$r sh "$D/qovatc.postrm" purge >"$T/out" 2>&1 || fail "postrm purge: $(cat "$T/out")"
left=$(cd "$r" && find . | sort | paste -sd' ')
[ "$left" = ". ./etc ./etc/hosts ./etc/qova ./etc/qova/network.conf ./run ./var ./var/lib" ] ||
	fail "after purge: $left"
# remove alone keeps the state that outlives it
r=$T/remove
lay "$r" var/lib/qovatc/applied/tc_cmd.sh etc/tc/eth0.conf
DPKG_ROOT=$r sh "$D/qovatc.postrm" remove >"$T/out" 2>&1 || fail "postrm remove: $(cat "$T/out")"
expect "$r" remove var/lib/qovatc/applied/tc_cmd.sh etc/tc/eth0.conf

[ "$failures" -eq 0 ] && echo "maintainer scripts: all cases passed"
[ "$failures" -eq 0 ]
