#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a temporary DESTDIR with a prefix of its own and
# checks the units and hooks that apply the rules at boot and when a device
# appears: where they go, what they run, that systemd accepts the units, and
# what the ppp (up and down) and ifupdown hooks ask of the control script.
#   hooks_test.sh BUILD_DIR CMAKE
set -u
B=$1
CMAKE=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
D=$T/dest
P=/opt/q
failures=0

fail() {
	printf 'FAIL: %s\n' "$*"
	failures=$((failures + 1))
}

if ! DESTDIR=$D "$CMAKE" --install "$B" --prefix "$P" >"$T/install.log" 2>&1; then
	cat "$T/install.log"
	echo "FAIL: cmake --install"
	exit 1
fi

UNITS=$D$P/lib/systemd/system
for f in "$UNITS/qovatc.service" "$UNITS/qovatc-apply@.service" \
	"$D$P/lib/udev/rules.d/80-qovatc.rules"; do
	[ -f "$f" ] || fail "$f not installed"
done
for f in "$D/etc/ppp/ip-up.d/qovatc" "$D/etc/ppp/ip-down.d/qovatc" "$D/etc/network/if-up.d/qovatc"; do
	[ -f "$f" ] && [ -x "$f" ] || fail "$f not installed as a program"
done

# The units run the installed control script and tool, for the prefix of
# the install (not that of the configuration).
for row in "qovatc.service|Environment=QOVATC_BIN=$P/bin/qovatc" \
	"qovatc.service|ExecStart=/usr/qova/bin/qovatc_common force-reload /etc/tc" \
	"qovatc.service|ExecStop=/usr/qova/bin/qovatc_common stop" \
	"qovatc.service|WantedBy=multi-user.target" \
	"qovatc.service|After=network-online.target" \
	"qovatc-apply@.service|ExecStart=/usr/qova/bin/qovatc_common apply %i"; do
	unit=${row%%|*} line=${row#*|}
	grep -qxF -- "$line" "$UNITS/$unit" 2>/dev/null || fail "$unit lacks '$line'"
done
grep -q "qovatc-apply@%k.service" "$D$P/lib/udev/rules.d/80-qovatc.rules" ||
	fail "the udev rule does not start qovatc-apply@"

# systemd's own check, with the commands at their staged places
if command -v systemd-analyze >/dev/null 2>&1; then
	mkdir "$T/units"
	for u in qovatc.service qovatc-apply@.service; do
		sed "s#/usr/qova/bin/qovatc_common#$D/usr/qova/bin/qovatc_common#" "$UNITS/$u" >"$T/units/$u"
	done
	if ! SYSTEMD_UNIT_PATH=$T/units: systemd-analyze verify --man=no qovatc.service \
		qovatc-apply@ppp0.service >"$T/verify" 2>&1; then
		fail "systemd-analyze verify: $(cat "$T/verify")"
	fi
else
	echo "systemd-analyze not installed: the units are not verified"
fi

# The hooks ask the control script (under the root, as the library does)
# to apply the device that came up, and never fail their caller.
R=$T/root
mkdir -p "$R/usr/qova/bin"
cat >"$R/usr/qova/bin/qovatc_common" <<'STUB'
#!/bin/sh
echo "$* bin=$QOVATC_BIN" >>"$QOVATC_ROOT/calls"
exit "${STUB_EXIT:-0}"
STUB
chmod +x "$R/usr/qova/bin/qovatc_common"
PPP=$D/etc/ppp/ip-up.d/qovatc
PPPDOWN=$D/etc/ppp/ip-down.d/qovatc
IFUP=$D/etc/network/if-up.d/qovatc
for row in "ppp0|env PPP_IFACE=ppp0 $PPP" \
	"ppp1|env PPP_IFACE= $PPP ppp1 /dev/ttyS0 115200 10.0.0.1 10.0.0.2" \
	"ppp0|env PPP_IFACE=ppp0 STUB_EXIT=5 $PPP" \
	"eth1|env IFACE=eth1 MODE=start PHASE=post-up $IFUP" \
	"eth1|env IFACE=eth1 STUB_EXIT=3 $IFUP" \
	"|env IFACE=lo MODE=start $IFUP" "|env IFACE=--all MODE=start $IFUP" \
	"|env IFACE=eth1 MODE=stop $IFUP" "|env PPP_IFACE= $PPP" \
	"down ppp0|env PPP_IFACE=ppp0 $PPPDOWN" \
	"down ppp1|env PPP_IFACE= $PPPDOWN ppp1 /dev/ttyS0 115200 10.0.0.1 10.0.0.2" \
	"down ppp0|env PPP_IFACE=ppp0 STUB_EXIT=1 $PPPDOWN" "|env PPP_IFACE= $PPPDOWN"; do
	want=${row%%|*} cmd=${row#*|}
	rm -f "$R/calls"
	# shellcheck disable=SC2086
	QOVATC_ROOT=$R env -u QOVATC_BIN $cmd
	rc=$?
	[ "$rc" -eq 0 ] || fail "'$cmd' exited with $rc"
	if [ -n "$want" ]; then
		got=$(cat "$R/calls" 2>/dev/null)
		case $want in
		down\ *) [ "${got% bin=*}" = "$want" ] || fail "'$cmd' ran '$got'" ;;
		*) [ "$got" = "apply $want bin=$P/bin/qovatc" ] || fail "'$cmd' ran '$got'" ;;
		esac
	elif [ -e "$R/calls" ]; then
		fail "'$cmd' ran '$(cat "$R/calls")'"
	fi
done
if command -v shellcheck >/dev/null 2>&1; then
	shellcheck -s sh "$PPP" "$PPPDOWN" "$IFUP" || fail "shellcheck"
fi

[ "$failures" -eq 0 ] && echo "units and hooks: all checks passed"
[ "$failures" -eq 0 ]
