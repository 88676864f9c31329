# SPDX-License-Identifier: LGPL-2.1-or-later
# Helpers for the kernel scenarios (POSIX sh, sourced inside the test VM as
# root, with the shipped tree installed in /). A scenario fails by exiting
# non-zero; `fail` says why first.

KT=$QK_SRC/tests/kernel
EXAMPLE=$QK_SRC/examples/router
# where the library runs it from
CONTROL=/usr/qova/bin/qovatc_common

fail() {
	echo "FAIL: $*"
	exit 1
}

# skip "why": the scenario cannot run here (a prerequisite the stage did not
# get); the host reports it with the reason instead of a verdict.
skip() {
	echo "QOVATC-KERNEL NOTE $SCENARIO: skipped: $*"
	exit 77
}

# A figure for the host's summary.
note() {
	echo "QOVATC-KERNEL NOTE $SCENARIO: $*"
}

step() {
	echo "-- $*"
}

kt() {
	python3 "$KT/kt.py" "$@"
}

# Runs a command, showing it; fails the scenario when it fails.
must() {
	echo "+ $*"
	"$@" || fail "'$*' exited with status $?"
}

# The names of this namespace's devices but lo.
links() {
	ip -o link show | awk -F': ' '$2 != "lo" { sub(/@.*/, "", $2); print $2 }'
}

# Back to no namespaces, no example devices, no marks, no outputs, and the
# bundled example system in /etc exactly as the source tree has it.
world_reset() {
	"$CONTROL" stop >/dev/null 2>&1
	for ns in $(ip netns list | cut -d' ' -f1); do
		ip netns del "$ns"
	done
	for dev in $(links); do
		ip link del "$dev" 2>/dev/null
	done
	for t in iptables ip6tables; do
		$t -t mangle -F && $t -t mangle -X || return 1
	done
	rm -rf /etc/tc_rules.dump /etc/tc_6_rules.dump /etc/tc_cmd.sh \
		/etc/tc_cmd.sh.reset /run/qovatc/applied /var/lib/qovatc/failed
	system example
}

# system NAME: the system files (rule directory, platform description, keys)
# of "example" (examples/router) or of systems/NAME, in place of the last.
system() {
	case $1 in
	example) from=$EXAMPLE ;;
	*) from=$KT/systems/$1 ;;
	esac
	[ -d "$from/etc" ] || fail "no system $1 ($from)"
	rm -rf /etc/tc /etc/qovainfo.conf /etc.defaults /etc/qova/network.conf &&
		mkdir -p /etc/qova /etc.defaults &&
		cp -R "$from/etc/." /etc/ &&
		if [ -d "$from/etc.defaults" ]; then
			cp -R "$from/etc.defaults/." /etc.defaults/
		fi
}

# veth DEV NS: the router's DEV, its other end "peer" in a new namespace NS.
veth() {
	ip netns add "$2" &&
		ip link add "$1" type veth peer name peer netns "$2" &&
		ip link set "$1" up &&
		ip -n "$2" link set lo up &&
		ip -n "$2" link set peer up
}

# address NS|- ADDR/LEN...: addresses on the router's device (with "-" the
# next argument names it) or on the namespace's peer; IPv6 without DAD so it
# is usable at once.
addr() {
	where=$1 dev=$2
	shift 2
	for a in "$@"; do
		opt=
		case $a in
		*:*) opt=nodad ;;
		esac
		if [ "$where" = - ]; then
			ip addr add "$a" dev "$dev" $opt
		else
			ip -n "$where" addr add "$a" dev "$dev" $opt
		fi || return 1
	done
}

# The devices of systems/routed as routed ports of the router (this namespace):
#   eth0 192.168.10.1/24 2001:db8:10::1/64  -> lan0: hosts .20 .30 .50 .120 .151, ::20
#   eth1 10.0.1.1/24     2001:db8:11::1/64  -> lan1: 10.0.1.2, 2001:db8:11::2
#   ppp0 203.0.113.45/24 2001:db8:99::45/64 -> wan:  203.0.113.1, 2001:db8:99::1
# The router's LAN address 192.168.10.1 is also the source of its "upload"
# traffic through eth1; lan1 routes it back.
router_up() {
	veth eth0 lan0 &&
		addr - eth0 192.168.10.1/24 2001:db8:10::1/64 &&
		addr lan0 peer 192.168.10.20/24 192.168.10.30/24 192.168.10.50/24 \
			192.168.10.120/24 192.168.10.151/24 2001:db8:10::20/64 &&
		veth eth1 lan1 &&
		addr - eth1 10.0.1.1/24 2001:db8:11::1/64 &&
		addr lan1 peer 10.0.1.2/24 2001:db8:11::2/64 &&
		ip -n lan1 route add default via 10.0.1.1 &&
		ip -n lan1 -6 route add default via 2001:db8:11::1 &&
		veth ppp0 wan &&
		addr - ppp0 203.0.113.45/24 2001:db8:99::45/64 &&
		addr wan peer 203.0.113.1/24 2001:db8:99::1/64 ||
		fail "cannot build the routed topology"
}

# The example's LAN bridged instead of routed: eth0 and eth1 ports of the
# bridge lbr0, which holds the LAN address; a LAN host behind each port, and
# the router forwarding between the LAN and the uplink.
#   lbr0 192.168.10.1/24 2001:db8:10::1/64; eth0 -> lan0 (.50, ::50), eth1 -> lan1 (.60)
#   ppp0 203.0.113.45/24 -> wan: 203.0.113.1
bridge_up() {
	veth eth0 lan0 && veth eth1 lan1 &&
		ip link add lbr0 type bridge &&
		ip link set eth0 master lbr0 && ip link set eth1 master lbr0 &&
		ip link set lbr0 up &&
		addr - lbr0 192.168.10.1/24 2001:db8:10::1/64 &&
		addr lan0 peer 192.168.10.50/24 2001:db8:10::50/64 &&
		addr lan1 peer 192.168.10.60/24 &&
		veth ppp0 wan &&
		addr - ppp0 203.0.113.45/24 &&
		addr wan peer 203.0.113.1/24 &&
		ip -n lan0 route add default via 192.168.10.1 &&
		ip -n lan1 route add default via 192.168.10.1 &&
		ip -n wan route add 192.168.10.0/24 via 203.0.113.45 &&
		sysctl -q -w net.ipv4.ip_forward=1 ||
		fail "cannot build the bridged topology"
}

# The devices that /etc/qova/network.conf describes, as it describes them:
# bridges (bridge=yes) first, then every other device as a veth whose other
# end sits in namespace "n_DEV", enslaved to its master= bridge; addresses
# and netmasks as given. No hosts behind them: for what applying builds.
example_up() {
	awk '
		/^\[.*\]$/ { dev = substr($0, 2, length($0) - 2); order[++n] = dev; next }
		/^[ \t]+[a-z]+=/ { sub(/^[ \t]+/, ""); k = $0; sub(/=.*/, "", k); v = $0; sub(/^[^=]*=/, "", v); kv[dev, k] = v }
		END {
			for (i = 1; i <= n; i++) {
				d = order[i]
				printf "%s %s %s %s %s\n", (kv[d, "bridge"] == "yes" ? "bridge" : "port"), d,
					(kv[d, "master"] == "" ? "-" : kv[d, "master"]),
					(kv[d, "address"] == "" ? "-" : kv[d, "address"]),
					(kv[d, "netmask"] == "" ? "-" : kv[d, "netmask"])
			}
		}
	' /etc/qova/network.conf | sort >/tmp/devices
	[ -s /tmp/devices ] || fail "/etc/qova/network.conf describes no device"
	while read -r kind dev master address mask; do
		if [ "$kind" = bridge ]; then
			ip link add "$dev" type bridge && ip link set "$dev" up
		else
			veth "$dev" "n_$dev" && { [ "$master" = - ] || ip link set "$dev" master "$master"; }
		fi || fail "cannot make $kind $dev"
		if [ "$address" != - ]; then
			ip addr add "$address/$(prefix_of "$mask")" dev "$dev" ||
				fail "cannot give $dev $address/$mask"
		fi
	done </tmp/devices
	cat /tmp/devices
}

# prefix_of DOTTED_MASK: its prefix length.
prefix_of() {
	echo "$1" | awk -F. '{
		n = 0
		for (i = 1; i <= 4; i++)
			for (b = 128; b >= 1; b /= 2)
				if ($i >= b) { n++; $i -= b }
		print n
	}'
}

# The qdiscs of every device but lo, one line each, for comparisons.
qdiscs() {
	for dev in $(links); do
		printf '%s ' "$dev"
		tc -j qdisc show dev "$dev"
		echo
	done
}

# snapshot FILE: what an in-place reload and a rebuild must agree on, the
# HTB classes of the router's devices and the mangle tables (counters left
# out), into FILE.
snapshot() {
	for d in eth0 eth1 ppp0; do
		tc class show dev "$d" | grep '^class htb ' | sed 's/ *$//' | sort
	done >"$1"
	for t in iptables-save ip6tables-save; do
		"$t" -t mangle | grep -v '^#' | sed 's/ \[[0-9]*:[0-9]*\]$//'
	done >>"$1"
}

# The mark rules of one family ("iptables" or "ip6tables"), without
# counters: the control script loads each device's lines into mangle
# chains of its own, QOVATC_<device> and one per protocol below it
# (QOVATC-T_, QOVATC-U_), reached by a goto from QOVATC, and the rules'
# marks into QOVATC-M_<mark> (the fingerprints, QOVATC-S_<device>, are
# left out). Sorted by chain, each chain's rules in their order: save
# tools list chains differently.
marks() {
	"$1-save" -t mangle | grep -E '^-A QOVATC([-_][^ ]+)? ' | grep -v '^-A QOVATC-S_' | by_chain
}

# Packets that met a marking line of device $1 in both families: in the
# device's chains (QOVATC_<dev> and those per protocol below it) a goto to
# a mark's chain or a MARK line; elsewhere a MARK line with "-o DEV".
mark_packets() {
	for t in iptables ip6tables; do
		"$t-save" -c -t mangle
	done | awk -v dev="$1" '
		/^\[/ {
			c = $1; gsub(/[^0-9:]/, "", c); split(c, pb, ":")
			ch = $3; own = ch == "QOVATC_" dev || ch == "QOVATC-T_" dev || ch == "QOVATC-U_" dev
			out = index($0, " -o " dev " ") > 0
			if ((own && ($0 ~ / -g QOVATC-M_[^ ]+$/ || / -j MARK /)) || (!own && out && / -j MARK /)) n += pb[1]
		}
		END { print n + 0 }'
}

by_chain() {
	awk '{ printf "%s\t%09d\t%s\n", $2, NR, $0 }' | LC_ALL=C sort | cut -f3-
}

# Applies through the tool and the library's reload; the control script's
# own view must be "applied": nothing rejected, outputs installed.
reload_ok() {
	must qovatc reload
	[ ! -e /var/lib/qovatc/failed ] || fail "the control script rejected the configuration: $(ls /var/lib/qovatc/failed)"
	[ -f /etc/tc_cmd.sh ] || fail "no /etc/tc_cmd.sh after reload"
}

# flow_in DEV:CLASSID NS PROTO SRC SPORT DST DPORT BYTES: the flow's bytes
# land in that class and in no other leaf class (SRC "-": any address).
flow_in() {
	cls=$1
	shift
	kt flow "$@" --class "$cls" || fail "flow $* is not classified into $cls"
}

# flows_in <<EOF: one flow_in per line "DEV:CLASSID NS PROTO SRC SPORT DST
# DPORT BYTES WHAT..." (class "none": no leaf class at all), in one process.
flows_in() {
	kt flows || fail "flows not classified as the table says (FAILED lines above)"
}

# The mangle file loaded into a scratch namespace, normalised by the same
# tool, laid out as the control script lays it out, is what our chains of
# the running table hold: a goto per device in the file's order; below it
# a jump per protocol its lines name, to a chain of that protocol's lines
# and those without a protocol, and the lines without one; each line
# without its "-o", a MARK line and a RETURN line of the same match (the
# same words) as one goto to the chain of the mark, in their order.
mangle_matches() {
	tool=$1 file=$2
	ip netns add scratch || return 1
	ip netns exec scratch "$tool-restore" <"$file" &&
		ip netns exec scratch "$tool-save" -t mangle | awk '
			function dec(h,   i, v) {
				v = 0
				h = tolower(substr(h, 3))
				for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
				return v
			}
			# the words of a match in order: the save tools keep the order of -m matches as given
			function words(s,   w, c, i, j, x, out) {
				c = split(s, w, " ")
				for (i = 2; i <= c; i++)
					for (j = i; j > 1 && w[j] < w[j - 1]; j--) { x = w[j]; w[j] = w[j - 1]; w[j - 1] = x }
				out = ""
				for (i = 1; i <= c; i++) out = out " " w[i]
				return out
			}
			$1 == "-A" && $2 == "POSTROUTING" {
				d = "" ; m = ""; t = ""
				for (i = 3; i <= NF; i++) {
					if ($i == "-o") { d = $(i + 1); i++; continue }
					if ($i == "-j") { for (; i <= NF; i++) t = t (t == "" ? "" : " ") $i; break }
					m = m (m == "" ? "" : " ") $i
				}
				if (!(d in n)) { devs[++nd] = d; n[d] = 0 }
				line[d, ++n[d]] = m SUBSEP t
			}
			END {
				for (x = 1; x <= nd; x++) {
					d = devs[x]; k = 0
					for (i = 1; i <= n[d]; i++) {
						split(line[d, i], a, SUBSEP)
						split(line[d, i + 1], b, SUBSEP)
						txt = a[1] (a[1] == "" ? "" : " ") a[2]
						if (a[2] ~ /^-j MARK --set-xmark / && i < n[d] && b[2] == "-j RETURN" && words(a[1]) == words(b[1])) {
							split(a[2], w, " ")
							split(w[4], vm, "/")
							mk = dec(vm[1])
							txt = a[1] (a[1] == "" ? "" : " ") "-g QOVATC-M_" mk
							used[mk] = w[4]
							i++
						}
						p = a[1] ~ /(^| )-p tcp( |$)/ ? "tcp" : a[1] ~ /(^| )-p udp( |$)/ ? "udp" : ""
						u[d, ++k] = txt; up[d, k] = p
						if (p != "") has[d, p] = 1
					}
					nu[d] = k
					print "-A QOVATC -o " d " -g QOVATC_" d
					split("tcp T udp U", pc, " ")
					for (q = 1; q <= 3; q += 2) {
						if (!has[d, pc[q]]) continue
						print "-A QOVATC_" d " -p " pc[q] " -g QOVATC-" pc[q + 1] "_" d
						for (i = 1; i <= k; i++)
							if (up[d, i] == pc[q] || up[d, i] == "") print "-A QOVATC-" pc[q + 1] "_" d " " u[d, i]
					}
					for (i = 1; i <= k; i++) if (up[d, i] == "") print "-A QOVATC_" d " " u[d, i]
				}
				for (mk in used) print "-A QOVATC-M_" mk " -j MARK --set-xmark " used[mk]
			}' | by_chain >/tmp/want.rules
	rc=$?
	ip netns del scratch
	[ "$rc" -eq 0 ] || fail "$tool-restore refused $file in a scratch namespace"
	marks "$tool" >/tmp/have.rules
	if ! cmp -s /tmp/want.rules /tmp/have.rules; then
		diff /tmp/want.rules /tmp/have.rules
		fail "the mangle chains of ours of $tool are not what $file loads"
	fi
	n=$(grep -c -- '-g QOVATC-M_' /tmp/have.rules)
	echo "$tool: $n rules of one line loaded, as $file gives them"
}

# The running configuration as text: tc objects of the example's devices
# (no statistics) and both mangle tables (no counters, no dates).
kernel_state() {
	for dev in eth0 eth1 ppp0; do
		for what in qdisc class filter; do
			echo "== $dev $what"
			# the one counter that plain "show" prints
			tc "$what" show dev "$dev" | sed 's/ direct_packets_stat [0-9]*//'
		done
	done
	for t in iptables ip6tables; do
		echo "== $t mangle"
		"$t-save" -t mangle | grep -v '^#' | sed 's/ \[[0-9]*:[0-9]*\]$//'
	done
}

# The standard outputs and the applied copy, by content.
outputs_state() {
	for f in /etc/tc_rules.dump /etc/tc_6_rules.dump /etc/tc_cmd.sh /etc/tc_cmd.sh.reset \
		/run/qovatc/applied/*; do
		if [ -e "$f" ]; then
			sha256sum "$f"
		else
			echo "absent $f"
		fi
	done
}

# same_as FILE WHAT: the current kernel_state and outputs_state are FILE's.
same_as() {
	{ kernel_state; outputs_state; } >/tmp/state.now
	if ! cmp -s "$1" /tmp/state.now; then
		diff "$1" /tmp/state.now
		fail "$2 changed the running configuration or the outputs"
	fi
}

# known_fault "WHAT" CMD...: a check that shows a fault not fixed yet. Its
# failure is reported (QOVATC-KERNEL KNOWN) and does not fail the scenario;
# once it passes the scenario fails, so that whoever fixed it turns the line
# into a plain check.
known_fault() {
	what=$1
	shift
	if "$@"; then
		fail "known fault no longer seen, make it a plain check: $what"
	fi
	echo "QOVATC-KERNEL KNOWN $SCENARIO: $what"
}

# The routed ports of router_up with a modem between the uplink and the far
# side, as a DSL or cable modem is: ppp0's peer "dsl" and "line" bridged in
# the namespace modem, "line" sending to wan through a tbf of MODEM_RATE
# with one second of buffer, so the modem's queue is where an unshaped
# uplink's backlog builds. The LAN hosts and lan1 route through the router
# to wan and back.
#   eth0 -> lan0 (192.168.10.20 .30 .50), eth1 -> lan1 (10.0.1.2),
#   ppp0 203.0.113.45/24 -> modem (dsl | line, tbf) -> wan 203.0.113.1
MODEM_RATE=8mbit
modem_up() {
	veth eth0 lan0 &&
		addr - eth0 192.168.10.1/24 &&
		addr lan0 peer 192.168.10.20/24 192.168.10.30/24 192.168.10.50/24 &&
		ip -n lan0 route add default via 192.168.10.1 &&
		veth eth1 lan1 &&
		addr - eth1 10.0.1.1/24 &&
		addr lan1 peer 10.0.1.2/24 &&
		ip -n lan1 route add default via 10.0.1.1 &&
		ip netns add modem && ip netns add wan &&
		ip link add ppp0 type veth peer name dsl netns modem &&
		ip -n modem link add line type veth peer name peer netns wan &&
		ip -n modem link add mbr type bridge &&
		ip -n modem link set dsl master mbr && ip -n modem link set line master mbr &&
		for d in lo dsl line mbr; do ip -n modem link set "$d" up || return 1; done &&
		ip -n wan link set lo up && ip -n wan link set peer up && ip link set ppp0 up &&
		addr - ppp0 203.0.113.45/24 &&
		addr wan peer 203.0.113.1/24 &&
		ip -n wan route add 192.168.10.0/24 via 203.0.113.45 &&
		ip -n wan route add 10.0.1.0/24 via 203.0.113.45 &&
		tc -n modem qdisc add dev line root tbf rate "$MODEM_RATE" burst 10kb limit 1000000 &&
		sysctl -q -w net.ipv4.ip_forward=1 ||
		fail "cannot build the routed topology with a modem"
}

# under_load SECONDS [kt load options]: kt load with a ping from the LAN host
# 192.168.10.20 to the far side; `fig NAME` then gives its figures
# (ping_median_ms, ping_p90_ms, ping_max_ms, ping_sent, ping_lost, rate1, ...).
under_load() {
	secs=$1
	shift
	rm -f /tmp/load.v
	kt load --seconds "$secs" --ping lan0 203.0.113.1 --vars /tmp/load.v "$@" ||
		fail "kt load $* failed"
}

# fig NAME: a figure of the last kt load --vars /tmp/load.v.
fig() {
	v=$(sed -n "s/^$1=//p" /tmp/load.v)
	[ -n "$v" ] || fail "kt load gave no figure $1"
	echo "$v"
}

# at_most A B: the decimal A is not above the decimal B.
at_most() {
	awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 <= b + 0) }'
}

# The bytes of class CLASSID on DEV as tc -s counts them (0 when absent).
class_bytes() {
	kt classes "$1" | awk -v c="$2" '$2 == c { n = $3 } END { print n + 0 }'
}
