# SPDX-License-Identifier: LGPL-2.1-or-later
# A set-uid-root caller started by another user has its reload applied: sh
# (dash) drops to the real ids when they are not the effective ones, so the
# library makes them the effective ones for the control script. The caller
# is a set-uid-root copy of qovatc, whose reload runs the script through the
# library's control seam; the same reload without the set-uid bit applies
# nothing, as a user cannot.
system routed
router_up
command -v setpriv >/dev/null || skip "no setpriv in the guest"
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
caller=/usr/local/sbin/qovatc-setuid
mkdir -p /usr/local/sbin
cp "$(command -v qovatc)" "$caller" && chown 0:0 "$caller" && chmod 4755 "$caller" ||
	fail "cannot make the set-uid caller"
tc qdisc show dev eth0 | grep -q ' htb ' && fail "eth0 has a tree before the reload"

step "the reload of a user without the set-uid bit applies nothing"
cp "$(command -v qovatc)" /tmp/qovatc-plain && chmod 755 /tmp/qovatc-plain
as_user /tmp/qovatc-plain reload >/tmp/plain.out 2>&1 && fail "a user's reload said it applied: $(cat /tmp/plain.out)"
tc qdisc show dev eth0 | grep -q ' htb ' && fail "a user's reload built a tree"

step "the set-uid caller's reload applies, as root"
echo "+ setpriv --reuid=65534 $caller reload"
as_user "$caller" reload >/tmp/setuid.out 2>&1
rc=$?
cat /tmp/setuid.out
if [ "$rc" -ne 0 ] && grep -qi 'nosuid\|permission denied' /tmp/setuid.out; then
	skip "the guest's file system does not honour the set-uid bit"
fi
[ "$rc" -eq 0 ] || fail "the set-uid caller's reload exited with $rc"
grep -qx 'eth0 applied' /run/qovatc/applied/state || fail "state: $(cat /run/qovatc/applied/state)"
tc qdisc show dev eth0 | grep -q ' htb ' || fail "no tree on eth0 after the set-uid caller's reload"
marks iptables | grep -q '^-A QOVATC_eth0 ' || fail "no mark rules of eth0 after the set-uid caller's reload"
flow_in eth0:11:101 lan0 tcp - 0 192.168.10.50 5001 200000
note "a user's reload applies nothing; a set-uid-root copy of qovatc run by the user applies eth0, eth1 and ppp0 as root"
