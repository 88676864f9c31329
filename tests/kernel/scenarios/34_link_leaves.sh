# Each leaf kind is accepted by the kernel: the example's pppoe link with
# sfq, fq_codel and cake leaves in turn, the kernel holding what the script
# builds, and a flow of the default class through each.
router_up
for leaf in sfq fq_codel cake; do
	step "leaf $leaf"
	must qovatc link pppoe --rate 950 --leaf "$leaf"
	reload_ok
	must kt tree /etc/tc_cmd.sh
	kinds=$(tc -j qdisc show dev ppp0 | python3 -c '
import json, sys
print(" ".join(sorted({q["kind"] for q in json.load(sys.stdin) if not q.get("root")})))')
	[ "$kinds" = "$leaf" ] || fail "the leaves of ppp0 are '$kinds', not $leaf"
	n=$(tc -j qdisc show dev ppp0 | python3 -c '
import json, sys
print(sum(1 for q in json.load(sys.stdin) if not q.get("root")))')
	# pppoe rules 1 and 2 and the default class
	[ "$n" -eq 3 ] || fail "ppp0 has $n leaves with $leaf, not 3"
	flow_in ppp0:14:500 wan tcp - 0 203.0.113.1 5999 200000
done
note "sfq, fq_codel and cake leaves accepted on ppp0 with the default class"
