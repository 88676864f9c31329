# A bridge and its ports: the example's LAN ports made ports of lbr0, and
# eth0's rules moved onto lbr0 as qovatc check advises. The ports get no
# tree of their own (eth1's rules, left on its port, are named as left out:
# the reload is partly applied); the moved rule (capped at 64 kB/s) shapes
# what the router sends to the LAN host behind eth0. Traffic bridged from
# one LAN host to another never leaves through lbr0's qdisc (a bridge
# device's egress sees only what the host itself sends into the bridge), so
# the same rule cannot shape it: measured against the capped routed flow.
bridge_up
for port in eth0 eth1; do
	sed -i "s/^\[$port\]\$/[$port]\n\tmaster=lbr0/" /etc/qova/network.conf
done
cat >>/etc/qova/network.conf <<'CONF'
[lbr0]
	up=yes
	address=192.168.10.1
	netmask=255.255.255.0
CONF

step "qovatc check advises lbr0 for the rules of the port eth0"
out=$(qovatc check 2>&1)
echo "$out"
case $out in
*"eth0 is a port of the bridge lbr0"*"put these rules on the adapter lbr0 (the ports of a bridge with rules of its own then get no tree of their own)"*) ;;
*) fail "qovatc check does not advise lbr0 for the rules of eth0, saying what becomes of the ports" ;;
esac
# the move reloads, partly: eth1's rules are left on a port of the now shaped bridge
qovatc move eth0 lbr0
[ -f /etc/tc/lbr0.conf ] && [ ! -e /etc/tc/eth0.conf ] || fail "qovatc move did not move eth0's rules to lbr0"
must qovatc set lbr0 1 --min 10 --max 64

step "reload: the ports get no tree of their own; eth1's rules are named as left out"
echo "+ qovatc reload"
qovatc reload
rc=$?
[ "$rc" -eq 6 ] || fail "qovatc reload exited with $rc, not 6 (eth1's rules are left out)"
cat /run/qovatc/applied/state
grep -q '^eth1 skipped without the 2 rules of eth1.conf: it is a port of the bridge lbr0, which has rules of its own' \
	/run/qovatc/applied/state || fail "the state file does not say why eth1 gets no tree"
grep -qx 'lbr0 applied' /run/qovatc/applied/state || fail "lbr0 is not applied"
grep -q '^eth0 ' /run/qovatc/applied/state && fail "the state names eth0, which has no rules of its own"
for port in eth0 eth1; do
	tc qdisc show dev "$port" | grep -q ' htb ' && fail "the port $port of the shaped bridge lbr0 has a tree"
	grep -q "^tc qdisc add dev $port " /etc/tc_cmd.sh && fail "the script builds a tree on the port $port"
	marks iptables | grep -q -- "-o $port " && fail "mark rules for the port $port were loaded"
done
grep -q '^tc qdisc add dev lbr0 root ' /etc/tc_cmd.sh || fail "lbr0 has no tree in the script"
qovatc status >/tmp/status.out 2>&1
rc=$?
[ "$rc" -eq 6 ] || fail "status exited with $rc, not 6: $(cat /tmp/status.out)"
grep -q 'partly applied: eth1 skipped (without the 2 rules of eth1.conf: it is a port of the bridge lbr0' /tmp/status.out ||
	fail "status does not name the port eth1: $(cat /tmp/status.out)"
out=$(qovatc check 2>&1)
rc=$?
echo "$out"
[ "$rc" -eq 5 ] || fail "check exited with $rc, not 5, on the rules left on the port eth1"
case $out in
*"warning: eth0 is a port of the bridge lbr0"*) fail "qovatc check still warns about eth0's rules after the move" ;;
esac
case $out in
*"eth1:"*"not compiled: it is a port of the bridge lbr0, which has rules of its own"*) ;;
*) fail "qovatc check does not say why eth1's rules are not compiled" ;;
esac

h=$(sed -n 's/^tc qdisc add dev lbr0 root handle \([0-9]*\):.*/\1/p' /etc/tc_cmd.sh)
[ -n "$h" ] || fail "no handle of lbr0's root in the script"
step "routed: the router's flow to 192.168.10.50 runs in lbr0's rule 1 at 64 kB/s"
kt flow lan0 tcp - 0 192.168.10.50 5002 256000 --class "lbr0:$h:101" --rate-file /tmp/routed ||
	fail "the flow from the router to 192.168.10.50 is not classified into lbr0 $h:101"
routed=$(cat /tmp/routed)
[ "$routed" -ge 51200 ] && [ "$routed" -le 76800 ] || fail "the routed flow ran at $routed B/s, not about 64000"

step "bridged: 192.168.10.60 (behind eth1) to 192.168.10.50 (behind eth0) passes lbr0's tree by"
before=$(class_bytes lbr0 "$h:101")
kt flow lan0 tcp 192.168.10.60 0 192.168.10.50 5003 1048576 --from lan1 --class none --rate-file /tmp/bridged ||
	fail "the bridged flow did not arrive, or a leaf class counted it"
bridged=$(cat /tmp/bridged)
[ "$(class_bytes lbr0 "$h:101")" -eq "$before" ] || fail "lbr0 $h:101 counted bridged traffic"
[ "$bridged" -ge $((routed * 4)) ] ||
	fail "the bridged flow ran at $bridged B/s, not clearly faster than the capped $routed B/s"
note "bridge lbr0, rule 1 moved from eth0 and capped at 64 kB/s, the ports without trees: routed flow $routed B/s in lbr0 $h:101; bridged flow between two LAN hosts $bridged B/s, in no class"
