# SPDX-License-Identifier: LGPL-2.1-or-later
# The Debian packages through their life on this kernel: installed with
# dpkg over the staged tree, the example applied the boot unit's way
# (force-reload of /etc/tc), then upgraded over themselves (the kernel keeps
# every class and mark rule, the outputs stay as they were), the tool's
# package removed (prerm stops shaping: no tree, no mark, no output) and
# purged (nothing the programs made is left). It runs last: removing the
# package deletes files of the staged tree, which it copies back at its end.
[ -n "${QK_DEBS:-}" ] || skip "no Debian packages given (make deb, or dpkg-buildpackage and debhelper for run.sh to build them)"
PACKAGES="libqovatc6 libqovacore6 libqovanetsdk6 libqovaserviceconf6 libqovatc-dev qovatc"
# the packages themselves (the debug symbols stay out), one of each
set --
for p in $PACKAGES; do
	deb=$(ls "$QK_DEBS/${p}"_*.deb 2>/dev/null)
	[ -n "$deb" ] || fail "no package $p in $QK_DEBS"
	[ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "more than one $p in $QK_DEBS: $deb"
	set -- "$@" "$deb"
done

# The staged tree back in place, whatever happened here.
trap 'cp -a "$QK_STAGE/." / && ldconfig' EXIT
# A database of its own, as a fresh system has, holding only what the
# packages depend on (as the host has it installed): reading the host's
# thousand packages over 9p under emulation takes minutes per dpkg run, and
# their triggers (man-db, ldconfig) would run as well.
ADMIN=/tmp/qovatc-dpkg
rm -rf "$ADMIN"
mkdir -p "$ADMIN/info" "$ADMIN/updates" "$ADMIN/triggers" || fail "cannot make $ADMIN"
for deb; do
	dpkg-deb -f "$deb" Depends
	dpkg-deb -f "$deb" Pre-Depends
done | tr ',|' '\n\n' | sed 's/(.*//; s/:any//; s/[[:space:]]//g' | sort -u | while read -r dep; do
	case " $PACKAGES " in
	*" $dep "*) continue ;;
	esac
	[ -n "$dep" ] || continue
	dpkg-query -s "$dep" || fail "the packages need $dep, which is not installed here"
	echo
done >"$ADMIN/status" || exit 1

dpkg_ok() {
	echo "+ dpkg $*"
	t0=$(date +%s)
	DEBIAN_FRONTEND=noninteractive dpkg --admindir="$ADMIN" --force-confold "$@" </dev/null >/tmp/dpkg.log 2>&1 || {
		cat /tmp/dpkg.log
		fail "dpkg $* failed"
	}
	echo "  ($(($(date +%s) - t0))s)"
}
status_of() {
	dpkg-query --admindir="$ADMIN" -W -f '${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' '
}
no_marks() {
	for t in iptables ip6tables; do
		[ -z "$(marks "$t")" ] || fail "$1 left mark rules in $t: $(marks "$t")"
		! "$t-save" -t mangle | grep -q 'QOVATC' || fail "$1 left a chain QOVATC in $t"
	done
}

step "install"
example_up
qdiscs >/tmp/qdiscs.default
dpkg_ok -i "$@"
for p in $PACKAGES; do
	[ "$(status_of "$p")" = ii ] || fail "$p is not installed: '$(status_of "$p")'"
done
[ "$(dpkg-query --admindir="$ADMIN" -S "$CONTROL" 2>/dev/null | cut -d: -f1)" = qovatc ] || fail "$CONTROL does not belong to qovatc"
qdiscs >/tmp/qdiscs.now
cmp -s /tmp/qdiscs.default /tmp/qdiscs.now || fail "installing the packages changed the qdiscs by itself"

step "apply, as the boot unit does"
must "$CONTROL" force-reload /etc/tc
[ ! -e /var/lib/qovatc/failed ] || fail "the control script rejected the example: $(ls /var/lib/qovatc/failed)"
kt tree --ipv6 /etc/tc_cmd.sh || fail "the kernel's tree differs from /etc/tc_cmd.sh"
mangle_matches iptables /etc/tc_rules.dump
mangle_matches ip6tables /etc/tc_6_rules.dump
[ "$(kt isrun)" = 1 ] || fail "QOVAFwTcIsRun is not 1 after applying"
# fq_codel lists a class per flow queue that holds packets: those come and go
state() {
	kernel_state | grep -v '^class fq_codel '
	outputs_state
}
unchanged() {
	state >/tmp/state.now
	if ! cmp -s /tmp/state.applied /tmp/state.now; then
		diff /tmp/state.applied /tmp/state.now
		fail "$1 changed the running configuration or the outputs"
	fi
}
state >/tmp/state.applied
# the applied copy, its rule files included
applied_copy() {
	find /run/qovatc/applied -type f | LC_ALL=C sort | xargs -r sha256sum
}
applied_copy >/tmp/applied.before
[ -s /tmp/applied.before ] || fail "no applied copy in /run/qovatc/applied"
trees=$(grep -c '^qdisc htb [0-9]*: root' /tmp/state.applied)
nmarks=$(marks iptables | grep -c -- '-j MARK')
[ "$trees" -gt 0 ] && [ "$nmarks" -gt 0 ] || fail "nothing applied: $trees trees, $nmarks IPv4 marks"
note "applied: $trees HTB trees, $nmarks IPv4 MARK rules"

step "upgrade over itself"
dpkg_ok -i "$@"
[ "$(status_of qovatc)" = ii ] || fail "qovatc is not installed after the upgrade"
unchanged "upgrading the packages over themselves"
applied_copy | cmp -s /tmp/applied.before - || fail "the upgrade changed the applied copy in /run/qovatc"
[ "$(kt isrun)" = 1 ] || fail "QOVAFwTcIsRun is not 1 after the upgrade"
must "$CONTROL" force-reload /etc/tc
unchanged "force-reload by the upgraded script"

step "remove qovatc"
dpkg_ok -r qovatc
[ "$(status_of qovatc)" = rc ] || fail "qovatc is not removed with its configuration kept: '$(status_of qovatc)'"
qdiscs >/tmp/qdiscs.now
if ! cmp -s /tmp/qdiscs.default /tmp/qdiscs.now; then
	diff /tmp/qdiscs.default /tmp/qdiscs.now
	fail "removing the package left qdiscs that were not there before"
fi
no_marks "removing the package"
for f in /etc/tc_rules.dump /etc/tc_6_rules.dump /etc/tc_cmd.sh /etc/tc_cmd.sh.reset /run/qovatc/applied; do
	[ ! -e "$f" ] || fail "removing the package left $f"
done
[ "$(kt isrun)" = 0 ] || fail "QOVAFwTcIsRun is not 0 after the removal"
[ ! -e "$CONTROL" ] || fail "removing the package left $CONTROL"
[ ! -e /usr/bin/qovatc ] || fail "removing the package left /usr/bin/qovatc"
ls /etc/tc/*.conf >/dev/null 2>&1 || fail "removing the package deleted the rule files (purge does that)"
[ -d /var/lib/qovatc ] || fail "removing the package deleted /var/lib/qovatc (purge does that)"

step "purge"
dpkg_ok -P qovatc
[ -z "$(status_of qovatc)" ] || [ "$(status_of qovatc)" = un ] ||
	fail "qovatc is still known to dpkg after the purge: '$(status_of qovatc)'"
for f in /run/qovatc /var/lib/qovatc /etc/tc_rules.dump /etc/tc_6_rules.dump /etc/tc_cmd.sh \
	/etc/tc_cmd.sh.reset /etc/.qovatc_out /etc/tc /etc/qova/services.conf; do
	[ ! -e "$f" ] || fail "the purge left $f"
done
dpkg_ok -P libqovatc-dev libqovatc6 libqovacore6 libqovanetsdk6 libqovaserviceconf6
[ ! -e /usr/qova ] || fail "the purge left /usr/qova: $(find /usr/qova)"
qdiscs >/tmp/qdiscs.now
cmp -s /tmp/qdiscs.default /tmp/qdiscs.now || fail "the qdiscs changed after the purge"
