# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy nft
# Each device's mark rules in chains of its own: QOVATC reaches
# QOVATC_<device> by one goto per device, in the order of the mangle file;
# below it one chain per protocol its lines name (QOVATC-T_, QOVATC-U_),
# each rule one line, a goto to the chain of its mark (QOVATC-M_<mark>),
# and the same rule marks a packet as when every line stood in one chain.
# What older versions left (every line in QOVATC itself, a device chain no
# longer loaded, a device chain of MARK and RETURN lines) is gone after the
# first reload; a reload that changes one device's rules and "apply DEVICE"
# fill only that device's chains again (the others' counters run on);
# status counts each rule's packets across the chains that hold it; stop
# removes every chain of ours, and the chains of others stay.
system routed
router_up

step "the tables as older versions left them, beside a chain of others"
for t in iptables ip6tables; do
	# eth0's and eth1's traffic marked 0x77 to 0x79, which no class takes, if these lines stayed
	must "$t-restore" --noflush <<'TABLE'
*mangle
:QOVATC - [0:0]
:QOVATC_eth1 - [0:0]
:QOVATC_eth9 - [0:0]
:QOVATC_OTHER - [0:0]
-A POSTROUTING -j QOVATC
-A POSTROUTING -j QOVATC_OTHER
-A QOVATC -o eth0 -j MARK --set-mark 0x77
-A QOVATC -o eth0 -j RETURN
-A QOVATC -o eth9 -g QOVATC_eth9
-A QOVATC -o eth1 -g QOVATC_eth1
-A QOVATC_eth9 -o eth9 -j MARK --set-mark 0x78
-A QOVATC_eth1 -o eth1 -j MARK --set-mark 0x79
-A QOVATC_eth1 -o eth1 -j RETURN
COMMIT
TABLE
done
reload_ok

step "one goto per device in the file's order; below it a chain per protocol, one line per rule"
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
	"$t-save" -t mangle | grep -q -e 'QOVATC_eth9' -e '0x77/' -e '0x78/' -e '0x79/' &&
		fail "$t: what an older version loaded is left"
	"$t-save" -t mangle | grep -qx -- '-A POSTROUTING -j QOVATC_OTHER' || fail "$t: the chain of others lost its jump"
	marks "$t" | grep -q -- '-j RETURN' && fail "$t: a rule of the example is still two lines"
	# a packet of ppp0 meets its protocol's lines alone
	lines=$("$t-save" -t mangle | grep -cE '^-A QOVATC(-[TU])?_ppp0 ')
	udp=$("$t-save" -t mangle | grep -c '^-A QOVATC-U_ppp0 ')
	echo "$t: ppp0 has $lines lines in its chains, $udp in its UDP chain"
	"$t-save" -t mangle | grep -qx -- '-A QOVATC_ppp0 -p udp -g QOVATC-U_ppp0' || fail "$t: no UDP chain of ppp0"
done

step "the first device, the last one, and traffic no rule of its device takes"
flows_in <<'FLOWS'
eth0:11:101  lan0 tcp  -                0     192.168.10.50   5001   200000 first device, first rule (no protocol), TCP
eth0:11:101  lan0 udp  -                0     192.168.10.50   5002   100000 first device, first rule (no protocol), UDP
eth0:11:104  lan0 tcp  -                0     192.168.10.30   5006   200000 first device, its upload rule (last of its chain)
none         lan1 tcp  10.0.1.1         0     10.0.1.2        5009   200000 no rule of eth1 takes it
ppp0:14:101  wan  tcp  -                443   203.0.113.1     5010   200000 last device, service source port
ppp0:14:102  wan  udp  -                0     203.0.113.1     51820  100000 last device, its last rule
none         wan  tcp  -                0     203.0.113.1     1194   200000 last device, no rule takes it
FLOWS

step "status counts a rule's packets across the chains that hold it (TCP and UDP of eth0's rule 1)"
kt status || fail "qovatc status disagrees with the kernel"
qovatc --json status >/tmp/status.json || fail "qovatc status failed: $(cat /tmp/status.json)"
iptables-save -c -t mangle >/tmp/counted
python3 - /tmp/status.json /tmp/counted <<'PY' || fail "status does not count eth0 rule 1's packets of both protocols"
import json, re, sys
doc = json.load(open(sys.argv[1]))
row = [r for r in doc["rules"] if r["device"] == "eth0" and r["id"] == 1][0]
# its rule has no protocol: one line in eth0's TCP chain, one in its UDP chain
per = {}
for l in open(sys.argv[2]):
    m = re.match(r"\[(\d+):\d+\] -A (QOVATC-[TU]_eth0|QOVATC_eth0) .*192\.168\.10\.50.* -g QOVATC-M_101$", l)
    if m:
        per[m[2]] = int(m[1])
print(row["marked_ipv4_packets"], per)
sys.exit(0 if len(per) == 3 and per["QOVATC-T_eth0"] and per["QOVATC-U_eth0"] and
         row["marked_ipv4_packets"] == sum(per.values()) else 1)
PY

counter() {
	# the packets of the first rule of chain $1 of iptables
	iptables-save -c -t mangle | awk -v c="$1" '$2 == "-A" && $3 == c { s = $1; gsub(/[^0-9:]/, "", s); split(s, v, ":"); print v[1]; exit }'
}
before=$(counter QOVATC-T_eth0)
[ "${before:-0}" -gt 0 ] || fail "no packet counted in eth0's TCP chain"

step "one rule of eth1 changed: eth1's chains filled again, eth0's left as they are"
must qovatc set eth1 2 --ports 5061
reload_ok
mangle_matches iptables /etc/tc_rules.dump
after=$(counter QOVATC-T_eth0)
[ "${after:-0}" -ge "$before" ] || fail "eth0's counters restarted ($before, then $after): its chains were filled again"
iptables-save -t mangle | grep -q '^-A QOVATC-U_eth1 .*--sport 5061 ' || fail "eth1's changed rule is not loaded"
flows_in <<'FLOWS'
eth1:12:102  lan1 udp  192.168.10.1     5061  10.0.1.2        5007   100000 eth1's changed rule
eth0:11:101  lan0 tcp  -                0     192.168.10.50   5001   200000 eth0 as before
FLOWS

step "apply DEVICE fills that device's chains alone"
before=$(counter QOVATC-T_eth0)
must "$CONTROL" down ppp0
must "$CONTROL" apply ppp0
after=$(counter QOVATC-T_eth0)
[ "${after:-0}" -ge "$before" ] || fail "eth0's counters restarted when ppp0 was applied"
mangle_matches iptables /etc/tc_rules.dump
mangle_matches ip6tables /etc/tc_6_rules.dump

step "stop: none of our chains is left, the chain of others is"
must qovatc stop
for t in iptables ip6tables; do
	"$t-save" -t mangle | grep -q -e '^:QOVATC ' -e '^:QOVATC_eth' -e '^:QOVATC-' -e '-j QOVATC$' && fail "$t: a chain of ours is left"
	"$t-save" -t mangle | grep -q '^:QOVATC_OTHER ' || fail "$t: the chain of others is gone"
done
