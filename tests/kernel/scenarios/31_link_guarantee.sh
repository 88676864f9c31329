# A rule's guarantee holds against bulk traffic once the router knows its
# link: pppoe rule 2 (UDP to port 1194, minrate=100) sends 120 kB/s while a
# bulk TCP upload saturates the modem. Without a link rate the modem's queue
# decides what gets through; with the example's 950 kB/s HTB does.
modem_up
SECS=5
load="--bulk lan0 192.168.10.30 0 wan 203.0.113.1 5001 --udp lan0 192.168.10.20 0 wan 203.0.113.1 1194 120000 1000"
kb() {
	awk -v b="$1" 'BEGIN { printf "%.1f", b / 1000 }'
}

step "without a link rate"
must qovatc link pppoe --clear
reload_ok
# shellcheck disable=SC2086
under_load "$SECS" $load
without=$(fig rate2)
note "minrate=100 UDP flow sending 120 kB/s beside a bulk upload, no link rate: $(kb "$without") kB/s through (bulk $(kb "$(fig rate1)") kB/s)"

step "with the example's link rate (950 kB/s)"
system example
reload_ok
before=$(class_bytes ppp0 14:102)
# shellcheck disable=SC2086
under_load "$SECS" $load
udp=$(fig rate2) bulk=$(fig rate1)
note "the same with the link rate: $(kb "$udp") kB/s through (bulk $(kb "$bulk") kB/s), ping $(fig ping_median_ms) ms"
[ $(($(class_bytes ppp0 14:102) - before)) -ge $((udp * SECS)) ] ||
	fail "the UDP flow did not go through pppoe rule 2's class 14:102"
[ "$udp" -ge 105000 ] ||
	fail "the flow of a rule with minrate=100 got $udp B/s through, less than 105 kB/s"
[ "$bulk" -ge 500000 ] || fail "the bulk upload ran at $bulk B/s: the link was not saturated"
