# SPDX-License-Identifier: LGPL-2.1-or-later
# Ceiling: a rule capped at 64 kB/s carries 256 KiB at 64 kB/s; a flow of a
# rule without a maximum is many times faster. The cap is set through the
# tool, as a user would, and applied by reload.
#
# HTB charges a GSO lump of segments in full but may send it on a small
# credit; on a short transfer TCP's lumps carry it past the ceiling (about
# 11% for 256 KiB on veth, under 1% for 1 MiB). So the cap is measured with
# one segment per packet on eth0, and once more as the device comes.
system routed
router_up
must qovatc set eth0 1 --min 32 --max 64
grep -q '^	maxrate=64$' /etc/tc/eth0.conf || fail "qovatc set did not write maxrate=64"
reload_ok
grep -q 'classid 11:101 htb rate 32kbps ceil 64kbps ' /etc/tc_cmd.sh ||
	fail "the script does not cap 11:101 at 64kbps"

CAP=64000 # bytes/s, the class's ceiling

# capped NAME LOW% HIGH%: 256 KiB through 11:101; the class's rate (its
# bytes, headers included, over the transfer) lies within LOW..HIGH % of
# the cap. Leaves the payload rate in $payload.
capped() {
	low=$((CAP * $2 / 100)) high=$((CAP * $3 / 100))
	kt flow lan0 tcp - 0 192.168.10.50 5001 262144 --class eth0:11:101 --stats-file /tmp/capped ||
		fail "the capped flow did not arrive in 11:101"
	read -r payload wire secs _ </tmp/capped
	echo "$1: payload ${payload} B/s, class ${wire} B/s over ${secs}s; allowed ${low}..${high} B/s"
	[ "$wire" -ge "$low" ] && [ "$wire" -le "$high" ] ||
		fail "$1: 11:101 carried ${wire} B/s, not 64 kB/s within $2..$3 %"
	# TCP/IP and Ethernet headers take about 4.5% of the class's bytes
	[ "$payload" -le "$high" ] && [ "$payload" -ge $((low * 90 / 100)) ] ||
		fail "$1: the sink received ${payload} B/s, not near 64 kB/s"
	note "64 kB/s cap, $1: 256 KiB in ${secs}s, class $(kb "$wire") kB/s, payload $(kb "$payload") kB/s"
}
kb() {
	awk -v b="$1" 'BEGIN { printf "%.1f", b / 1000 }'
}

segs=$(ip -d link show dev eth0 | sed -n 's/.* gso_max_segs \([0-9]*\).*/\1/p')
[ -n "$segs" ] || fail "cannot read gso_max_segs of eth0"
step "256 KiB through the 64 kB/s rule, one segment per packet"
must ip link set dev eth0 gso_max_segs 1
capped "one segment per packet" 95 105
slow=$payload
step "256 KiB through the 64 kB/s rule, segmentation offload as veth has it"
must ip link set dev eth0 gso_max_segs "$segs"
capped "with GSO" 95 115

step "4 MiB through a rule without a maximum (service port 445 to the NAS range)"
kt flow lan0 tcp - 445 192.168.10.120 5003 4194304 --class eth0:11:103 --stats-file /tmp/free ||
	fail "the uncapped flow did not arrive in 11:103"
read -r free _ _ </tmp/free
[ "$free" -ge $((slow * 10)) ] ||
	fail "the uncapped flow ran at ${free} B/s, not clearly faster than the capped ${slow} B/s"
note "uncapped: 4 MiB at $(kb "$free") kB/s"
