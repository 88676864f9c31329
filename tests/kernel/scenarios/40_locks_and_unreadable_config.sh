# SPDX-License-Identifier: LGPL-2.1-or-later
# iptables: legacy
# The locks of the rule store and of the control script are root's own:
# another user can neither take them nor make root wait, and that user's
# list reads at once while root holds the rule store's lock. A
# configuration file that is there but cannot be read fails the reload
# (status 1) and leaves what runs exactly as it was.
system routed
router_up
reload_ok
{ kernel_state; outputs_state; } >/tmp/state.before
grep -q '^class htb 11:101 ' /tmp/state.before || fail "nothing applied to compare against"

step "the locks are root's, mode 0600"
for l in control.lock rules.lock; do
	got=$(stat -c %a:%u "/run/qovatc/$l") || fail "no /run/qovatc/$l"
	[ "$got" = 600:0 ] || fail "/run/qovatc/$l is $got, not 600:0"
done
[ "$(stat -c %a:%u /run/qovatc)" = 755:0 ] || fail "/run/qovatc is $(stat -c %a:%u /run/qovatc)"

if command -v setpriv >/dev/null; then
	as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
	step "another user cannot take either lock"
	for l in control.lock rules.lock; do
		if as_user flock -n "/run/qovatc/$l" true 2>/dev/null; then
			fail "another user took /run/qovatc/$l"
		fi
	done
	step "another user's list reads at once while root holds the rule store's lock"
	flock -x /run/qovatc/rules.lock sleep 4 &
	holder=$!
	sleep 0.5
	start=$(date +%s)
	as_user qovatc list >/tmp/list.user 2>&1 || fail "a user's list failed: $(cat /tmp/list.user)"
	[ $(($(date +%s) - start)) -lt 3 ] || fail "a user's list waited for root's lock"
	grep -q 'eth0' /tmp/list.user || fail "a user's list shows no rule: $(cat /tmp/list.user)"
	wait "$holder"
else
	echo "no setpriv in the guest: the second user is left out"
fi

step "an unreadable /etc/qovainfo.conf fails the reload, nothing changes"
[ -e /etc/qovainfo.conf ] && mv /etc/qovainfo.conf /tmp/qovainfo.conf
mkdir /etc/qovainfo.conf
"$CONTROL" force-reload /etc/tc
rc=$?
[ "$rc" -eq 1 ] || fail "force-reload over an unreadable qovainfo.conf exited $rc, not 1"
same_as /tmp/state.before "a reload over an unreadable qovainfo.conf"
qovatc reload
rc=$?
[ "$rc" -eq 1 ] || fail "qovatc reload exited $rc, not 1"
same_as /tmp/state.before "qovatc reload over an unreadable qovainfo.conf"
rmdir /etc/qovainfo.conf
[ -e /tmp/qovainfo.conf ] && mv /tmp/qovainfo.conf /etc/qovainfo.conf
reload_ok
same_as /tmp/state.before "the reload after the fault"
