# SPDX-License-Identifier: LGPL-2.1-or-later
# A change in place whose second step the kernel refuses. The middle rule
# of eth0 goes, so the reload removes eth0's last class and its filters
# after the marks load; a filter it removes is gone already (taken away
# just before, as an edit by hand would), so tc refuses that batch. eth0's
# new tree is then built anew: the reload succeeds, eth0 is applied and the
# kernel holds what a rebuild gives. Once more with the rebuild refused too
# (a root of another kind in its place): eth0 gets its previous tree back,
# the reload is partly applied (status 5) and the state says so. Last,
# "apply DEVICE" keeps a tree that the kernel holds as applied, and builds
# one that is gone.
# timeout: 300
system routed
router_up
must "$CONTROL" force-reload /etc/tc
rm -rf /tmp/rules0
cp -R /etc/tc /tmp/rules0 || fail "cannot keep the rules"

# tc as the control script runs it: the batch of what eth0 loses has its
# first deletion done by hand just before; with /tmp/refuse.add the
# rebuild of eth0's new tree meets a root that is not ours
cat >/tmp/tcwrap <<'WRAP'
#!/bin/sh
echo "$*" >>/tmp/tc.calls
case "$*" in
"-batch "*/p/eth0.post)
	tc $(head -n 1 "$2") || exit 1
	;;
"-batch "*/n/t.eth0.add)
	[ ! -f /tmp/refuse.add ] || tc qdisc add dev eth0 root handle 1: prio || exit 1
	;;
esac
exec tc "$@"
WRAP
chmod +x /tmp/tcwrap

snapshot /tmp/snap.before

step "the removal refused: eth0 built anew"
must qovatc remove eth0 2
: >/tmp/tc.calls
QOVATC_TC=/tmp/tcwrap "$CONTROL" force-reload /etc/tc >/tmp/out 2>&1
rc=$?
cat /tmp/out
[ "$rc" -eq 0 ] || fail "the reload exited with $rc"
grep -q '^-batch .*/p/eth0.post$' /tmp/tc.calls || fail "eth0 was not changed in place: $(cat /tmp/tc.calls)"
grep -q '^-batch .*/n/t.eth0.add$' /tmp/tc.calls || fail "eth0's new tree was not built anew: $(cat /tmp/tc.calls)"
grep -q 'eth0: tc refused removing what it no longer has; its new tree is built anew' /tmp/out ||
	fail "no word of the refusal"
grep -qx 'eth0 applied' /run/qovatc/applied/state || fail "eth0 is not applied: $(cat /run/qovatc/applied/state)"
kt tree /etc/tc_cmd.sh >/dev/null || fail "eth0's tree differs from /etc/tc_cmd.sh: $(kt tree /etc/tc_cmd.sh)"
snapshot /tmp/snap.anew
must "$CONTROL" force-reload --rebuild /etc/tc
snapshot /tmp/snap.rebuild
diff -u /tmp/snap.rebuild /tmp/snap.anew || fail "the kernel differs from a rebuild"

step "the rebuild refused too: eth0's previous tree back"
rm -rf /etc/tc
cp -R /tmp/rules0 /etc/tc || fail "cannot restore the rules"
must "$CONTROL" force-reload /etc/tc
must qovatc remove eth0 2
: >/tmp/tc.calls
: >/tmp/refuse.add
QOVATC_TC=/tmp/tcwrap "$CONTROL" force-reload /etc/tc >/tmp/out 2>&1
rc=$?
rm -f /tmp/refuse.add
cat /tmp/out
[ "$rc" -eq 5 ] || fail "the reload exited with $rc, not 5 (partly applied)"
grep -q '^-batch .*/o/t.eth0.add$' /tmp/tc.calls || fail "eth0's previous tree was not built: $(cat /tmp/tc.calls)"
grep -qx 'eth0 kept tc refused its lines, the previous tree is back' /run/qovatc/applied/state ||
	fail "eth0's state: $(cat /run/qovatc/applied/state)"
grep -qx 'eth1 applied' /run/qovatc/applied/state || fail "eth1 is not applied: $(cat /run/qovatc/applied/state)"
snapshot /tmp/snap.kept
# eth0 as before the change (its marks kept too), the others as applied;
# a kept device's goto comes after the others' (each matches its own
# device only, so which rule marks a packet is the same)
for f in before kept; do
	{ grep -v '^-A QOVATC -o ' "/tmp/snap.$f"; grep '^-A QOVATC -o ' "/tmp/snap.$f" | sort; } >"/tmp/snap.$f.sorted"
done
diff -u /tmp/snap.before.sorted /tmp/snap.kept.sorted || fail "eth0 is not back as it was"
kt tree /etc/tc_cmd.sh >/dev/null || fail "the kernel's trees differ from /etc/tc_cmd.sh: $(kt tree /etc/tc_cmd.sh)"
step "apply DEVICE: a tree as applied stays, one that is gone is built"
: >/tmp/tc.calls
must env QOVATC_TC=/tmp/tcwrap "$CONTROL" apply eth1
! grep -v -- '^-force -batch .*/kshow$' /tmp/tc.calls || fail "apply eth1 changed its tree, which was as applied"
grep -q . /tmp/tc.calls || fail "apply eth1 did not read its tree"
must tc qdisc del dev eth1 root
: >/tmp/tc.calls
must env QOVATC_TC=/tmp/tcwrap "$CONTROL" apply eth1
grep -q '^-batch .*/a/t.eth1.add$' /tmp/tc.calls || fail "apply eth1 did not build its tree: $(cat /tmp/tc.calls)"
kt tree /etc/tc_cmd.sh >/dev/null || fail "after apply eth1 the kernel's trees differ: $(kt tree /etc/tc_cmd.sh)"
note "a refused removal in place: built anew (as a rebuild), and with that refused too the previous tree back (status 5)"
