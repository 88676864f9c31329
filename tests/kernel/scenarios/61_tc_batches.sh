# SPDX-License-Identifier: LGPL-2.1-or-later
# The trees go to tc in batches of whole devices of at most 8,000 lines, so
# that what tc holds while it reads does not grow with the number of
# devices: eth0 and eth1 with 1,100 rules each (4,400 lines each) make two
# batches, ppp0 goes in the second. The kernel holds every tree whole, every
# device is applied and traffic of each is classified.
system routed
router_up
for dev in eth0 eth1; do
	awk -v n=1100 'BEGIN {
		for (i = 1; i <= n; i++)
			printf "[RULE_%05d]\n\tports=SELF:%d:dest\n\tenabled=1\n\tprotocol=1\n\tminrate=1\n\tmaxrate=0\n\tsource=all\n\tip_direction=0\n", i, 20000 + i
	}' >"/etc/tc/$dev.conf" || fail "cannot write /etc/tc/$dev.conf"
done
reload_ok
n=$(grep -c '^tc ' /etc/tc_cmd.sh)
note "$n tc lines"
[ "$n" -gt 8000 ] || fail "the script has only $n lines: one batch takes it"
kt tree --ipv6 /etc/tc_cmd.sh || fail "the kernel's trees differ from /etc/tc_cmd.sh or are not whole"
for dev in eth0 eth1 ppp0; do
	grep -qx "$dev applied" /run/qovatc/applied/state || fail "state: $(cat /run/qovatc/applied/state)"
done
mangle_matches iptables /etc/tc_rules.dump
h=$(sed -n 's/^tc qdisc add dev ppp0 root handle \([0-9]*\): .*/\1/p' /etc/tc_cmd.sh)
# the class of eth1's last rule, as the dump numbers it
last=$(sed -n 's/^-A POSTROUTING -o eth1 -p tcp --dport 21100 .*-j MARK --set-xmark \([0-9]*\)$/\1/p' /etc/tc_rules.dump)
[ -n "$last" ] || fail "no mark of eth1's last rule in /etc/tc_rules.dump"
flows_in <<FLOWS
eth0:11:101   lan0 tcp  -  0    192.168.10.50 20001 100000 eth0's first rule, first batch
eth1:12:$last  lan1 tcp  -  0    10.0.1.2      21100 100000 its last rule on eth1, second batch
ppp0:$h:101   wan  tcp  -  443  203.0.113.1   5010  100000 ppp0, second batch
FLOWS
