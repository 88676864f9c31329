# SPDX-License-Identifier: LGPL-2.1-or-later
# A reload changes only what changed. A TCP flow that the router sends
# under a rule capped at 64 kB/s runs through five reloads, each after a
# one-rule change of another rule (a rate; a rule added; the rule in the
# middle removed; a rule disabled; a link rate): it never runs above 105 %
# of its cap over any second, its class keeps its counters and drops
# nothing, and eth0's root is never deleted. After each reload the kernel's
# classes and mark chains are what a rebuild gives: the same five changes
# are replayed with "reload --rebuild", which is also the reference run of
# this boot (bytes above the cap per reload, time without a root). Last, a
# device made anew between two reloads is built anew, not patched.
# timeout: 600
system routed
router_up
must qovatc set eth0 1 --min 32 --max 64
must ip link set dev eth0 gso_max_segs 1
rm -rf /tmp/rules0
cp -R /etc/tc /tmp/rules0 || fail "cannot keep the rules"

CAP=64000 # bytes/s, the class's ceiling
GAP=2     # seconds between reloads (a reload takes 5 to 8 s in the VM)

cat >/tmp/series.py <<'EOF'
import socket, sys, time
mode = sys.argv[1]
if mode == "sink":
    port, out, seconds = int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.listen(1)
    open(out + ".ready", "w").close()
    c, _ = s.accept()
    c.settimeout(0.5)
    t0, wall = time.monotonic(), time.time()
    buckets = {}
    while time.monotonic() < t0 + seconds:
        try:
            d = c.recv(65536)
        except socket.timeout:
            continue
        if not d:
            break
        k = int((time.monotonic() - t0) * 10)
        buckets[k] = buckets.get(k, 0) + len(d)
    with open(out, "w") as f:
        f.write("%.3f\n" % wall)
        for k in range(max(buckets) + 1 if buckets else 0):
            f.write("%d\n" % buckets.get(k, 0))
elif mode == "send":
    dst, port, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    c = socket.create_connection((dst, port))
    c.settimeout(0.5)
    buf, end = b"x" * 65536, time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            c.send(buf)
        except socket.timeout:
            pass
    c.close()
elif mode == "judge":
    # the largest second (sliding, 100 ms steps) after the first, and per
    # reload the bytes above the cap from its start to 2 s after its end
    series, cap, marks = sys.argv[2], float(sys.argv[3]), sys.argv[4]
    lines = open(series).read().split()
    wall, b = float(lines[0]), [int(x) for x in lines[1:]]
    top = max(sum(b[i:i + 10]) for i in range(10, max(11, len(b) - 10)))
    excess = []
    for m in open(marks).read().splitlines():
        t1, t2 = (float(x) - wall for x in m.split())
        lo, hi = max(0, int(t1 * 10)), int((t2 + 2) * 10) + 1
        if hi > len(b):
            sys.exit("the flow ended before reload %d did" % (len(excess) + 1))
        excess.append(max(0, sum(b[lo:hi]) - cap * (hi - lo) / 10))
    print("%d %.1f %s" % (top, 100.0 * top / cap, " ".join("%d" % e for e in excess)))
elif mode == "gaps":
    # seconds each deletion of an HTB root of dev left it without one (tc -ts monitor)
    dev, t, gone, out = sys.argv[3], None, None, []
    import datetime
    for line in open(sys.argv[2]):
        if line.startswith("Timestamp:"):
            w = line.split()
            t = datetime.datetime.strptime(" ".join(w[1:6]), "%a %b %d %H:%M:%S %Y").timestamp() + int(w[6]) / 1e6
            continue
        if line.startswith("["):
            # iproute2 6.1: "[2027-01-01T06:27:11.414652] deleted qdisc ..."
            stamp, line = line[1:].split("]", 1)
            t = datetime.datetime.fromisoformat(stamp).timestamp()
        w = line.split()
        if ("dev", dev) not in zip(w, w[1:]) or "root" not in w or "htb" not in w:
            continue
        if w[0] == "deleted" and gone is None:
            gone = t
        elif w[0] == "qdisc" and gone is not None:
            out.append(t - gone)
            gone = None
    print(" ".join("%.3f" % g for g in out))
EOF

# The five one-rule changes, none of them to eth0's rule 1.
change() {
	case $1 in
	1) must qovatc set eth0 2 --max 10000 ;;
	2) must qovatc add eth0 --ports 9000:dest --protocol tcp --min 5 --max 300 ;;
	3) must qovatc remove eth0 2 ;;
	4) must qovatc disable eth0 3 ;;
	5) must qovatc link eth0 --rate 1000 ;;
	esac
}

# 11:101's bytes and drops, as tc -s counts them.
counters() {
	tc -s class show dev eth0 | awk '
		$1 == "class" { on = ($3 == "11:101") }
		on && $1 == "Sent" { b = $2; d = $7; sub(/,$/, "", d) }
		END { print b + 0, d + 0 }'
}

# run MODE: the flow through the five reloads, "inplace" or "rebuild".
run() {
	mode=$1
	rm -rf /etc/tc
	cp -R /tmp/rules0 /etc/tc || fail "cannot put the rules back"
	must qovatc reload --rebuild
	: >"/tmp/marks.$mode"
	tc -ts monitor >"/tmp/mon.$mode" 2>&1 &
	mon=$!
	rm -f "/tmp/series.$mode" "/tmp/series.$mode.ready"
	# the flow runs until the last reload is 3 s behind it
	ip netns exec lan0 python3 /tmp/series.py sink 5050 "/tmp/series.$mode" 280 &
	sink=$!
	i=0
	while [ ! -f "/tmp/series.$mode.ready" ] && [ "$i" -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
	python3 /tmp/series.py send 192.168.10.50 5050 280 &
	sender=$!
	sleep 3
	read -r bytes drops <<EOF
$(counters)
EOF
	for n in 1 2 3 4 5; do
		step "$mode: change $n"
		change "$n"
		t1=$(date +%s.%N)
		if [ "$mode" = rebuild ]; then must qovatc reload --rebuild; else must qovatc reload; fi
		t2=$(date +%s.%N)
		echo "$t1 $t2" >>"/tmp/marks.$mode"
		echo "$mode reload $n: $(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.2f", b - a }') s"
		snapshot "/tmp/snap.$mode.$n"
		[ "$mode" = rebuild ] || kt tree /etc/tc_cmd.sh >/dev/null ||
			fail "change $n: the kernel's tree differs from /etc/tc_cmd.sh: $(kt tree /etc/tc_cmd.sh)"
		read -r now_bytes now_drops <<EOF
$(counters)
EOF
		if [ "$mode" = inplace ]; then
			[ "$now_bytes" -ge "$bytes" ] || fail "change $n: 11:101 counted $now_bytes bytes after $bytes: made anew"
			[ "$now_drops" -eq "$drops" ] || fail "change $n: 11:101 dropped $((now_drops - drops)) packets"
		fi
		bytes=$now_bytes drops=$now_drops
		sleep "$GAP"
	done
	sleep 1
	kill "$sender"
	wait "$sender" 2>/dev/null
	wait "$sink"
	kill "$mon"
	wait "$mon" 2>/dev/null
	[ -s "/tmp/series.$mode" ] || fail "$mode: the sink measured nothing"
}

run inplace
run rebuild

python3 /tmp/series.py judge /tmp/series.inplace "$CAP" /tmp/marks.inplace >/tmp/judge.inplace ||
	fail "cannot judge the flow of the reloads in place"
python3 /tmp/series.py judge /tmp/series.rebuild "$CAP" /tmp/marks.rebuild >/tmp/judge.rebuild ||
	fail "cannot judge the flow of the rebuilds"
read -r _ top_in excess_in </tmp/judge.inplace
read -r _ top_rb excess_rb </tmp/judge.rebuild
gaps_in=$(python3 /tmp/series.py gaps /tmp/mon.inplace eth0)
gaps_rb=$(python3 /tmp/series.py gaps /tmp/mon.rebuild eth0)
took() {
	awk '{ t += $2 - $1 } END { printf "%.1f", t }' "/tmp/marks.$1"
}
note "five reloads took $(took inplace) s in place, $(took rebuild) s rebuilt"
note "in place: largest second ${top_in}% of the 64 kB/s cap; bytes above the cap per reload: $excess_in; eth0 without a root: ${gaps_in:-never}"
note "rebuilt (reference, same boot): largest second ${top_rb}% of the cap; bytes above the cap per reload: $excess_rb; eth0 without a root (s): ${gaps_rb:-not seen}"
[ -n "$gaps_rb" ] || fail "the monitor saw no root deleted by the rebuilds: $(head -c 600 /tmp/mon.rebuild)"
at_most "$top_in" 105 || fail "in place, the flow ran at ${top_in}% of its cap over a second"
[ -z "$gaps_in" ] || fail "in place, eth0's root was deleted: without one for $gaps_in s"

for n in 1 2 3 4 5; do
	diff -u "/tmp/snap.rebuild.$n" "/tmp/snap.inplace.$n" ||
		fail "after change $n the kernel differs from a rebuild"
done

step "a device made anew between two reloads is built anew"
ip link del eth1
ip netns del lan1
if ! veth eth1 lan1 || ! addr - eth1 10.0.1.1/24 2001:db8:11::1/64 || ! addr lan1 peer 10.0.1.2/24; then
	fail "cannot make eth1 again"
fi
must qovatc set eth1 1 --max 900
qovatc reload >/tmp/anew.out 2>&1 || fail "reload after eth1 was made anew: $(cat /tmp/anew.out)"
grep -q 'eth1: its tree is built anew' /tmp/anew.out || fail "eth1 was not built anew: $(cat /tmp/anew.out)"
kt tree --ipv6 /etc/tc_cmd.sh || fail "the kernel's tree differs from /etc/tc_cmd.sh"
