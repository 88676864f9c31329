#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Kernel test stage: installs the build into a staging root, boots a stock
# kernel under qemu with the host's root (read-only, a tmpfs overlay on top)
# and runs the scenarios inside it against real tc, iptables and traffic.
#
#   run.sh BUILD_DIR SOURCE_DIR CMAKE [SCENARIO...]
#
# A SCENARIO is a file name under scenarios/ or a prefix of one ("03"), or
# the absolute path of a fragment written like one (the benchmarks in bench/).
# Verdicts leave the VM as marker lines on its serial console; on failure
# the whole console is printed. Exit 77 (skip) only when qemu or a kernel
# image with its modules is not installed.
#
# Environment: QOVATC_KERNEL (kernel release to boot, default the newest in
# /boot with modules), QOVATC_KERNEL_TIMEOUT (seconds for the VM, default
# 3300; a guard against a hung VM, not the budget), QOVATC_KERNEL_KEEP=1
# keeps the work directory, QOVATC_KERNEL_SCENARIO_TIMEOUT the seconds one
# scenario may take (default 300), QOVATC_BENCH_ROUNDS the rounds of a
# benchmark (default 5), QOVATC_BENCH_S2 the interfaces and rules per
# interface of the large benchmark system (default "32 1000"),
# QOVATC_KERNEL_MEM the VM's memory in MB (default 768), QOVATC_KERNEL_DEBS
# a directory with the Debian packages for the scenarios that install them
# (default: built here).
set -u
[ $# -ge 3 ] || { echo "usage: run.sh BUILD_DIR SOURCE_DIR CMAKE [SCENARIO...]" >&2; exit 2; }
BUILD=$1 SRC=$2 CMAKE=$3
shift 3
# the guest sees the host's paths as they are, so they must be absolute
BUILD=$(cd "$BUILD" && pwd) || { echo "run.sh: no build directory $1" >&2; exit 2; }
HERE=$SRC/tests/kernel
MARK=QOVATC-KERNEL
T0=$(date +%s)

skip() {
	echo "SKIP: $*"
	exit 77
}
die() {
	echo "kernel stage: $*" >&2
	exit 1
}

QEMU=$(command -v qemu-system-x86_64) ||
	skip "qemu-system-x86_64 is not installed (Debian: qemu-system-x86)"

# The newest kernel that has both an image and its modules.
pick_kernel() {
	if [ -n "${QOVATC_KERNEL:-}" ]; then
		echo "$QOVATC_KERNEL"
		return
	fi
	for img in $(printf "%s\n" /boot/vmlinuz-* | sort -rV); do
		v=${img#/boot/vmlinuz-}
		if [ -f "/lib/modules/$v/modules.dep" ]; then
			echo "$v"
			return
		fi
	done
}
KVER=$(pick_kernel)
[ -n "$KVER" ] && [ -r "/boot/vmlinuz-$KVER" ] && [ -f "/lib/modules/$KVER/modules.dep" ] ||
	skip "no kernel image with modules in /boot and /lib/modules (Debian: linux-image-amd64)"
KERNEL=/boot/vmlinuz-$KVER
MODDIR=/lib/modules/$KVER

# From here on a missing piece is a failure: CI installs all of it.
BUSYBOX=$(command -v busybox) || die "busybox is not installed (Debian: busybox-static)"
# a static binary names no program interpreter
! grep -qa '/ld-linux' "$BUSYBOX" || die "$BUSYBOX is not statically linked (Debian: busybox-static)"
command -v python3 >/dev/null || die "python3 is not installed"
[ -x "$(command -v tc)" ] || die "tc is not installed (Debian: iproute2)"
for t in iptables-legacy-restore iptables-nft-restore; do
	command -v "$t" >/dev/null || die "$t is not installed (Debian: iptables)"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qovatc-kernel.XXXXXX") || die "cannot create a work directory"
if [ "${QOVATC_KERNEL_KEEP:-0}" = 1 ]; then
	trap 'echo "work directory kept: $WORK"' EXIT
else
	trap 'rm -rf "$WORK"' EXIT
fi

# The shipped tree, as a package would lay it out.
STAGE=$WORK/stage
DESTDIR=$STAGE "$CMAKE" --install "$BUILD" --prefix /usr >"$WORK/install.log" 2>&1 || {
	cat "$WORK/install.log" >&2
	die "cmake --install into $STAGE failed"
}

# Scenarios to run, in name order.
: >"$WORK/scenarios"
if [ $# -eq 0 ]; then
	set -- ""
fi
for want in "$@"; do
	found=
	case $want in
	/*.sh)
		[ -f "$want" ] || die "no scenario file $want"
		echo "$want" >>"$WORK/scenarios"
		continue
		;;
	esac
	for f in "$HERE"/scenarios/*.sh; do
		case $(basename "$f") in
		"$want"*) echo "$f" >>"$WORK/scenarios"; found=1 ;;
		esac
	done
	[ -n "$found" ] || die "no scenario matches '$want'"
done
sort -u -o "$WORK/scenarios" "$WORK/scenarios"
# One run per iptables backend that a scenario names in a line
# "# iptables: legacy nft" (default: legacy).
while read -r f; do
	backends=$(sed -n 's/^# iptables: //p' "$f" | head -n 1)
	for b in ${backends:-legacy}; do
		echo "$f $b"
	done
done <"$WORK/scenarios" >"$WORK/runs"
mv "$WORK/runs" "$WORK/scenarios"

# The Debian packages, for scenarios that install them (those naming
# QK_DEBS): QOVATC_KERNEL_DEBS names a directory that holds them (make deb
# writes build/deb); else they are built from this tree when
# dpkg-buildpackage and debhelper are installed; else those scenarios skip.
DEBS=
if [ -n "$(cut -d' ' -f1 "$WORK/scenarios" | xargs grep -l QK_DEBS 2>/dev/null)" ]; then
	if [ -n "${QOVATC_KERNEL_DEBS:-}" ]; then
		DEBS=$(cd "$QOVATC_KERNEL_DEBS" && pwd) || die "no directory $QOVATC_KERNEL_DEBS (QOVATC_KERNEL_DEBS)"
	elif command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null; then
		d0=$(date +%s)
		# its verdict on lintian's report is the package tests' concern
		JOBS=${JOBS:-2} sh "$SRC/scripts/build-deb.sh" "$WORK/deb" >"$WORK/deb.log" 2>&1
		ls "$WORK"/deb/qovatc_*.deb >/dev/null 2>&1 || {
			cat "$WORK/deb.log" >&2
			die "scripts/build-deb.sh built no package"
		}
		DEBS=$WORK/deb
		echo "Debian packages built in $(($(date +%s) - d0))s"
	else
		echo "no QOVATC_KERNEL_DEBS and no dpkg-buildpackage or debhelper: the package scenarios skip"
	fi
fi

# Modules the scenarios need, each after its dependencies (from modules.dep).
WANT="virtio_pci 9pnet_virtio 9p overlay ip_tables ip6_tables iptable_mangle
	ip6table_mangle xt_mark xt_multiport xt_iprange xt_tcpudp sch_htb sch_sfq
	cls_fw veth bridge br_netfilter crc32c_generic libcrc32c nfnetlink nf_tables
	nft_compat sch_tbf sch_fq_codel sch_cake"
awk -v want="$WANT" -v builtin="$MODDIR/modules.builtin" '
	function base(p) { sub(/.*\//, "", p); sub(/\.ko(\.[a-z]+)?$/, "", p); gsub(/-/, "_", p); return p }
	function visit(m,   n, i, d) {
		if (m in done) return
		done[m] = 1
		if (!(m in path)) {
			if (!(m in inkernel)) { print "missing " m; bad = 1 }
			return
		}
		n = split(deps[m], d, " ")
		for (i = n; i >= 1; i--) visit(base(d[i]))
		print "load " path[m]
	}
	BEGIN { while ((getline l < builtin) > 0) inkernel[base(l)] = 1 }
	{ sub(/:$/, "", $1); m = base($1); path[m] = $1; $1 = ""; deps[m] = $0 }
	END { n = split(want, w, /[ \t\n]+/); for (i = 1; i <= n; i++) if (w[i] != "") visit(w[i]); exit bad }
' "$MODDIR/modules.dep" >"$WORK/modules" || {
	cat "$WORK/modules" >&2
	die "kernel $KVER lacks modules the scenarios need"
}

# The initramfs: busybox, the modules (decompressed) and the init script.
INITRD=$WORK/initrd
mkdir -p "$INITRD/bin" "$INITRD/mod" "$INITRD/proc" "$INITRD/sys" "$INITRD/dev" \
	"$INITRD/host" "$INITRD/rw" "$INITRD/root"
cp "$BUSYBOX" "$INITRD/bin/busybox"
cp "$HERE/init.sh" "$INITRD/init"
chmod 755 "$INITRD/init"
i=0
sed -n 's/^load //p' "$WORK/modules" | while read -r m; do
	i=$((i + 1))
	out=$INITRD/mod/$(printf '%02d' "$i")-$(basename "${m%%.ko*}").ko
	case $m in
	*.ko) cp "$MODDIR/$m" "$out" ;;
	*.ko.xz) "$BUSYBOX" xz -dc "$MODDIR/$m" >"$out" ;;
	*.ko.gz) "$BUSYBOX" gunzip -c "$MODDIR/$m" >"$out" ;;
	*.ko.zst) zstd -qdc "$MODDIR/$m" >"$out" ;;
	*) false ;;
	esac || die "cannot unpack module $m"
done || exit 1
(cd "$INITRD" && find . | "$BUSYBOX" cpio -o -H newc 2>/dev/null) >"$WORK/initrd.cpio" ||
	die "cannot pack the initramfs"

# What the guest needs to know; the work directory is visible inside the VM.
cat >"$WORK/config" <<EOF
QK_SRC='$SRC'
QK_STAGE='$STAGE'
QK_SCENARIOS='$WORK/scenarios'
QK_BUILD='$BUILD'
QK_DEBS='$DEBS'
QK_SCENARIO_TIMEOUT='${QOVATC_KERNEL_SCENARIO_TIMEOUT:-300}'
QK_BENCH_ROUNDS='${QOVATC_BENCH_ROUNDS:-5}'
QK_BENCH_SIZE='${QOVATC_BENCH_S2:-32 1000}'
EOF

TIMEOUT=${QOVATC_KERNEL_TIMEOUT:-3300}
T1=$(date +%s)
timeout -k 5 "$TIMEOUT" "$QEMU" -accel tcg,thread=multi -smp 2 -m "${QOVATC_KERNEL_MEM:-768}" \
	-nographic -no-reboot -nic none -monitor none -serial stdio \
	-kernel "$KERNEL" -initrd "$WORK/initrd.cpio" \
	-append "console=ttyS0 quiet panic=-1 qovatc_work=$WORK" \
	-virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
	</dev/null >"$WORK/console.raw" 2>&1
qemu_rc=$?
T2=$(date +%s)
tr -d '\r' <"$WORK/console.raw" >"$WORK/console"

# The verdict: every chosen scenario passed and the guest finished.
grep "^$MARK " "$WORK/console" >"$WORK/markers"
expected=$(wc -l <"$WORK/scenarios")
passed=$(grep -c "^$MARK PASS " "$WORK/markers")
skipped=$(grep -c "^$MARK SKIP " "$WORK/markers")
ok=1
grep -q "^$MARK DONE" "$WORK/markers" || ok=0
[ "$((passed + skipped))" -eq "$expected" ] || ok=0
grep -q "^$MARK FAIL " "$WORK/markers" && ok=0

if [ "$ok" = 0 ]; then
	echo "===== VM console (kernel $KVER) ====="
	cat "$WORK/console"
	echo "===== end of VM console ====="
	[ "$qemu_rc" = 124 ] && echo "the VM did not finish within ${TIMEOUT}s"
fi
inside=$(awk '/^'"$MARK"' (PASS|FAIL|SKIP) / { sub(/s$/, "", $4); n += $4 } END { print n + 0 }' "$WORK/markers")
echo "kernel $KVER; VM $((T2 - T1))s (qemu exit $qemu_rc): scenarios ${inside}s, boot, set-up and power-off $((T2 - T1 - inside))s; whole stage $((T2 - T0))s"
grep -E "^$MARK (PASS|FAIL|SKIP|NOTE|KNOWN|DONE|BOOT)" "$WORK/markers"
if [ "$ok" = 0 ]; then
	echo "kernel stage FAILED: $passed of $expected scenarios passed"
	exit 1
fi
echo "kernel stage passed: $passed scenarios, $skipped skipped"
