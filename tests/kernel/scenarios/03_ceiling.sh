# Ceiling: a rule capped at 64 kB/s carries 256 KiB at 64 kB/s; a flow of a
# rule without a maximum is many times faster. The cap is set through the
# tool, as a user would, and applied by reload.
router_up
must qovatc set eth0 1 --min 32 --max 64
grep -q '^	maxrate=64$' /etc/tc/eth0.conf || fail "qovatc set did not write maxrate=64"
reload_ok
grep -q 'classid 11:101 htb rate 32kbps ceil 64kbps ' /etc/tc_cmd.sh ||
	fail "the script does not cap 11:101 at 64kbps"

CAP=64000           # bytes/s, the class's ceiling
LOW=$((CAP * 92 / 100)) HIGH=$((CAP * 108 / 100))

step "256 KiB through the 64 kB/s rule (all ports of 192.168.10.50)"
kt flow lan0 tcp - 0 192.168.10.50 5001 262144 --class eth0:11:101 --rate-file /tmp/capped ||
	fail "the capped flow did not arrive in 11:101"
read -r payload wire secs </tmp/capped
echo "payload ${payload} B/s, class ${wire} B/s over ${secs}s; the cap allows ${LOW}..${HIGH} B/s on the class"
[ "$wire" -ge "$LOW" ] && [ "$wire" -le "$HIGH" ] ||
	fail "11:101 carried ${wire} B/s, not 64 kB/s within 8%"
# TCP/IP and Ethernet headers take about 4% of the class's bytes
[ "$payload" -le "$HIGH" ] && [ "$payload" -ge $((CAP * 85 / 100)) ] ||
	fail "the sink received ${payload} B/s, not near 64 kB/s"

step "4 MiB through a rule without a maximum (service port 445 to the NAS range)"
kt flow lan0 tcp - 445 192.168.10.120 5003 4194304 --class eth0:11:103 --rate-file /tmp/free ||
	fail "the uncapped flow did not arrive in 11:103"
read -r free _ _ </tmp/free
[ "$free" -ge $((payload * 10)) ] ||
	fail "the uncapped flow ran at ${free} B/s, not clearly faster than the capped ${payload} B/s"
note "64 kB/s cap: 256 KiB in ${secs}s, payload $(awk "BEGIN{printf \"%.1f\", $payload/1000}") kB/s, class $(awk "BEGIN{printf \"%.1f\", $wire/1000}") kB/s; uncapped $(awk "BEGIN{printf \"%.0f\", $free/1000}") kB/s"
