# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy nft
# stop takes everything off: each device back to the qdisc it had before,
# no mark rule in either family, no output, QOVAFwTcIsRun 0. restart brings
# the same tree and marks back, and traffic is classified again.
system routed
router_up
qdiscs >/tmp/qdiscs.default
reload_ok
kernel_state >/tmp/state.applied
grep -q '^class htb 12:101 ' /tmp/state.applied || fail "nothing applied to stop"

step "qovatc stop"
must qovatc stop
qdiscs >/tmp/qdiscs.now
if ! cmp -s /tmp/qdiscs.default /tmp/qdiscs.now; then
	diff /tmp/qdiscs.default /tmp/qdiscs.now
	fail "stop left qdiscs that were not there before"
fi
for t in iptables ip6tables; do
	[ -z "$(marks "$t")" ] || fail "stop left mark rules in $t: $(marks "$t")"
done
for f in /etc/tc_rules.dump /etc/tc_6_rules.dump /etc/tc_cmd.sh /etc/tc_cmd.sh.reset; do
	[ ! -e "$f" ] || fail "stop left $f"
done
[ "$(kt isrun)" = 0 ] || fail "QOVAFwTcIsRun is not 0 after stop"
flow_in none lan1 tcp 2001:db8:10::1 0 2001:db8:11::2 22 200000

step "qovatc restart"
must qovatc restart
kernel_state >/tmp/state.now
if ! cmp -s /tmp/state.applied /tmp/state.now; then
	diff /tmp/state.applied /tmp/state.now
	fail "restart did not bring back the tree and marks that reload had applied"
fi
[ "$(kt isrun)" = 1 ] || fail "QOVAFwTcIsRun is not 1 after restart"
flow_in eth1:12:101 lan1 tcp 2001:db8:10::1 0 2001:db8:11::2 22 200000
flow_in eth0:11:101 lan0 udp - 0 192.168.10.50 5002 100000

step "stop twice is harmless"
must qovatc stop
must qovatc stop
qdiscs >/tmp/qdiscs.now
cmp -s /tmp/qdiscs.default /tmp/qdiscs.now || fail "a second stop left qdiscs behind"
