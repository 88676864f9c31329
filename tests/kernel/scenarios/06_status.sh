# SPDX-License-Identifier: LGPL-2.1-or-later
# qovatc status agrees with the kernel: each rule's bytes and packets are
# those of tc -s for its class, and its marked packets and bytes per family
# those of its MARK rules in that family's mangle table.
system routed
router_up
reload_ok
# one flow per family through classes of every device
flows_in <<'FLOWS'
eth0:11:101 lan0 tcp - 0 192.168.10.50 5001 200000 eth0 rule 1
eth0:11:104 lan0 udp - 0 192.168.10.30 5006 100000 eth0 upload rule
eth1:12:101 lan1 tcp 2001:db8:10::1 0 2001:db8:11::2 22 200000 eth1 rule 1, IPv6
ppp0:14:101 wan tcp - 443 203.0.113.1 5010 200000 pppoe rule 1, IPv4
ppp0:14:101 wan tcp 2001:db8:99::45 80 2001:db8:99::1 5012 200000 pppoe rule 1, IPv6
ppp0:14:102 wan udp - 0 203.0.113.1 51820 100000 pppoe rule 2
FLOWS
step "qovatc status against tc -s and both mangle tables"
qovatc status
kt status || fail "qovatc status disagrees with the kernel"
