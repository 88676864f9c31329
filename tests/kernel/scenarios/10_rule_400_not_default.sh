# SPDX-License-Identifier: LGPL-2.1-or-later
# The 400th rule of an interface has a class of its own, not the root's
# default class: tc reads class minors as hexadecimal, so a class written
# "500" would be the "default 500" that catches every packet no rule marks.
# Rule 400 is capped at 16 kB/s; traffic to a port no rule names must not be.
system routed
router_up
rm -f /etc/tc/upload.conf
step "401 rules on eth0, each for its own port, rule 400 capped at 16 kB/s"
i=1
while [ "$i" -le 401 ]; do
	max=0
	[ "$i" -eq 400 ] && max=16
	printf '[RULE_%05d]\n\tports=SELF:%d:dest\n\tenabled=1\n\tprotocol=1\n\tminrate=1\n\tmaxrate=%d\n\tsource=all\n\tip_direction=0\n' \
		"$i" $((20000 + i)) "$max"
	i=$((i + 1))
done >/etc/tc/eth0.conf
reload_ok
if grep -q "classid 11:500 " /etc/tc_cmd.sh; then
	fail "a rule's class is 11:500, the root's default class"
fi
# no `kt tree` here: the kernel clamps HTB priorities to 0..7, the script numbers them on

step "rule 400 shapes its own port, in its own class"
flow_in eth0:11:501 lan0 tcp - 0 192.168.10.20 20400 20000

step "a port no rule names lands in no rule's class and is not capped"
must kt flow lan0 tcp - 0 192.168.10.20 5001 400000 --devs eth0 --class none --rate-file /tmp/rate
rate=$(cat /tmp/rate)
note "port no rule names, rule 400 capped at 16 kB/s: $((rate / 1000)) kB/s"
[ "$rate" -gt 100000 ] || fail "unnamed traffic ran at $rate B/s, as if rule 400 shaped it"
