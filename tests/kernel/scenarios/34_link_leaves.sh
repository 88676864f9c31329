# Each leaf kind is accepted by the kernel: in one reload, the example's
# pppoe link with its fq_codel leaves, eth0 with cake and eth1 with sfq,
# each with a link rate (so each has a default class); the kernel holds
# what the script builds, and a flow passes through a leaf of each kind.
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
flows_in <<'FLOWS'
ppp0:14:500 wan tcp - 0 203.0.113.1 5999 200000 through fq_codel: no pppoe rule names it
eth0:11:104 lan0 tcp - 0 192.168.10.30 5999 200000 through cake: the upload rule (from 192.168.10.1)
eth1:12:500 lan1 tcp 10.0.1.1 0 10.0.1.2 5999 200000 through sfq: no eth1 rule names it
FLOWS
note "fq_codel (ppp0), cake (eth0) and sfq (eth1) leaves accepted in one reload, a flow through each"
