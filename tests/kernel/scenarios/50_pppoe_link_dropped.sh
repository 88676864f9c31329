# SPDX-License-Identifier: LGPL-2.1-or-later
# qovatc status once the PPPoE link dropped after it was applied: ppp0 is
# shown as gone (exit 6, partly applied), not as a failure to read, and the
# other devices are read as before.
router_up
reload_ok
grep -q '^tc qdisc add dev ppp0 root ' /etc/tc_cmd.sh || fail "the example builds nothing on ppp0"
qovatc status >/dev/null 2>&1 || fail "status of the whole configuration failed: $(qovatc status 2>&1)"

step "ppp0 goes away"
ip link del ppp0
qovatc status >/tmp/st.txt 2>/tmp/st.err
rc=$?
[ "$rc" -eq 6 ] || fail "status exited with $rc, not 6: $(cat /tmp/st.err)"
grep -q '^ppp0 .* device is gone (its tree went with it)$' /tmp/st.txt ||
	fail "no row says ppp0 is gone: $(cat /tmp/st.txt)"
grep -q '^qovatc: ppp0 is gone: ' /tmp/st.err || fail "no note says ppp0 is gone: $(cat /tmp/st.err)"
grep -q 'cannot show the classes' /tmp/st.err && fail "ppp0 is taken for a failure: $(cat /tmp/st.err)"
qovatc status --json >/tmp/st.json
[ $? -eq 6 ] || fail "status --json did not exit with 6"
python3 -c '
import json, sys
d = json.load(open("/tmp/st.json"))
gone = {x["device"]: x["gone"] for x in d["devices"]}
assert gone.get("ppp0") is True and gone.get("eth0") is False, gone
rows = [r for r in d["rules"] if r["device"] == "eth0"]
assert rows and all(r["bytes"] is not None for r in rows), rows
assert d["ok"] is False and d["exit"] == 6 and "ppp0 is gone" in d["reason"], d["reason"]
' || fail "the JSON status does not tell ppp0 gone and eth0 read"
