# SPDX-License-Identifier: LGPL-2.1-or-later
# qovatc status on the kernel: IPv6 traffic counted by its rule's IPv6
# marks, traffic that no rule catches shown as the root's direct packets,
# the rate of --interval within a tolerance of a measured capped transfer,
# --watch without a terminal, and rows named as applied after an edit.
router_up
must qovatc set eth0 1 --min 32 --max 64
reload_ok
st() {
	qovatc status --json "$@" >/tmp/st.json
	echo "status exit $?"
}
# FIELD of the row (or device entry) of DEV and CLASS ("-" for the device) in /tmp/st.json
field() {
	python3 -c '
import json, sys
d = json.load(open("/tmp/st.json"))
dev, cls, key = sys.argv[1:]
rows = d["devices"] if cls == "-" else d["rules"]
for r in rows:
    if r["device"] == dev and (cls == "-" or r["class"] == cls):
        print("null" if r[key] is None else r[key])
' "$@"
}

step "the rows are named from the applied copy"
st
[ "$(python3 -c 'import json; print(json.load(open("/tmp/st.json"))["applied"]["rules_as_applied"])')" = True ] ||
	fail "status did not find the rule files as applied in /run/qovatc/applied/rules"
[ "$(field eth0 11:101 id)" = 1 ] && [ "$(field eth0 11:101 max_kBps)" = 64 ] ||
	fail "11:101 is not eth0 rule 1 with a maximum of 64 kB/s"

step "IPv6: a flow of eth1 rule 1 (TCP to port 22 from 2001:db8:10::/64)"
flow_in eth1:12:101 lan1 tcp 2001:db8:10::1 0 2001:db8:11::2 22 200000
st
v6=$(field eth1 12:101 marked_ipv6_packets) v4=$(field eth1 12:101 marked_ipv4_packets)
bytes=$(field eth1 12:101 bytes)
echo "12:101: IPv6 marks $v6 packets, IPv4 marks $v4, class $bytes bytes"
[ "$v6" -gt 0 ] && [ "$v4" -eq 0 ] || fail "the IPv6 flow is not counted by the rule's IPv6 marks"
[ "$bytes" -ge 200000 ] || fail "12:101 shows $bytes bytes, less than the flow"
kernel=$(kt classes eth1 | awk '$2 == "12:101" { print $3 }')
[ "$bytes" = "$kernel" ] || fail "status says $bytes bytes for 12:101, tc -s says $kernel"
qovatc status | grep -E '^eth1 +eth1 1 ' | grep -q 'no match' && fail "the IPv6 rule is flagged as matching nothing"
note "IPv6 flow of 200000 B: 12:101 $bytes B, IPv6 marks $v6 packets, IPv4 marks $v4"

step "traffic no rule catches: TCP from 10.0.1.1 to 10.0.1.2:5999 leaves eth1 direct"
st
d0=$(field eth1 - unclassified_packets) b0=$(field eth1 - unclassified_bytes)
kt flow lan1 tcp 10.0.1.1 0 10.0.1.2 5999 100000 || fail "the uncaught flow did not arrive"
st
d1=$(field eth1 - unclassified_packets) b1=$(field eth1 - unclassified_bytes)
echo "eth1 direct packets $d0 -> $d1, bytes $b0 -> $b1"
# veth hands over segments of up to 64 KiB: a few packets carry the flow
[ $((d1 - d0)) -ge 2 ] || fail "the root's direct packets grew by $((d1 - d0)), not by the flow's packets"
[ $((b1 - b0)) -ge 100000 ] || fail "the uncaught bytes grew by $((b1 - b0)), less than the flow"
qovatc status | grep -E '^eth1 +- +traffic no rule caught' || fail "no row for the traffic no rule caught"
note "uncaught flow of 100000 B on eth1: +$((d1 - d0)) direct packets, +$((b1 - b0)) B"

step "--interval 5 during a 64 kB/s transfer of 1.5 MiB (24 s: both windows below fall inside it on a slow host)"
kt flow lan0 tcp - 0 192.168.10.50 5001 1572864 --class eth0:11:101 --rate-file /tmp/capped &
flow=$!
# on a loaded host the sender takes seconds to start: the window opens once
# the class carries the flow, not at a fixed time after its launch
bytes_101() { kt classes eth0 | awk '$2 == "11:101" { print $3 }'; }
b0=$(bytes_101) n=0
while [ "$(bytes_101)" -lt $((b0 + 64000)) ]; do
	n=$((n + 1))
	[ "$n" -lt 100 ] || fail "the capped flow did not start in 11:101"
	sleep 0.2
done
st --interval 5
# the text form of the same, for people (the example in the README and the help);
# the rate is held to the cap above, this is its shape: over 3 s HTB's burst
# and veth's segment offload can carry a window past the ceiling (seen: 121%)
qovatc status --interval 3 >/tmp/example.txt || fail "status --interval 3 failed"
wait "$flow" || fail "the capped flow did not arrive in 11:101"
cat /tmp/example.txt
grep -E '^eth0 +eth0 1 .* (4[5-9]|[5-8][0-9])\.[0-9] +[0-9.]+% +\[#{7,10}\.{0,3}\] ' /tmp/example.txt ||
	fail "the text form does not show 11:101 near its ceiling with a full bar"
read -r payload _ </tmp/capped
rate=$(field eth0 11:101 rate_kBps) share=$(field eth0 11:101 ceil_share_pct)
echo "status: 11:101 at $rate kB/s, $share% of its ceiling; the sink measured $payload B/s of payload"
# the class carries the payload and about 4% of headers; the cap is 64 kB/s
awk -v r="$rate" -v p="$payload" 'BEGIN { exit !(r >= 64 * 0.88 && r <= 64 * 1.10 && r * 1000 >= p * 0.92 && r * 1000 <= p * 1.20) }' ||
	fail "status measured $rate kB/s on 11:101; the cap is 64 kB/s and the sink saw $payload B/s"
awk -v s="$share" 'BEGIN { exit !(s >= 88 && s <= 110) }' || fail "share of the ceiling $share%, not near 100%"
[ "$(field eth1 12:101 rate_kBps)" = 0 ] || fail "an idle class shows a rate"
note "64 kB/s cap: status --interval 5 said $rate kB/s ($share% of the ceiling), the sink measured $(awk "BEGIN{printf \"%.1f\", $payload/1000}") kB/s payload"

step "--watch without a terminal: one report per interval"
qovatc status --watch 1 --count 2 >/tmp/watch.txt || fail "status --watch 1 --count 2 failed"
[ "$(grep -c '^--- ' /tmp/watch.txt)" = 2 ] || { cat /tmp/watch.txt; fail "not two reports"; }
grep -q 'RATE kB/s' /tmp/watch.txt || fail "the watched reports carry no rate"
head -n 8 /tmp/watch.txt

step "an edit not yet applied: rows keep their applied names, and a warning"
must qovatc disable eth0 1
st
[ "$(field eth0 11:101 id)" = 1 ] && [ "$(field eth0 11:102 id)" = 2 ] ||
	fail "after disabling rule 1 without a reload, 11:101/11:102 are no longer rules 1/2"
qovatc status | grep -q '^warning: the rule files changed since the last apply (eth0.conf)' ||
	fail "no warning that eth0.conf changed since the apply"
