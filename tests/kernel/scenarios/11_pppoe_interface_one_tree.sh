# SPDX-License-Identifier: LGPL-2.1-or-later
# An interface that is also the PPPoE link (pppoe=yes on eth1) gets one
# tree, from its own rules: the control script applies the whole script and
# tc would refuse a second root on the device; pppoe's rules are named as
# left out (partly applied).
system routed
router_up
cat >/etc/qova/network.conf <<'NET'
[eth0]
	up=yes
[eth1]
	up=yes
	pppoe=yes
[ppp0]
	up=yes
	address=203.0.113.45
	netmask=255.255.255.255
[lbr0]
	up=yes
	address=192.168.10.1
	netmask=255.255.255.0
	bridge=yes
	info=no
	enum=no
NET
# pppoe's rules are left out, and the reload says so
echo "+ qovatc reload"
qovatc reload
rc=$?
[ "$rc" -eq 6 ] || fail "qovatc reload exited with $rc, not 6 (pppoe's rules left out)"
grep -q '^eth1 applied without the 2 rules of pppoe.conf: its device already gets the tree of eth1' \
	/run/qovatc/applied/state || fail "the state file does not name pppoe's rules: $(cat /run/qovatc/applied/state)"
[ -f /etc/tc_cmd.sh ] || fail "no /etc/tc_cmd.sh after reload"
[ "$(grep -c '^######## Begin of eth1 ' /etc/tc_cmd.sh)" -eq 1 ] ||
	fail "eth1 has $(grep -c '^######## Begin of eth1 ' /etc/tc_cmd.sh) trees in /etc/tc_cmd.sh"
kt tree /etc/tc_cmd.sh || fail "the kernel's tree differs from /etc/tc_cmd.sh"
if grep -q '^#pppoe $' /etc/tc_rules.dump; then
	fail "the pppoe rules were compiled onto eth1 besides eth1's own"
fi
