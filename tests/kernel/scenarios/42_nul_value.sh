# SPDX-License-Identifier: LGPL-2.1-or-later
# A NUL byte inside a value (rule 2 of eth0.conf: ports=SELF:80\0,443,...:dest)
# is never applied as the text before it (SELF:80, source ports): the rule
# is left out, named in the state file, and the other rules shape; check
# and add refuse the file; mended, it applies whole again.
system routed
router_up
python3 - /etc/tc/eth0.conf <<'PY' || fail "cannot plant the NUL byte"
import sys
path = sys.argv[1]
text = open(path, "rb").read()
good = b"\tports=SELF:80,443,8000-8080:dest\n"
assert good in text, text
open(path, "wb").write(text.replace(good, b"\tports=SELF:80\0,443,8000-8080:dest\n"))
PY
cp /etc/tc/eth0.conf /tmp/eth0.planted

step "reload: partly applied, rule 2 left out, never its ports cut at the NUL"
echo "+ qovatc reload"
qovatc reload
rc=$?
[ "$rc" -eq 6 ] || fail "qovatc reload exited with $rc, not 6 (partly applied)"
cat /run/qovatc/applied/state
grep -q '^eth0 applied without .*\[RULE_00002\] holds a NUL byte' /run/qovatc/applied/state ||
	fail "the state file does not name eth0's rule 2"
grep -qx 'eth1 applied' /run/qovatc/applied/state || fail "eth1 is not applied whole"
marks iptables >/tmp/marks.v4
cat /tmp/marks.v4
grep -q 'QOVATC[-_][TU_]*eth0 .*--sport 80 ' /tmp/marks.v4 && fail "rule 2 applied as source port 80"
grep -q 'QOVATC[-_][TU_]*eth0 .*192\.168\.10\.20' /tmp/marks.v4 && fail "rule 2 has mark lines"
grep -q 'QOVATC[-_][TU_]*eth0 .*192\.168\.10\.50' /tmp/marks.v4 || fail "eth0's rule 1 is not applied"
flow_in eth0:11:101 lan0 tcp - 0 192.168.10.50 5001 200000

step "check and add refuse the file"
qovatc check >/tmp/check.out 2>&1
rc=$?
[ "$rc" -eq 5 ] || fail "check exited with $rc, not 5: $(cat /tmp/check.out)"
grep -q 'ignored: .*eth0.conf:10: \[RULE_00002\] holds a NUL byte' /tmp/check.out ||
	fail "check does not name the NUL: $(cat /tmp/check.out)"
qovatc add eth0 --ports 22 --max 10 >/tmp/add.out 2>&1 && fail "add rewrote a file with a NUL byte"
cmp -s /etc/tc/eth0.conf /tmp/eth0.planted || fail "add changed eth0.conf"

step "mended: applied whole"
python3 - /etc/tc/eth0.conf <<'PY' || fail "cannot mend"
import sys
path = sys.argv[1]
text = open(path, "rb").read()
open(path, "wb").write(text.replace(b"\0", b""))
PY
reload_ok
grep -qx 'eth0 applied' /run/qovatc/applied/state || fail "state: $(cat /run/qovatc/applied/state)"
marks iptables | grep -q 'QOVATC[-_][TU_]*eth0 .*192\.168\.10\.20' || fail "the mended rule 2 has no mark lines"
note "a NUL in rule 2's ports: reload 6, the state names it, no --sport 80 line, check 5, add refused; mended, applied whole"
