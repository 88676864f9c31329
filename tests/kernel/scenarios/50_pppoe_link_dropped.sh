# SPDX-License-Identifier: LGPL-2.1-or-later
# qovatc status once the PPPoE link dropped after it was applied: ppp0 is
# shown as gone (exit 6, partly applied), not as a failure to read, and the
# other devices are read as before; the ppp ip-down hook records it, and
# ip-up applies it again when it comes back.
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

step "the ppp ip-down hook records it"
[ -x /etc/ppp/ip-down.d/qovatc ] || fail "the ip-down hook is not installed"
PPP_IFACE=ppp0 /etc/ppp/ip-down.d/qovatc ppp0 /dev/null 0 203.0.113.45 203.0.113.1 ||
	fail "the ip-down hook failed"
grep -qx 'ppp0 skipped link down' /run/qovatc/applied/state ||
	fail "the state does not record ppp0 down: $(cat /run/qovatc/applied/state)"
qovatc status >/tmp/st.txt 2>/tmp/st.err
rc=$?
[ "$rc" -eq 6 ] || fail "status after ip-down exited with $rc, not 6: $(cat /tmp/st.err)"
grep -q '^qovatc: partly applied: ppp0 skipped (link down)$' /tmp/st.err ||
	fail "status does not say ppp0 is down: $(cat /tmp/st.err)"

step "the link comes back: ip-up applies it again"
ip netns del wan
veth ppp0 wan && addr - ppp0 203.0.113.45/24 && addr wan peer 203.0.113.1/24 ||
	fail "cannot make ppp0 again"
PPP_IFACE=ppp0 /etc/ppp/ip-up.d/qovatc ppp0 /dev/null 0 203.0.113.45 203.0.113.1
grep -qx 'ppp0 applied' /run/qovatc/applied/state || fail "ppp0 is not applied again: $(cat /run/qovatc/applied/state)"
kt tree /etc/tc_cmd.sh || fail "the kernel's tree differs from /etc/tc_cmd.sh"
qovatc status >/dev/null 2>/tmp/st.err || fail "status once ppp0 is back: $(cat /tmp/st.err)"
