# SPDX-License-Identifier: LGPL-2.1-or-later
# The example's LAN ports made ports of a bridge, as the system then
# describes them (master=lbr0): the rules of eth0 mark nothing, since the
# traffic leaves through lbr0, and qovatc check says so and names the bridge;
# moved to the adapter lbr0 they mark, classify and cap.
bridge_up
cat >/etc/qova/network.conf <<'CONF'
[eth0]
	up=yes
	master=lbr0
	enum=no
[eth1]
	up=yes
	master=lbr0
	enum=no
[ppp0]
	up=yes
	address=203.0.113.45
	netmask=255.255.255.255
	pppoe=yes
[lbr0]
	up=yes
	address=192.168.10.1
	netmask=255.255.255.0
CONF

step "rules on the bridge port eth0: check warns and names the bridge"
out=$(qovatc check)
echo "$out"
case $out in
*"eth0 is a port of the bridge lbr0"*"put these rules on the adapter lbr0"*) ;;
*) fail "qovatc check does not warn that eth0 is a port of lbr0" ;;
esac
reload_ok
must iptables -t mangle -Z
kt flow lan0 tcp - 0 192.168.10.50 5001 100000 >/dev/null ||
	fail "the flow to 192.168.10.50 did not arrive"
n=$(mark_packets eth0)
note "rules on the port eth0: $n packets marked"
[ "$n" -eq 0 ] || fail "$n packets met a MARK rule of eth0, whose traffic leaves through lbr0"

step "the same rules on lbr0: a 64 kB/s rule caps a flow to the host behind eth0"
# eth1 keeps its rules: a port of a shaped bridge gets no tree, so the
# reloads are partly applied and say why
qovatc move eth0 lbr0 >/tmp/move.out 2>&1
rc=$?
cat /tmp/move.out
[ "$rc" -eq 6 ] || fail "qovatc move exited with $rc, not 6 (eth1's rules left out)"
grep -q "skipped: eth1 (without the 2 rules of eth1.conf: it is a port of the bridge lbr0" /tmp/move.out ||
	fail "the move does not name eth1 as a port of the shaped bridge"
must qovatc set lbr0 1 --min 10 --max 64
qovatc reload
rc=$?
[ "$rc" -eq 6 ] || fail "qovatc reload exited with $rc, not 6 (eth1's rules left out)"
[ ! -e /var/lib/qovatc/failed ] || fail "the control script rejected the configuration"
tc qdisc show dev eth1 | grep -q ' htb ' && fail "the port eth1 got a tree"
out=$(qovatc check)
case $out in
*"warning: eth0 is a port of the bridge"*) fail "qovatc check still warns about eth0: $out" ;;
esac
# eth0, eth1, ppp0, lbr0: the fourth entry, handle 14
kt flow lan0 tcp - 0 192.168.10.50 5002 320000 --class lbr0:14:101 --rate-file /tmp/rate ||
	fail "the flow to 192.168.10.50 is not classified into lbr0 14:101"
rate=$(cut -d" " -f1 /tmp/rate) # the payload rate
note "64 kB/s rule on lbr0: $rate bytes/s"
[ "$rate" -ge 51200 ] && [ "$rate" -le 76800 ] || fail "the flow ran at $rate bytes/s, not about 64000"
[ "$(mark_packets lbr0)" -gt 0 ] || fail "no packet met a MARK rule of lbr0"
