# SPDX-License-Identifier: LGPL-2.1-or-later
# A refused dump leaves everything as it was: the tc objects and both mangle
# tables byte for byte, the four outputs and the applied copy. The control
# script says why by its exit status, the library's reload by its result,
# the tool by its own status; afterwards traffic is still classified.
system routed
router_up
reload_ok
{ kernel_state; outputs_state; } >/tmp/state.before
grep -q '^class htb 11:101 ' /tmp/state.before && grep -q 'MARK' /tmp/state.before ||
	fail "nothing applied to compare against"
cp /etc/tc/eth0.conf /tmp/eth0.conf.orig

# rule max    script library tool  what
while read -r rule max script lib tool what; do
	case $rule in '#'* | '') continue ;; esac
	step "$what: eth0 rule $rule at max $max kB/s"
	cp /tmp/eth0.conf.orig /etc/tc/eth0.conf
	must qovatc set eth0 "$rule" --max "$max"

	"$CONTROL" force-reload /etc/tc
	rc=$?
	[ "$rc" -eq "$script" ] || fail "qovatc_common force-reload exited $rc, not $script"
	same_as /tmp/state.before "a refused force-reload"

	got=$(kt reload /etc/tc)
	[ "$got" = "$lib" ] || fail "QOVAFwTcRuleReload returned $got, not $lib"
	same_as /tmp/state.before "a refused library reload"

	qovatc reload
	rc=$?
	[ "$rc" -eq "$tool" ] || fail "qovatc reload exited $rc, not $tool"
	same_as /tmp/state.before "a refused qovatc reload"
done <<'CASES'
1    4294967 254    -2      3     the maxima add up to more than the limit
2    4000000 253    -3      4     a maximum above the share left for the rule without one
CASES

step "the configuration that stayed still classifies"
flow_in eth0:11:102 lan0 tcp - 0 192.168.10.20 443 200000
