# SPDX-License-Identifier: LGPL-2.1-or-later
# A kernel without the SFQ qdisc (the module unloaded, autoloading off): the
# reload fails and says which device, which rule's class and which line tc
# refused, and that the kernel lacks sch_sfq; tc's "Command failed" names
# the refused batch where it is kept, with the rejected files.
router_up
# every device's leaves SFQ (the example gives ppp0 fq_codel), so none applies
must qovatc link pppoe --clear
must "$CONTROL" stop
step "sch_sfq unloaded, the kernel's module loader off"
old_loader=$(cat /proc/sys/kernel/modprobe)
rmmod sch_sfq || fail "cannot unload sch_sfq"
echo /bin/false >/proc/sys/kernel/modprobe
echo "+ $CONTROL force-reload /etc/tc"
"$CONTROL" force-reload /etc/tc >/tmp/refused.out 2>/tmp/refused.err
rc=$?
echo "$old_loader" >/proc/sys/kernel/modprobe
modprobe sch_sfq || fail "cannot load sch_sfq again"
sed 's/^/  | /' /tmp/refused.err
[ "$rc" -eq 3 ] || fail "force-reload exited with $rc, not 3 (nothing applied before)"
at=$(sed -n 's/^Command failed \(.*\):\([0-9][0-9]*\)$/\1 \2/p' /tmp/refused.err | head -n 1)
file=${at% *} n=${at#* }
[ "$file" = /var/lib/qovatc/failed/batch ] || fail "tc's message points at '$file'"
sed -n "${n}p" "$file" | grep -q 'parent 11:101 handle [0-9]*: sfq$' ||
	fail "line $n of $file is not eth0's first SFQ leaf: $(sed -n "${n}p" "$file")"
grep -qF "tc refused line $n of $file (eth0), class 11:101 of rule RULE_00001 of eth0.conf: " /tmp/refused.err ||
	fail "the refusal does not name the device, the class and the rule"
grep -qF "the kernel lacks the qdisc sfq (module sch_sfq)" /tmp/refused.err ||
	fail "the refusal does not name the module"
tc qdisc show dev eth0 | grep -q htb && fail "eth0 kept a tree"
step "with sch_sfq back, the same rules apply"
rm -rf /var/lib/qovatc/failed
reload_ok
