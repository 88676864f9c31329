# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy nft
# The marks live in a chain of our own: an administrator's rule in mangle
# POSTROUTING and the policy of a mangle chain survive reload and stop; stop
# removes our chain and its jump and nothing else.
router_up
for t in iptables ip6tables; do
	must $t -t mangle -A POSTROUTING -o eth9 -j MARK --set-mark 0x7
	must $t -t mangle -P FORWARD DROP
done

check_foreign() {
	for t in iptables ip6tables; do
		$t-save -t mangle | grep -qx -- '-A POSTROUTING -o eth9 -j MARK --set-xmark 0x7/0xffffffff' ||
			fail "$t: the administrator's rule is gone after $1"
		$t-save -t mangle | grep -q '^:FORWARD DROP' || fail "$t: the FORWARD policy changed after $1"
	done
}

step "two reloads"
reload_ok
reload_ok
check_foreign reload
for t in iptables ip6tables; do
	n=$($t-save -t mangle | grep -c -- '-j QOVATC$')
	[ "$n" -eq 1 ] || fail "$t: $n jumps to QOVATC, not one"
done
mangle_matches iptables /etc/tc_rules.dump
mangle_matches ip6tables /etc/tc_6_rules.dump
h=$(sed -n 's/^tc qdisc add dev ppp0 root handle \([0-9]*\): .*/\1/p' /etc/tc_cmd.sh)
flow_in "ppp0:$h:101" wan tcp - 80 203.0.113.1 5000 100000

step "stop"
must qovatc stop
check_foreign stop
for t in iptables ip6tables; do
	$t-save -t mangle | grep -q 'QOVATC' && fail "$t: our chain or its jump is still there"
done
for t in iptables ip6tables; do
	$t -t mangle -P FORWARD ACCEPT
done
