# SPDX-License-Identifier: LGPL-2.1-or-later
# The example's LAN ports made ports of the bridge lbr0, which holds the LAN
# address, with the LAN's rules left on the ports.
# Traffic for a LAN host leaves the IP layer through lbr0 (POSTROUTING sees
# "-o lbr0", with br_netfilter too) before the bridge hands it to a port's
# qdisc, so the ports' mark rules never see it. The system file says what
# the kernel has (master=lbr0 on both ports); then `qovatc check` must flag
# the rules on the ports, since they cannot shape.
bridge_up
for port in eth0 eth1; do
	sed -i "s/^\[$port\]\$/[$port]\n\tmaster=lbr0/" /etc/qova/network.conf
done
grep -c '^	master=lbr0$' /etc/qova/network.conf | grep -qx 2 || fail "cannot describe the bridge ports"
reload_ok
[ -f /etc/tc/eth0.conf ] && grep -q '^tc qdisc add dev eth0 root ' /etc/tc_cmd.sh ||
	fail "the example has no tree on the port eth0 any more; adapt this scenario"

step "what the kernel does with eth0's rules: traffic for 192.168.10.50 (eth0's rule 1)"
iptables -t mangle -Z
flows_in <<'FLOWS'
none lan0 tcp - 0 192.168.10.50 5001 200000 from the router to the LAN host behind eth0
FLOWS
kt flow lan0 tcp 203.0.113.1 0 192.168.10.50 5002 200000 --from wan --class none ||
	fail "forwarded from the uplink to the LAN host: classified after all"
n=$(mark_packets eth0)
note "bridge ports: flows to 192.168.10.50 (from the router, forwarded from ppp0) in no class; eth0's MARK rules met $n packets"
[ "$n" -eq 0 ] || fail "eth0's MARK rules met $n packets of traffic that left through lbr0"

flagged() {
	out=$(qovatc check 2>&1)
	rc=$?
	echo "$out"
	[ "$rc" -ne 0 ] || case $out in *"warning: "*) true ;; *) false ;; esac
}
step "qovatc check flags the rules on both ports and names the bridge"
flagged || fail "rules on the bridge ports eth0 and eth1 shape nothing, and qovatc check does not flag them"
for port in eth0 eth1; do
	case $out in
	*"warning: $port is a port of the bridge lbr0"*"put these rules on the adapter lbr0"*) ;;
	*) fail "qovatc check does not name lbr0 for the rules of $port" ;;
	esac
done
