# SPDX-License-Identifier: LGPL-2.1-or-later
# A PPPoE reconnect makes the device anew, without its qdisc: "apply ppp0"
# puts its tree back from the applied configuration; its marks, which match
# the name, are still loaded and stay as they are.
router_up
reload_ok
h=$(sed -n 's/^tc qdisc add dev ppp0 root handle \([0-9]*\): .*/\1/p' /etc/tc_cmd.sh)
[ -n "$h" ] || fail "the example builds nothing on ppp0"

step "ppp0 made anew"
ip link del ppp0
ip netns del wan
veth ppp0 wan && addr - ppp0 203.0.113.45/24 && addr wan peer 203.0.113.1/24 ||
	fail "cannot make ppp0 again"
tc qdisc show dev ppp0 root | grep -q '^qdisc htb ' && fail "a new ppp0 already has an HTB root"
marks_before=$(marks iptables)

step "apply ppp0"
must /usr/qova/bin/qovatc_common apply ppp0
kt tree /etc/tc_cmd.sh || fail "the kernel's tree differs from /etc/tc_cmd.sh"
[ "$marks_before" = "$(marks iptables)" ] || fail "the marks changed"
flow_in "ppp0:$h:101" wan tcp - 80 203.0.113.1 5000 100000

step "apply of a device without rules, and of one that is gone"
must /usr/qova/bin/qovatc_common apply lo
ip link del ppp0
/usr/qova/bin/qovatc_common apply ppp0
rc=$?
[ "$rc" -eq 5 ] || fail "apply of a missing ppp0 exited with $rc, not 5"
