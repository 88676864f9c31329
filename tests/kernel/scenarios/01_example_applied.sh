# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy nft
# The bundled example applied by `qovatc reload` on the devices its
# network.conf describes: every qdisc, class, SFQ leaf and fw filter of the
# tc script is in the kernel, nothing else, every rule class has its leaf
# and a filter per family, and mangle POSTROUTING of both
# families holds the mark rules of the dump.
example_up
before=$(qdiscs)
reload_ok

step "tc: the kernel holds what /etc/tc_cmd.sh builds"
grep -q '^tc qdisc add dev [^ ]* root ' /etc/tc_cmd.sh || fail "the script builds no tree"
kt tree --ipv6 /etc/tc_cmd.sh || fail "the kernel's traffic-control tree differs from /etc/tc_cmd.sh or is not whole"

step "mangle: the mark rules of both families"
[ -s /etc/tc_6_rules.dump ] || fail "no IPv6 mangle file: the IPv6 marks were not compiled"
mangle_matches iptables /etc/tc_rules.dump
mangle_matches ip6tables /etc/tc_6_rules.dump
# the example's MARK and RETURN lines come in pairs of one match: one rule each
marks iptables | grep -q -- '-j RETURN' && fail "a MARK and RETURN pair of the IPv4 dump was loaded as two rules"

step "the outputs are those of the applied copy"
for f in tc_rules.dump tc_6_rules.dump tc_cmd.sh tc_cmd.sh.reset; do
	cmp -s "/etc/$f" "/run/qovatc/applied/$f" || fail "/etc/$f differs from /run/qovatc/applied/$f"
done
[ "$(kt isrun)" = 1 ] || fail "QOVAFwTcIsRun is not 1 after reload"
[ "$before" != "$(qdiscs)" ] || fail "the qdiscs did not change"
