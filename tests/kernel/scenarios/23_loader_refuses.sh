# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy nft
# A mark loader that keeps refusing: the new trees were already in the
# kernel, so the rollback puts the previous trees back first, then the
# previous IPv4 marks; the refused family was never changed. qovatc reload
# says so (exit 7) and every device has its previous tree. A change of
# rates alone leaves every mark chain as it stands: no loader runs.
router_up
reload_ok
marks4_before=$(marks iptables)
marks6_before=$(marks ip6tables)
cp /etc/tc_cmd.sh /tmp/applied_cmd.sh
# a change of the marks of both families: a family whose chains stand as
# wanted is not loaded at all, and could not refuse
must qovatc set eth0 1 --max 7777 --source all

step "reload with ip6tables-restore refusing"
echo "+ QOVATC_IP6TABLES_RESTORE=/bin/false qovatc reload"
QOVATC_IP6TABLES_RESTORE=/bin/false qovatc reload
rc=$?
[ "$rc" -eq 7 ] || fail "qovatc reload exited with $rc, not 7 (previous configuration back)"
kt tree /tmp/applied_cmd.sh || fail "the kernel does not hold the previous trees"
grep -q 'ceil 7777kbps' /etc/tc_cmd.sh && fail "/etc/tc_cmd.sh holds the refused configuration"
[ "$(marks iptables)" = "$marks4_before" ] || fail "the IPv4 marks are not those of before"
[ "$(marks ip6tables)" = "$marks6_before" ] || fail "the IPv6 marks changed"
grep -q 'ceil 7777kbps' /var/lib/qovatc/failed/tc_cmd.sh || fail "the refused files are not in /var/lib/qovatc/failed"

step "a change of rates alone runs no loader"
must qovatc reload
marks4_before=$(marks iptables)
must qovatc set eth0 1 --max 7000
echo "+ QOVATC_IPTABLES_RESTORE=/bin/false QOVATC_IP6TABLES_RESTORE=/bin/false qovatc reload"
QOVATC_IPTABLES_RESTORE=/bin/false QOVATC_IP6TABLES_RESTORE=/bin/false qovatc reload
rc=$?
[ "$rc" -eq 0 ] || fail "qovatc reload exited with $rc: a loader was run for marks that stand as wanted"
tc class show dev eth0 | grep -q 'ceil 56Mbit ' || fail "eth0 has not its new ceiling (7000 kB/s): $(tc class show dev eth0)"
[ "$(marks iptables)" = "$marks4_before" ] || fail "the IPv4 marks changed"
