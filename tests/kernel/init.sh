#!/bin/busybox sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# /init of the test VM: loads the modules, mounts the host's root read-only
# over 9p with a tmpfs overlay on top, and runs the guest side in a chroot
# of it. The work directory of the host side comes on the kernel command line.
/bin/busybox --install -s /bin
export PATH=/bin
MARK=QOVATC-KERNEL

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

bail() {
	echo "$MARK FAIL init: $*"
	poweroff -f
}

for m in /mod/*.ko; do
	insmod "$m" || bail "insmod $m"
done

work=
for w in $(cat /proc/cmdline); do
	case $w in
	qovatc_work=*) work=${w#qovatc_work=} ;;
	esac
done
[ -n "$work" ] || bail "no qovatc_work= on the kernel command line"

mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=262144 hostroot /host ||
	bail "cannot mount the host root over 9p"
mount -t tmpfs -o mode=755 tmpfs /rw || bail "cannot mount the overlay's tmpfs"
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work /root ||
	bail "cannot mount the overlay"
mount -t proc proc /root/proc
mount -t sysfs sysfs /root/sys
mount -t devtmpfs devtmpfs /root/dev
mkdir -p /root/dev/pts /root/dev/shm
mount -t devpts devpts /root/dev/pts
mount -t tmpfs tmpfs /root/dev/shm
# a fresh /run (ip netns keeps its mounts there); /tmp stays the host's
# through the overlay, since the work directory may live in it
mount -t tmpfs tmpfs /root/run
# after a line break: the firmware leaves escape sequences on the line
printf '\n%s BOOT %ss to the guest\n' "$MARK" "$(cut -d' ' -f1 /proc/uptime)"

[ -r "/root$work/config" ] || bail "no $work/config from the host"
# shellcheck source=/dev/null
. "/root$work/config"
chroot /root /bin/sh "$QK_SRC/tests/kernel/guest.sh" "$work" </dev/null
echo "$MARK EXIT $?"
poweroff -f
