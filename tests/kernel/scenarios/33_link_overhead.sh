# overhead and linklayer atm change what the kernel counts: the root's size
# table charges each packet what an ATM link carries (its bytes plus the
# overhead, in cells of 53 bytes for 48), so a flow of small packets gets
# fewer payload bytes through the same link rate. pppoe's rules are turned
# off (their guarantees would not fit a link this slow); the flow lands in
# the default class.
router_up
must qovatc disable pppoe 1
must qovatc disable pppoe 2
RATE=50 SIZE=64 SECS=4
# a UDP datagram of SIZE bytes on the veth: UDP, IPv4 and Ethernet headers
WIRE=$((SIZE + 8 + 20 + 14))
# payload a link of RATE kB/s carries when each packet counts as BYTES
expect() {
	awk -v r="$RATE" -v s="$SIZE" -v b="$1" 'BEGIN { printf "%.0f", r * 1000 * s / b }'
}
# sends twice what the link carries without overhead
flood() {
	kt load --seconds "$SECS" --warmup 1 --vars /tmp/load.v \
		--udp - - 0 wan 203.0.113.1 5999 "$((RATE * 1000 * 2 * SIZE / WIRE))" "$SIZE" ||
		fail "the flood of small datagrams failed"
}
within() { # NAME GOT WANT: GOT is 85..105 % of WANT
	echo "$1: $2 B/s of payload, expected about $3"
	[ "$2" -ge $(($3 * 85 / 100)) ] && [ "$2" -le $(($3 * 105 / 100)) ] ||
		fail "$1: $2 B/s of payload, not 85..105 % of $3"
}

step "link rate $RATE kB/s, no overhead"
must qovatc link pppoe --rate "$RATE" --leaf fq_codel --overhead 0 --linklayer ethernet
reload_ok
flood
plain=$(fig rate1)
within "no overhead" "$plain" "$(expect "$WIRE")"

step "the same with overhead 34, linklayer atm"
must qovatc link pppoe --rate "$RATE" --overhead 34 --linklayer atm
reload_ok
tc -d qdisc show dev ppp0 root | grep -E 'linklayer atm.*overhead 34|overhead 34.*linklayer atm' ||
	fail "the root of ppp0 has no size table for atm with overhead 34: $(tc -d qdisc show dev ppp0 root)"
flood
atm=$(fig rate1)
cells=$(((WIRE + 34 + 47) / 48 * 53))
within "overhead 34, atm" "$atm" "$(expect "$cells")"
[ "$atm" -lt $((plain * 80 / 100)) ] ||
	fail "with atm and overhead 34 the flow got $atm B/s, not clearly less than $plain without"
note "$SIZE-byte datagrams through a $RATE kB/s link: $(awk -v b="$plain" 'BEGIN { printf "%.1f", b / 1000 }') kB/s of payload without overhead, $(awk -v b="$atm" 'BEGIN { printf "%.1f", b / 1000 }') kB/s with overhead 34 and linklayer atm ($WIRE bytes counted as $cells)"
