#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The packages through their life on a fresh bookworm (mmdebstrap) in a
# network namespace of its own, with a veth pair as eth0: installed, the
# empty /etc/tc applied; rules applied; the state moved back to where an
# earlier release kept it; upgraded over themselves; removed; purged. What
# the kernel holds (the HTB tree of eth0, the mangle chain QOVATC), what
# QOVAFwTcIsRun() reads (the outputs in /etc) and where the state lives are
# checked after each step.
#   lifecycle_test.sh SOURCE_DIR
set -u
S=$1
skip() {
	echo "$*: the package lifecycle is not tried"
	exit 77
}
[ "$(id -u)" = 0 ] || skip "not root"
for tool in mmdebstrap unshare dpkg-buildpackage dh; do
	command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (apt-get install mmdebstrap dpkg-dev debhelper)"
done
unshare --net sh -c 'ip link add q0 type veth peer name q1' >/dev/null 2>&1 ||
	skip "no network namespace with a veth pair here"
# what the trees need of the kernel: HTB, SFQ leaves, fw filters
unshare --net sh -c 'ip link add q0 type veth peer name q1 && ip link set q0 up &&
	tc qdisc add dev q0 root handle 11: htb &&
	tc class add dev q0 parent 11: classid 11:1 htb rate 1000kbps &&
	tc qdisc add dev q0 parent 11:1 handle 1001: sfq &&
	tc filter add dev q0 parent 11: protocol ip handle 101 fw classid 11:1' >"${TMPDIR:-/tmp}/qovatc-probe.$$" 2>&1 || {
	why=$(tr '\n' ' ' <"${TMPDIR:-/tmp}/qovatc-probe.$$")
	rm -f "${TMPDIR:-/tmp}/qovatc-probe.$$"
	skip "this kernel cannot build the trees (sch_htb, sch_sfq, cls_fw): $why"
}
rm -f "${TMPDIR:-/tmp}/qovatc-probe.$$"

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
JOBS=${JOBS:-8} sh "$S/scripts/build-deb.sh" "$T/out" >"$T/build.log" 2>&1 || {
	tail -n 30 "$T/build.log"
	echo "FAIL: scripts/build-deb.sh"
	exit 1
}
C=$T/chroot
if ! mmdebstrap --quiet --variant=essential --include=iproute2,iptables,libstdc++6,libgcc-s1 \
	bookworm "$C" >"$T/mmdebstrap.log" 2>&1; then
	tail -n 20 "$T/mmdebstrap.log"
	skip "mmdebstrap cannot make a bookworm system (no mirror?)"
fi
mkdir "$C/debs"
for p in libqovatc6 libqovacore6 libqovanetsdk6 libqovaserviceconf6 libqovatc-dev qovatc; do
	cp "$T"/out/"${p}"_*.deb "$C/debs/"
done
cp "$S/examples/router/etc/tc/eth0.conf" "$C/debs/eth0.conf"

# Runs inside: every check prints "ok WHAT" or "FAIL WHAT".
cat >"$C/life.sh" <<'LIFE'
#!/bin/sh
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
ok() { echo "ok $*"; }
check() { # WHAT, then a command
	what=$1
	shift
	if "$@" >/tmp/check.out 2>&1; then ok "$what"; else echo "FAIL $what: $(cat /tmp/check.out)"; fi
}
tree() { tc qdisc show dev eth0 | grep -q '^qdisc htb 11: root'; }
no_tree() { ! tc qdisc show dev eth0 | grep -q 'htb'; }
chain() { iptables-save -t mangle | grep -q '^:QOVATC '; }
no_chain() { ! iptables-save -t mangle | grep -q 'QOVATC' && ! ip6tables-save -t mangle | grep -q 'QOVATC'; }
classes() { tc class show dev eth0 | grep -c 'htb 11:1[0-9][0-9] '; }
markers() { [ -e /etc/tc_rules.dump ] || [ -e /etc/tc_cmd.sh ] || [ -e /etc/tc_cmd.sh.reset ]; }
no_markers() { ! markers; }
running() { qovatc status | grep -q 'traffic control is running'; }

ip link add eth0 type veth peer name eth9
ip link set eth0 up
ip link set eth9 up
ip link set lo up

echo "step install"
dpkg -i /debs/*.deb >/tmp/dpkg.log 2>&1 || { echo "FAIL dpkg -i: $(tail -n 20 /tmp/dpkg.log)"; exit 1; }
check "an empty /etc/tc is shipped" sh -c '[ -d /etc/tc ] && [ -z "$(ls -A /etc/tc)" ]'
check "installing applies nothing" no_tree
/usr/qova/bin/qovatc_common force-reload /etc/tc >/tmp/boot.out 2>&1
check "the boot unit's reload succeeds with no rules (exit 0)" test "$?" = 0
check "and says why nothing is shaped" grep -q 'no rule files in /etc/tc' /tmp/boot.out

echo "step apply"
cp /debs/eth0.conf /etc/tc/eth0.conf
/usr/qova/bin/qovatc_common force-reload /etc/tc >/tmp/apply.out 2>&1
rc=$?
check "force-reload exit 0" test "$rc" = 0
[ "$rc" = 0 ] || sed 's/^/    /' /tmp/apply.out
check "eth0 has its tree" tree
check "the marks are in QOVATC" chain
n_classes=$(classes)
check "eth0 has its classes" test "$n_classes" -gt 0
check "the applied copy is in /run/qovatc" test -f /run/qovatc/applied/state
check "the last configuration is in /var/lib/qovatc" test -f /var/lib/qovatc/applied/tc_cmd.sh
check "qovatc status says running" running
check "nothing is left in /etc but the outputs" sh -c '! ls -d /etc/tc_applied /etc/tc_failed /etc/tc_dump /etc/.tc_work.* /etc/.qovatc_out 2>/dev/null | grep -q .'

echo "step upgrade from the old layout"
# what an earlier release left: the applied copy, the rejected files and a
# work directory in /etc
mv /run/qovatc/applied /etc/tc_applied
mkdir -p /etc/tc_failed /etc/.tc_work.Ab12Cd
echo old >/etc/tc_failed/tc_cmd.sh
dpkg -i /debs/*.deb >/tmp/dpkg.log 2>&1 || { echo "FAIL upgrade: $(tail -n 20 /tmp/dpkg.log)"; exit 1; }
check "the upgrade keeps the tree" tree
check "the upgrade keeps the marks" chain
check "the upgrade keeps every class" test "$(classes)" = "$n_classes"
check "the applied copy moved to /run/qovatc" test -f /run/qovatc/applied/state
check "the rejected files moved to /var/lib/qovatc" grep -qx old /var/lib/qovatc/failed/tc_cmd.sh
check "the old places are gone" sh -c '! ls -d /etc/tc_applied /etc/tc_failed /etc/.tc_work.* 2>/dev/null | grep -q .'
check "qovatc status still says running" running
/usr/qova/bin/qovatc_common apply eth0 >/tmp/apply.out 2>&1
check "apply eth0 works from the moved copy (exit 0)" test "$?" = 0

echo "step upgrade over itself"
dpkg -i /debs/*.deb >/tmp/dpkg.log 2>&1 || { echo "FAIL reinstall: $(tail -n 20 /tmp/dpkg.log)"; exit 1; }
check "the reinstall keeps the tree" tree
check "the reinstall keeps the marks" chain
check "the outputs stay" markers

echo "step remove"
dpkg -r qovatc >/tmp/dpkg.log 2>&1 || { echo "FAIL dpkg -r: $(tail -n 20 /tmp/dpkg.log)"; exit 1; }
check "removing stops shaping: no tree" no_tree
check "removing stops shaping: no chain" no_chain
check "the outputs are gone (QOVAFwTcIsRun reads 0)" no_markers
check "the applied copy is gone" test ! -e /run/qovatc/applied
check "the last configuration stays until purge" test -f /var/lib/qovatc/applied/tc_cmd.sh
check "the rule files stay until purge" test -f /etc/tc/eth0.conf

echo "step purge"
dpkg -P qovatc >/tmp/dpkg.log 2>&1 || { echo "FAIL dpkg -P: $(tail -n 20 /tmp/dpkg.log)"; exit 1; }
dpkg -P libqovatc-dev libqovatc6 libqovacore6 libqovanetsdk6 libqovaserviceconf6 >/tmp/dpkg.log 2>&1 ||
	echo "FAIL purging the libraries: $(tail -n 20 /tmp/dpkg.log)"
check "purge leaves nothing of ours" sh -c '! ls -d /run/qovatc /var/lib/qovatc /etc/tc /etc/qova /etc/tc_* /etc/.tc_* /etc/.qovatc_out /usr/qova 2>/dev/null | grep -q .'
LIFE

unshare --net --mount --fork --pid --mount-proc="$C/proc" chroot "$C" sh /life.sh >"$T/life.log" 2>&1
status=$?
cat "$T/life.log"
fails=$(grep -c '^FAIL' "$T/life.log")
oks=$(grep -c '^ok ' "$T/life.log")
[ "$status" -eq 0 ] || echo "FAIL: the run inside ended with $status"
echo "lifecycle: $oks passed, $fails failed"
[ "$status" -eq 0 ] && [ "$fails" -eq 0 ] && [ "$oks" -gt 0 ]
