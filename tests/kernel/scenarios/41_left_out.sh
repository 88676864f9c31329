# SPDX-License-Identifier: LGPL-2.1-or-later
# What the compile leaves out is named, and the rest is applied: a hand edit
# that the compile refuses (a source with ";x") in rule 1 of eth0.conf, and a
# device whose name the mark rules cannot hold, with a rule file. The reload
# is partly applied; the state file, status (text and JSON) and check name
# the rule and the device; eth0's other rules and the other devices shape as
# before, and the traffic of the refused rule falls to the rule after it.
system routed
router_up
ip link add veth0123456789 type veth peer name veth0123456789p &&
	ip link set veth0123456789 up && ip link set veth0123456789p up ||
	fail "cannot make a device with a 14-character name"
printf '[veth0123456789]\n\tup=yes\n' >>/etc/qova/network.conf
cp /etc/tc/eth1.conf /etc/tc/veth0123456789.conf
sed -i 's/^\tsource=192\.168\.10\.50$/\tsource=192.168.10.50;x/' /etc/tc/eth0.conf
grep -q '^	source=192.168.10.50;x$' /etc/tc/eth0.conf || fail "cannot plant the bad source"

step "reload: partly applied, naming what was left out"
echo "+ qovatc reload"
qovatc reload
rc=$?
[ "$rc" -eq 6 ] || fail "qovatc reload exited with $rc, not 6 (partly applied)"
cat /run/qovatc/applied/state
grep -qx "eth0 applied without rule 1 of eth0.conf: '192.168.10.50;x' is not an IPv4 or IPv6 address, network or range" \
	/run/qovatc/applied/state || fail "the state file does not name eth0's rule 1"
grep -q "^veth0123456789 skipped without the 2 rules of veth0123456789.conf: 'veth0123456789' is longer than 12 characters" \
	/run/qovatc/applied/state || fail "the state file does not name veth0123456789"
grep -qx 'eth1 applied' /run/qovatc/applied/state && grep -qx 'ppp0 applied' /run/qovatc/applied/state ||
	fail "eth1 and ppp0 are not applied whole"
tc qdisc show dev veth0123456789 | grep -q ' htb ' && fail "veth0123456789 got a tree"

step "status and check name them"
qovatc status >/tmp/status.out 2>&1
rc=$?
cat /tmp/status.out
[ "$rc" -eq 6 ] || fail "status exited with $rc, not 6"
grep -q "partly applied: eth0 applied (without rule 1 of eth0.conf: '192.168.10.50;x' is not" /tmp/status.out ||
	fail "status does not name eth0's rule 1"
grep -q "partly applied: veth0123456789 skipped (without the 2 rules of veth0123456789.conf" /tmp/status.out ||
	fail "status does not name veth0123456789"
qovatc --json status >/tmp/status.json 2>/dev/null
python3 - /tmp/status.json <<'PY' || fail "status --json does not list what was left out: $(cat /tmp/status.json)"
import json, sys
doc = json.load(open(sys.argv[1]))
got = sorted((i["device"], i["text"].split(":")[0]) for i in doc["left_out"])
assert got == [("eth0", "rule 1 of eth0.conf"), ("veth0123456789", "the 2 rules of veth0123456789.conf")], got
assert doc["exit"] == 6, doc["exit"]
PY
qovatc check >/tmp/check.out 2>&1
rc=$?
[ "$rc" -eq 5 ] || fail "check exited with $rc on the same files, not 5: $(cat /tmp/check.out)"

step "the other rules and devices still shape"
# rule 1's class is there without marks: what it named falls to the upload rule
flows_in <<'FLOWS'
eth0:11:104  lan0 tcp  -             0     192.168.10.50   5001   200000 the refused rule's traffic: upload rule
eth0:11:102  lan0 tcp  -             0     192.168.10.20   443    200000 eth0 rule 2, as before
eth0:11:103  lan0 tcp  -             445   192.168.10.120  5003   200000 eth0 rule 3, as before
eth1:12:101  lan1 tcp  2001:db8:10::1 0    2001:db8:11::2  22     200000 eth1 rule 1
ppp0:15:101  wan  tcp  -             443   203.0.113.1     5010   200000 ppp0 rule 1 (pppoe is the fifth entry now)
FLOWS

step "mended: applied whole"
sed -i 's/^\tsource=192\.168\.10\.50;x$/\tsource=192.168.10.50/' /etc/tc/eth0.conf
rm /etc/tc/veth0123456789.conf
echo "+ qovatc reload"
qovatc reload || fail "qovatc reload of the mended rules exited with $?"
grep -qx 'eth0 applied' /run/qovatc/applied/state || fail "state: $(cat /run/qovatc/applied/state)"
grep -q veth0123456789 /run/qovatc/applied/state && fail "state still names veth0123456789"
flow_in eth0:11:101 lan0 tcp - 0 192.168.10.50 5001 200000
note "left out: eth0 rule 1 (bad source) and veth0123456789 (name too long) named in state, status and check; reload 6, status 6, check 5; eth0 rules 2 and 3, eth1 and ppp0 classified as before"
