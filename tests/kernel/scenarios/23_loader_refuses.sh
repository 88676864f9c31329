# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy nft
# A mark loader that keeps refusing: the new trees were already in the
# kernel, so the rollback puts the previous trees back first, then the
# previous IPv4 marks; the refused family was never changed. qovatc reload
# says so (exit 7) and every device has its previous tree.
router_up
reload_ok
marks4_before=$(marks iptables)
marks6_before=$(marks ip6tables)
cp /etc/tc_cmd.sh /tmp/applied_cmd.sh
must qovatc set eth0 1 --max 7777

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
