# A bridge and its ports: the example's LAN ports made ports of lbr0, and
# eth0's rules moved onto lbr0 as qovatc check advises. The ports get no
# tree of their own; the moved rule (capped at 64 kB/s) shapes what the
# router sends to the LAN host behind eth0. Traffic bridged from one LAN
# host to another never leaves through lbr0's qdisc (a bridge device's
# egress sees only what the host itself sends into the bridge), so the
# same rule cannot shape it: measured against the capped routed flow.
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
*"eth0 is a port of the bridge lbr0"*"put these rules on the adapter lbr0"*) ;;
*) fail "qovatc check does not advise lbr0 for the rules of eth0" ;;
esac
must qovatc move eth0 lbr0
must qovatc set lbr0 1 --min 10 --max 64
reload_ok

step "the ports get no tree of their own"
ports_untreed() {
	! tc qdisc show dev eth0 | grep -q ' htb ' && ! tc qdisc show dev eth1 | grep -q ' htb '
}
# eth0's upload rule has mark 101 as lbr0's rule 1 does: while the port has a
# tree, what the router sends to .50 is counted in both, and what the bridge
# forwards to .50 (marked by lbr0's rules on its way) lands in eth0's class
# 101; so only lbr0's classes are looked at then
devs=
if ! ports_untreed; then
	known_fault "the ports eth0 and eth1 of the shaped bridge lbr0 get trees of their own" ports_untreed
	devs="--devs lbr0"
fi
grep -q '^tc qdisc add dev lbr0 root ' /etc/tc_cmd.sh || fail "lbr0 has no tree in the script"
out=$(qovatc check 2>&1)
echo "$out"
case $out in
*"eth0 is a port of the bridge lbr0"*) fail "qovatc check still warns about eth0's rules after the move" ;;
esac

h=$(sed -n 's/^tc qdisc add dev lbr0 root handle \([0-9]*\):.*/\1/p' /etc/tc_cmd.sh)
[ -n "$h" ] || fail "no handle of lbr0's root in the script"
step "routed: the router's flow to 192.168.10.50 runs in lbr0's rule 1 at 64 kB/s"
# shellcheck disable=SC2086
kt flow lan0 tcp - 0 192.168.10.50 5002 256000 --class "lbr0:$h:101" $devs --rate-file /tmp/routed ||
	fail "the flow from the router to 192.168.10.50 is not classified into lbr0 $h:101"
routed=$(cat /tmp/routed)
[ "$routed" -ge 51200 ] && [ "$routed" -le 76800 ] || fail "the routed flow ran at $routed B/s, not about 64000"

step "bridged: 192.168.10.60 (behind eth1) to 192.168.10.50 (behind eth0) passes lbr0's tree by"
before=$(class_bytes lbr0 "$h:101")
# shellcheck disable=SC2086
kt flow lan0 tcp 192.168.10.60 0 192.168.10.50 5003 1048576 --from lan1 --class none $devs --rate-file /tmp/bridged ||
	fail "the bridged flow did not arrive, or a leaf class counted it"
bridged=$(cat /tmp/bridged)
[ "$(class_bytes lbr0 "$h:101")" -eq "$before" ] || fail "lbr0 $h:101 counted bridged traffic"
[ "$bridged" -ge $((routed * 4)) ] ||
	fail "the bridged flow ran at $bridged B/s, not clearly faster than the capped $routed B/s"
note "bridge lbr0, rule 1 moved from eth0 and capped at 64 kB/s: routed flow $routed B/s in lbr0 $h:101; bridged flow between two LAN hosts $bridged B/s, in none of lbr0's classes"
