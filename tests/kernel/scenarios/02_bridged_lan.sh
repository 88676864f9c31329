# The example's LAN as the kernel sees it: eth0 and eth1 ports of the bridge
# lbr0. Its rules are lbr0's, and there they mark, classify and cap the
# traffic to a LAN host. The same rules on the port eth0 mark nothing the
# bridge forwards, and qovatc check says so beforehand.
bridge_up

mark_packets() {
	iptables -t mangle -L POSTROUTING -v -x -n | awk '$3 == "MARK" { n += $1 } END { print n + 0 }'
}

step "check: the example's LAN rules are on the bridge, nothing to warn about"
out=$(qovatc check) || fail "qovatc check exits $? on the bundled example: $out"
echo "$out"
case $out in
*"  warning: "*) fail "qovatc check warns on the bundled example" ;;
esac

step "a 64 kB/s rule on lbr0 caps a flow to the LAN host behind eth0"
must qovatc set lbr0 1 --max 64 --min 10
reload_ok
kt flow lan0 tcp - 0 192.168.10.50 5001 320000 --class lbr0:14:101 --rate-file /tmp/rate ||
	fail "the flow to 192.168.10.50 is not classified into lbr0 14:101"
rate=$(cat /tmp/rate)
note "64 kB/s rule on lbr0: $rate bytes/s"
[ "$rate" -ge 51200 ] && [ "$rate" -le 76800 ] || fail "the flow ran at $rate bytes/s, not about 64000"
[ "$(mark_packets)" -gt 0 ] || fail "no packet met a MARK rule of lbr0"

step "the same rules on the bridge port eth0: check warns, the kernel marks nothing"
must qovatc move lbr0 eth0
reload_ok
out=$(qovatc check)
echo "$out"
case $out in
*"eth0 is a port of the bridge lbr0"*"put these rules on the adapter lbr0"*) ;;
*) fail "qovatc check does not warn that eth0 is a port of lbr0" ;;
esac
must iptables -t mangle -Z POSTROUTING
kt flow lan0 tcp - 0 192.168.10.50 5002 100000 >/dev/null ||
	fail "the flow to 192.168.10.50 did not arrive"
n=$(mark_packets)
note "rules on the port eth0: $n packets marked"
[ "$n" -eq 0 ] || fail "$n packets met a MARK rule of eth0; the bridge's traffic was expected to pass it by"
