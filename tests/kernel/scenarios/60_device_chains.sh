# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy nft
# Each device's mark rules in a chain of their own: QOVATC reaches
# QOVATC_<device> by one goto per device, in the order of the mangle file,
# and the same rule marks a packet as when every line stood in one chain.
# What an older version left (every line in QOVATC itself, a device chain
# no longer loaded) is gone after the first reload; stop removes every
# chain of ours, and the chains of others stay.
system routed
router_up

step "the tables as an older version left them, beside a chain of others"
for t in iptables ip6tables; do
	# eth0's traffic marked 0x77, which no class takes, if these lines stayed
	must "$t-restore" --noflush <<'TABLE'
*mangle
:QOVATC - [0:0]
:QOVATC_eth9 - [0:0]
:QOVATC_OTHER - [0:0]
-A POSTROUTING -j QOVATC
-A POSTROUTING -j QOVATC_OTHER
-A QOVATC -o eth0 -j MARK --set-mark 0x77
-A QOVATC -o eth0 -j RETURN
-A QOVATC -o eth9 -g QOVATC_eth9
-A QOVATC_eth9 -o eth9 -j MARK --set-mark 0x78
COMMIT
TABLE
done
reload_ok

step "one goto per device in the file's order, each device's lines in its chain"
mangle_matches iptables /etc/tc_rules.dump
mangle_matches ip6tables /etc/tc_6_rules.dump
for f in iptables:tc_rules.dump:eth0,eth1,ppp0 ip6tables:tc_6_rules.dump:eth1,ppp0; do
	t=${f%%:*} want=${f##*:} file=/etc/${f#*:}
	file=${file%:*}
	# the IPv6 file has no line of eth0, whose rules name IPv4 addresses
	[ "$(awk '$3 == "-o" && !seen[$4]++ { printf "%s%s", n++ ? "," : "", $4 }' "$file")" = "$want" ] ||
		fail "$file does not hold lines of $want, in that order"
	gotos=$("$t-save" -t mangle | awk '$1 == "-A" && $2 == "QOVATC" { printf "%s ", $0 }')
	expect=$(echo "$want" | tr ',' '\n' | awk '{ printf "-A QOVATC -o %s -g QOVATC_%s ", $1, $1 }')
	[ "$gotos" = "$expect" ] || fail "$t: QOVATC holds: $gotos"
	"$t-save" -t mangle | grep -q -e 'QOVATC_eth9' -e '0x77/' && fail "$t: what the older version loaded is left"
	"$t-save" -t mangle | grep -qx -- '-A POSTROUTING -j QOVATC_OTHER' || fail "$t: the chain of others lost its jump"
done

step "the first device, the last one, and traffic no rule of its device takes"
flows_in <<'FLOWS'
eth0:11:101  lan0 tcp  -                0     192.168.10.50   5001   200000 first device, first rule
eth0:11:104  lan0 tcp  -                0     192.168.10.30   5006   200000 first device, its upload rule (last of its chain)
none         lan1 tcp  10.0.1.1         0     10.0.1.2        5009   200000 no rule of eth1 takes it
ppp0:14:101  wan  tcp  -                443   203.0.113.1     5010   200000 last device, service source port
ppp0:14:102  wan  udp  -                0     203.0.113.1     51820  100000 last device, its last rule
none         wan  tcp  -                0     203.0.113.1     1194   200000 last device, no rule takes it
FLOWS

step "status counts the packets of each rule in its device's chain (the first flow's)"
qovatc --json status >/tmp/status.json || fail "qovatc status failed: $(cat /tmp/status.json)"
python3 - /tmp/status.json <<'PY' || fail "status does not count eth0 rule 1's packets"
import json, sys
doc = json.load(open(sys.argv[1]))
rows = [r for r in doc["rules"] if r["device"] == "eth0" and r["id"] == 1]
print(rows)
sys.exit(0 if rows and (rows[0]["marked_ipv4_packets"] or 0) > 0 else 1)
PY

step "stop: none of our chains is left, the chain of others is"
must qovatc stop
for t in iptables ip6tables; do
	"$t-save" -t mangle | grep -q -e '^:QOVATC ' -e '^:QOVATC_eth' -e '-j QOVATC$' && fail "$t: a chain of ours is left"
	"$t-save" -t mangle | grep -q '^:QOVATC_OTHER ' || fail "$t: the chain of others is gone"
done
