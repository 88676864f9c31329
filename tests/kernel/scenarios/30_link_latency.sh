# A link rate keeps the uplink responsive: behind a modem of 8 Mbit/s with a
# second of buffer, one bulk upload from the LAN fills the modem's queue and
# every round trip waits in it, unless the router sends a little less than
# the modem can (the example's pppoe link rate, 950 kB/s, is 95 % of the
# modem's 1000 kB/s). Measured in one boot: idle, cake at the same rate on
# ppp0 (the reference), the example's link with the upload in the default
# class and in pppoe rule 1 (source port 80, whose maximum of 8000 kB/s is
# above the link), and the example without its link rate.
modem_up
grep -q '^	link_rate=950$' /etc/tc/pppoe.conf ||
	fail "the example's pppoe link rate is not 950 kB/s; adapt this scenario"
SECS=5
upload() { # SPORT: one bulk TCP upload from the LAN host 192.168.10.30
	echo "--bulk lan0 192.168.10.30 $1 wan 203.0.113.1 5001"
}
# figure NAME: the last load's figures, printed and noted; sets rtt and rate
figure() {
	rtt=$(fig ping_median_ms) rate=$(fig rate1)
	echo "$1: ping median $rtt ms (90% $(fig ping_p90_ms) ms, max $(fig ping_max_ms) ms, $(fig ping_lost) of $(fig ping_sent) lost), upload $(kb "$rate") kB/s"
	note "$1: ping median $rtt ms, 90% $(fig ping_p90_ms) ms; upload $(kb "$rate") kB/s"
}
kb() {
	awk -v b="$1" 'BEGIN { printf "%.0f", b / 1000 }'
}

step "idle"
under_load 4 --warmup 0
idle=$(fig ping_median_ms)
note "idle: ping median $idle ms, 90% $(fig ping_p90_ms) ms"

step "reference: cake bandwidth 7600kbit on ppp0"
must tc qdisc replace dev ppp0 root cake bandwidth 7600kbit
# shellcheck disable=SC2046
under_load "$SECS" $(upload 0)
figure "cake bandwidth 7600kbit"
cake=$rtt
must tc qdisc del dev ppp0 root

# loaded NAME SPORT CLASS: the upload from SPORT under the applied example
# lands in CLASS of ppp0 and the round trip stays near idle and near cake's.
loaded() {
	before=$(class_bytes ppp0 "$3")
	# shellcheck disable=SC2046
	under_load "$SECS" $(upload "$2")
	figure "$1"
	grew=$(($(class_bytes ppp0 "$3") - before))
	[ "$grew" -ge $((rate * SECS)) ] ||
		fail "$1: ppp0 $3 grew by $grew bytes, less than the upload's $((rate * SECS))"
	at_most "$rtt" "$(awk -v i="$idle" 'BEGIN { print i + 10 }')" ||
		fail "$1: the round trip under load ($rtt ms) is more than 10 ms above idle ($idle ms)"
	at_most "$rtt" "$(awk -v c="$cake" 'BEGIN { print 3 * c }')" ||
		fail "$1: the round trip under load ($rtt ms) is more than 3 times cake's ($cake ms)"
	# the link is used, not starved: most of the link rate reaches the far side
	[ "$rate" -ge 700000 ] || fail "$1: the upload ran at $rate B/s, far below the link's 950 kB/s"
}

step "the example applied: link rate 950 kB/s, fq_codel leaves"
reload_ok
grep -q '^tc class add dev ppp0 parent 14:1 classid 14:500 htb rate [0-9]*kbps ceil 950kbps ' /etc/tc_cmd.sh ||
	fail "the script has no default class 14:500 with ceil 950kbps on ppp0"
loaded "link rate, upload in the default class" 0 14:500
loaded "link rate, upload in pppoe rule 1 (source port 80, max 8000)" 80 14:101

step "the example without its link rate"
must qovatc link pppoe --clear
reload_ok
# shellcheck disable=SC2046
under_load "$SECS" $(upload 0)
figure "no link rate"
# the modem's queue, not the router's, holds the backlog
at_most "$(awk -v c="$cake" 'BEGIN { print 3 * c }')" "$rtt" ||
	fail "without a link rate the round trip ($rtt ms) is no worse than 3 times cake's ($cake ms): the modem does not queue; this scenario proves nothing"
