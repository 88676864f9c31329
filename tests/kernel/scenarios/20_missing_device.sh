# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy nft
# A missing device among three: the PPPoE link is not up yet when the rules
# are applied. eth0 and eth1 get their trees and marks, ppp0 is skipped with
# its marks left out, and the tool, the state file and the library say
# "partly applied". When ppp0 appears, "qovatc_common apply ppp0" gives it
# its tree and marks without touching the others.
router_up
ip link del ppp0 && ip netns del wan || fail "cannot take ppp0 away"

step "reload with ppp0 missing"
echo "+ qovatc reload"
qovatc reload
rc=$?
[ "$rc" -eq 6 ] || fail "qovatc reload exited with $rc, not 6 (partly applied)"
for dev in eth0 eth1; do
	tc qdisc show dev "$dev" root | grep -q '^qdisc htb ' || fail "$dev has no HTB root"
done
grep -qx 'ppp0 skipped not present' /run/qovatc/applied/state ||
	fail "state: $(cat /run/qovatc/applied/state)"
grep -qx 'eth0 applied' /run/qovatc/applied/state && grep -qx 'eth1 applied' /run/qovatc/applied/state ||
	fail "state: $(cat /run/qovatc/applied/state)"
for t in iptables ip6tables; do
	marks "$t" | grep -q -- '-o ppp0 ' && fail "$t: the marks of ppp0 were loaded"
	marks "$t" | grep -q -- '-o eth1 ' || fail "$t: no marks of eth1"
done
qovatc status >/tmp/status.out 2>&1
rc=$?
[ "$rc" -eq 6 ] || fail "status exited with $rc: $(cat /tmp/status.out)"
grep -q 'partly applied: ppp0 skipped (not present)' /tmp/status.out || fail "$(cat /tmp/status.out)"
# the library's own reload says it failed, not that all is well
[ "$(kt reload /etc/tc)" = -1 ] || fail "QOVAFwTcRuleReload did not return -1"

step "ppp0 comes up: apply ppp0"
# traffic through eth0 first: a tree made anew would start counting from 0
flow_in eth0:11:101 lan0 tcp - 0 192.168.10.50 5001 100000
eth0_sent() {
	tc -s class show dev eth0 classid 11:101 | awk '$1 == "Sent" { print $2 }'
}
eth0_before=$(eth0_sent)
veth ppp0 wan && addr - ppp0 203.0.113.45/24 && addr wan peer 203.0.113.1/24 ||
	fail "cannot make ppp0"
must /usr/qova/bin/qovatc_common apply ppp0
grep -qx 'ppp0 applied' /run/qovatc/applied/state || fail "state: $(cat /run/qovatc/applied/state)"
kt tree /etc/tc_cmd.sh || fail "the kernel's tree differs from /etc/tc_cmd.sh after apply ppp0"
mangle_matches iptables /etc/tc_rules.dump
mangle_matches ip6tables /etc/tc_6_rules.dump
[ "$(eth0_sent)" -ge "$eth0_before" ] || fail "apply ppp0 made eth0's tree anew"
h=$(sed -n 's/^tc qdisc add dev ppp0 root handle \([0-9]*\): .*/\1/p' /etc/tc_cmd.sh)
flow_in "ppp0:$h:101" wan tcp - 80 203.0.113.1 5000 100000
