# The tree of a device with a link rate, in one reload: the example's pppoe
# link with its fq_codel leaves, eth0 with cake and eth1 with sfq. The kernel
# holds what the script builds, a leaf of each kind carries a flow, traffic
# that no rule names is shaped in the default class R:500 instead of HTB's
# direct queue, and qovatc status shows that class and agrees with tc -s.
router_up
must qovatc link eth0 --rate 5000 --leaf cake
must qovatc link eth1 --rate 2000 --leaf sfq
reload_ok
must kt tree /etc/tc_cmd.sh
# leaf kinds of DEV, each once
kinds() {
	tc -j qdisc show dev "$1" | python3 -c '
import json, sys
print(" ".join(sorted({q["kind"] for q in json.load(sys.stdin) if not q.get("root")})))'
}
for want in "ppp0 fq_codel 14:500" "eth0 cake 11:500" "eth1 sfq 12:500"; do
	set -- $want
	[ "$(kinds "$1")" = "$2" ] || fail "the leaves of $1 are '$(kinds "$1")', not $2"
	grep -q "^tc class add dev $1 parent [0-9]*:1 classid $3 htb " /etc/tc_cmd.sh ||
		fail "$1 has no default class $3 in the script"
done
# the HTB root's direct packets of DEV
direct() {
	tc -s qdisc show dev "$1" root | sed -n 's/.*direct_packets_stat \([0-9]*\).*/\1/p'
}
d0=$(direct ppp0)$(direct eth1)
[ "$d0" = 00 ] || fail "direct packets on ppp0 and eth1 before any flow: $d0"
flows_in <<'FLOWS'
ppp0:14:500 wan tcp - 0 203.0.113.1 5999 300000 no pppoe rule names it: the default class, fq_codel
ppp0:14:101 wan tcp - 80 203.0.113.1 5998 200000 source port 80: pppoe rule 1, fq_codel
eth0:11:104 lan0 tcp - 0 192.168.10.30 5999 200000 the upload rule (from 192.168.10.1), cake
eth1:12:500 lan1 tcp 10.0.1.1 0 10.0.1.2 5999 200000 no eth1 rule names it: the default class, sfq
FLOWS
d1=$(direct ppp0)$(direct eth1)
[ "$d1" = 00 ] || fail "packets left ppp0 or eth1 through HTB's direct queue: $d1"
note "fq_codel (ppp0), cake (eth0) and sfq (eth1) leaves in one reload; unmatched flows in 14:500 ($(class_bytes ppp0 14:500) B) and 12:500 ($(class_bytes eth1 12:500) B), no direct packets"

step "qovatc status: the default class as a row of its own, as tc -s counts it"
must kt status
qovatc status | grep -E '^ppp0 +- +default class 14:500' || fail "qovatc status has no row for ppp0's default class 14:500"
