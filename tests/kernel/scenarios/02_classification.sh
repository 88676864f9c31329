# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy nft
# Classification: one flow per kind of rule of the example (its rule files
# on routed LAN ports, systems/routed), from the router
# out of each device; its bytes land in its rule's class and in no other.
# Flows next to a rule's edge (other protocol, port or address just outside)
# go to the class that catches the rest, or to none.
system routed
router_up
reload_ok

# class      ns   proto src              sport dst             dport  bytes  what
flows_in <<'FLOWS'
eth0:11:101  lan0 tcp  -                0     192.168.10.50   5001   200000 all ports of one address, TCP
eth0:11:101  lan0 udp  -                0     192.168.10.50   5002   100000 all ports of one address, UDP
eth0:11:102  lan0 tcp  -                0     192.168.10.20   443    200000 destination port list
eth0:11:102  lan0 tcp  -                0     192.168.10.20   8080   200000 destination port range, its last port
eth0:11:104  lan0 tcp  -                0     192.168.10.20   8081   200000 one past the range: upload rule
eth0:11:104  lan0 udp  -                0     192.168.10.20   443    100000 UDP to a TCP-only port list: upload rule
eth0:11:103  lan0 tcp  -                445   192.168.10.120  5003   200000 service source port (cifs), address range
eth0:11:103  lan0 udp  -                2049  192.168.10.120  5004   100000 service source port (nfs) over UDP
eth0:11:104  lan0 tcp  -                445   192.168.10.151  5005   200000 service port outside the address range: upload rule
eth0:11:104  lan0 tcp  -                0     192.168.10.30   5006   200000 upload rule of eth0 (LAN source)
eth1:12:101  lan1 tcp  2001:db8:10::1   0     2001:db8:11::2  22     200000 IPv6 source network, TCP port 22
none         lan1 tcp  2001:db8:11::1   0     2001:db8:11::2  22     200000 IPv6 source outside the network: no rule
eth1:12:102  lan1 udp  192.168.10.1     5060  10.0.1.2        5007   100000 service source port (sip), UDP, LAN source network
eth1:12:103  lan1 tcp  192.168.10.1     0     10.0.1.2        5008   200000 upload rule of eth1
none         lan1 tcp  10.0.1.1         0     10.0.1.2        5009   200000 source outside the LAN: no rule
ppp0:14:101  wan  tcp  -                443   203.0.113.1     5010   200000 PPPoE: service source port (https)
ppp0:14:101  wan  udp  -                53    203.0.113.1     5011   100000 PPPoE: service source port (dns), UDP
ppp0:14:101  wan  tcp  2001:db8:99::45  80    2001:db8:99::1  5012   200000 PPPoE: service source port over IPv6
ppp0:14:102  wan  udp  -                0     203.0.113.1     51820  100000 PPPoE: UDP destination port list
none         wan  tcp  -                0     203.0.113.1     1194   200000 PPPoE: TCP to a UDP-only port: no rule
FLOWS
