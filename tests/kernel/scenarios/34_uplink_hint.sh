# SPDX-License-Identifier: LGPL-2.1-or-later
# check's hint about an uplink without a link rate: for pppoe, and in router
# topology for the device that holds the kernel's default route, since the
# platform names no WAN device. A link rate on the uplink ends the hint.
router_up
must qovatc link pppoe --clear
out=$(qovatc check 2>&1)
echo "$out" | grep -q "hint: pppoe is the uplink (ppp0) and has no link rate" ||
	fail "check gives no hint for pppoe without a link rate: $out"
must ip route replace default via 10.0.1.2 dev eth1
out=$(qovatc check 2>&1)
echo "$out" | grep -q "hint: eth1 is the uplink (eth1 holds the default route) and has no link rate" ||
	fail "check gives no hint for the default route's device eth1: $out"
echo "$out" | grep -q "hint: eth0" && fail "check calls eth0 an uplink: $out"
must qovatc link eth1 --rate 2000
out=$(qovatc check 2>&1)
echo "$out" | grep -q "hint: eth1" && fail "the hint stays with a link rate on eth1: $out"
must ip route del default
note "hints: pppoe without a link rate, eth1 while it holds the default route, none once eth1 has a link rate"
