#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Measuring side of the kernel scenarios (runs inside the test VM as root).

  flow NS PROTO SRC SPORT DST DPORT BYTES [--class DEV:CLASSID] [--devs D,..]
       [--from NS] [--rate-file F] [--stats-file F]
      sends BYTES from SRC:SPORT (port 0: any) in the router's namespace to
      a sink at DST:DPORT in namespace NS; prints what arrived and how fast.
      With --class: the bytes must land in that class and in no other leaf
      class of the devices ("none": in no leaf class at all).
  flows                the same for each line "CLASS NS PROTO SRC SPORT DST DPORT BYTES
                       WHAT..." of stdin ("-" for any SRC); fails if any fails
  classes DEV...       leaf class counters as "dev classid bytes packets"
  tree SCRIPT [--ipv6] the kernel holds exactly what the tc script builds, and
                       each rule class has its leaf (sfq, fq_codel, cake) and fw filters
  status               `qovatc --json status` agrees with tc and both mangle tables
  isrun                prints QOVAFwTcIsRun() of the installed library
  reload DIR           prints QOVAFwTcRuleReload(DIR) of the installed library
  load --seconds S [--warmup W] [--bulk FROM SRC SPORT TO DST DPORT]...
       [--udp FROM SRC SPORT TO DST DPORT RATE SIZE]... [--ping FROM DST]
       [--vars F]
      traffic at once for W + S seconds, measured over the last S: bulk TCP
      uploads, UDP paced at RATE bytes/s in datagrams of SIZE bytes, and
      ICMP echoes every 50 ms (FROM "-": the router's namespace, SRC "-":
      any). Prints each flow's rate at its sink and the round trips
      (median, 90th percentile, max, lost); F gets them as shell
      assignments (rate1.., ping_median_ms, ping_p90_ms, ping_max_ms,
      ping_sent, ping_lost).
"""
import argparse
import ctypes
import json
import os
import re
import socket
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
CHUNK = 65536
DATAGRAM = 1000
# bytes a default class may gain beside a flow that is not its own (or a
# tenth of the flow's)
NOISE = 1000


def die(msg):
    print(f"kt: {msg}", file=sys.stderr)
    sys.exit(1)


def run(argv, check=True):
    p = subprocess.run(argv, capture_output=True, text=True)
    if check and p.returncode != 0:
        die(f"{' '.join(argv)} failed ({p.returncode}): {p.stderr.strip()}")
    return p


def enter_netns(ns):
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), f"setns {ns}")
    os.close(fd)


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


# ---- flows ----------------------------------------------------------------

def sink(ns, proto, addr, port, ready_w, result_w, idle):
    """Child: receives one flow in namespace ns, reports bytes and timing."""
    enter_netns(ns)
    kind = socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM
    s = socket.socket(family(addr), kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    got, first, last = 0, None, None
    if proto == "tcp":
        s.listen(1)
        os.write(ready_w, b"r")
        s.settimeout(30)
        c, _ = s.accept()
        c.settimeout(60)
        while True:
            b = c.recv(CHUNK)
            if not b:
                break
            now = time.monotonic()
            first = first or now
            last = now
            got += len(b)
        c.close()
    else:
        os.write(ready_w, b"r")
        s.settimeout(idle)
        try:
            while True:
                b, _ = s.recvfrom(CHUNK)
                if b.startswith(b"END"):
                    break
                now = time.monotonic()
                first = first or now
                last = now
                got += len(b)
        except socket.timeout:
            pass
    # the monotonic clock is the machine's, so the sender can use "last"
    os.write(result_w, json.dumps({"bytes": got, "first": first, "last": last}).encode())


def send(proto, src, sport, dst, dport, nbytes):
    kind = socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM
    s = socket.socket(family(dst), kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if src or sport:
        s.bind((src or ("::" if family(dst) == socket.AF_INET6 else "0.0.0.0"), sport))
    s.connect((dst, dport))
    if proto == "tcp":
        block = b"q" * CHUNK
        left = nbytes
        while left > 0:
            left -= s.send(block[:min(left, CHUNK)])
        s.shutdown(socket.SHUT_WR)
        s.settimeout(120)
        while s.recv(CHUNK):
            pass
    else:
        # paced well below every ceiling of the example, so no leaf drops
        block = b"q" * DATAGRAM
        left = nbytes
        while left > 0:
            n = min(left, DATAGRAM)
            s.send(block[:n])
            left -= n
            time.sleep(0.001)
        time.sleep(0.2)
        # a few ends in case one is lost; once the sink is gone the
        # kernel answers the rest with "connection refused"
        for _ in range(3):
            try:
                s.send(b"END")
            except ConnectionRefusedError:
                break
            time.sleep(0.05)
    s.close()


def flow(ns, proto, src, sport, dst, dport, nbytes, from_ns=None):
    ready_r, ready_w = os.pipe()
    result_r, result_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        os.close(result_r)
        code = 0
        try:
            sink(ns, proto, dst, dport, ready_w, result_w, 3.0)
        except Exception as e:  # reported by the parent as a short result
            print(f"kt: sink: {e}", file=sys.stderr)
            code = 1
        os._exit(code)
    os.close(ready_w)
    os.close(result_w)
    if os.read(ready_r, 1) != b"r":
        os.waitpid(pid, 0)
        die(f"the sink in {ns} did not start")
    start = time.monotonic()
    if from_ns:
        sender = os.fork()
        if sender == 0:
            code = 0
            try:
                enter_netns(from_ns)
                send(proto, src, sport, dst, dport, nbytes)
            except Exception as e:
                print(f"kt: sender in {from_ns}: {e}", file=sys.stderr)
                code = 1
            os._exit(code)
        _, status = os.waitpid(sender, 0)
        if status != 0:
            os.waitpid(pid, 0)
            die(f"the sender in {from_ns} failed")
    else:
        send(proto, src, sport, dst, dport, nbytes)
    out = b""
    while True:
        b = os.read(result_r, 4096)
        if not b:
            break
        out += b
    os.waitpid(pid, 0)
    if not out:
        die(f"the sink in {ns} gave no result")
    r = json.loads(out)
    # from the sender's first move to the sink's last byte: timed at the
    # sink alone, a late first read would swallow what queued meanwhile
    r["seconds"] = r["last"] - start if r["last"] is not None else 0.0
    return r


# ---- the kernel's view -----------------------------------------------------

UNITS = {"bit": 1, "Kbit": 1e3, "Mbit": 1e6, "Gbit": 1e9, "Tbit": 1e12}


def bits(text):
    m = re.fullmatch(r"([0-9.]+)([A-Za-z]*)", text)
    if not m or m.group(2) not in UNITS:
        die(f"unreadable rate '{text}'")
    return float(m.group(1)) * UNITS[m.group(2)]


def classes(dev):
    """HTB classes of dev from `tc -s class show` (its JSON form lacks them)."""
    out = run(["tc", "-s", "class", "show", "dev", dev]).stdout
    found, cur = {}, None
    for line in out.splitlines():
        t = line.split()
        if len(t) >= 3 and t[0] == "class" and t[1] != "htb":
            # a leaf's own classes (fq_codel's flows, cake's tins)
            cur = None
        elif len(t) >= 3 and t[0] == "class":
            kv = dict(zip(t[3::2], t[4::2]))
            cur = found[t[2]] = {
                "kind": t[1],
                "parent": "root" if t[3] == "root" else kv.get("parent"),
                "prio": int(kv["prio"]) if "prio" in kv else None,
                "rate": bits(kv["rate"]) if "rate" in kv else None,
                "ceil": bits(kv["ceil"]) if "ceil" in kv else None,
                "bytes": 0, "packets": 0, "drops": 0,
            }
            if t[3] == "root":
                kv = dict(zip(t[4::2], t[5::2]))
                cur.update(rate=bits(kv["rate"]), ceil=bits(kv["ceil"]))
        elif cur is not None and len(t) >= 4 and t[0] == "Sent":
            cur["bytes"], cur["packets"] = int(t[1]), int(t[3])
            if "(dropped" in t:
                cur["drops"] = int(t[t.index("(dropped") + 1].rstrip(","))
    return found


def leaves(devs):
    """Counters of every level-2 class (parent not the root) of devs."""
    snap = {}
    for dev in devs:
        for cid, c in classes(dev).items():
            if c["parent"] != "root":
                snap[(dev, cid)] = c
    return snap


def shaped_devices():
    out = run(["ip", "-j", "link", "show"]).stdout
    devs = []
    for link in json.loads(out):
        q = json.loads(run(["tc", "-j", "qdisc", "show", "dev", link["ifname"], "root"]).stdout or "[]")
        if any(x.get("kind") == "htb" for x in q):
            devs.append(link["ifname"])
    return devs


def check_flow(a):
    """Runs flow a; True when it arrived whole and, with a.cls, in that class alone."""
    devs = a.devs.split(",") if a.devs else shaped_devices()
    before = leaves(devs)
    r = flow(a.ns, a.proto, a.src, a.sport, a.dst, a.dport, a.bytes, getattr(a, "from_ns", None))
    # HTB counts a packet when it leaves; the sink saw it, so it has left
    after = leaves(devs)
    rate = r["bytes"] / r["seconds"] if r["seconds"] > 0 else 0.0
    print(f"flow {a.proto} {a.src or '*'}:{a.sport} -> {a.dst}:{a.dport}: "
          f"{r['bytes']} of {a.bytes} bytes in {r['seconds']:.2f}s, {rate / 1000:.1f} kB/s")
    ok = True
    if a.proto == "tcp" and r["bytes"] != a.bytes:
        print(f"  the sink received {r['bytes']} bytes, not {a.bytes}")
        ok = False
    if a.proto == "udp" and r["bytes"] < a.bytes * 0.9:
        print(f"  the sink received only {r['bytes']} of {a.bytes} bytes")
        ok = False
    grew = 0
    if a.cls:
        # "none": the flow matches no rule, so no leaf class may see it
        dev, cid = a.cls.split(":", 1) if a.cls != "none" else ("", "")
        if a.cls != "none" and (dev, cid) not in after:
            print(f"  no class {cid} on {dev}; classes: {sorted(after)}")
            return False
        for key in sorted(after):
            d = after[key]["bytes"] - before.get(key, {"bytes": 0})["bytes"]
            if key == (dev, cid):
                grew = d
                print(f"  {dev} {cid}: +{d} bytes (expected: at least {a.bytes})")
                if d < a.bytes:
                    ok = False
            elif 0 < d <= max(NOISE, a.bytes // 10) and key[1].endswith(":500"):
                # a link's default class takes the device's own chatter (ARP,
                # neighbour discovery) and a forwarded flow's acknowledgements
                print(f"  {key[0]} {key[1]}: +{d} bytes, the device's own packets or acknowledgements")
            elif d != 0:
                print(f"  {key[0]} {key[1]}: +{d} bytes, but this flow belongs to {a.cls}")
                ok = False
        if a.cls == "none" and ok:
            print("  no leaf class saw it")
    if a.rate_file:
        with open(a.rate_file, "w") as f:
            f.write(f"{rate:.0f}\n")
    if a.stats_file:
        # the payload rate at the sink, the class's rate (its bytes, headers
        # included, over the same time) and the seconds
        wire = grew / r["seconds"] if r["seconds"] > 0 else 0.0
        with open(a.stats_file, "w") as f:
            f.write(f"{rate:.0f} {wire:.0f} {r['seconds']:.3f}\n")
    return ok


def cmd_flow(a):
    sys.exit(0 if check_flow(a) else 1)


def cmd_flows(a):
    """Lines "CLASS NS PROTO SRC SPORT DST DPORT BYTES WHAT..." on stdin, "#" comments."""
    failed = []
    for line in sys.stdin:
        t = line.split()
        if not t or t[0].startswith("#"):
            continue
        if len(t) < 8:
            die(f"a flow line needs 8 fields: {line.strip()}")
        f = argparse.Namespace(cls=t[0], ns=t[1], proto=t[2], src="" if t[3] == "-" else t[3],
                               sport=int(t[4]), dst=t[5], dport=int(t[6]), bytes=int(t[7]),
                               devs=a.devs, rate_file=None, stats_file=None)
        print(f"-- {' '.join(t[8:])}")
        if not check_flow(f):
            failed.append(line.strip())
    for line in failed:
        print(f"  FAILED: {line}")
    sys.exit(1 if failed else 0)


def cmd_classes(a):
    for dev in a.devs:
        for cid, c in sorted(classes(dev).items()):
            if c["parent"] != "root":
                print(dev, cid, c["bytes"], c["packets"])


TC_ROOT = re.compile(r"tc qdisc add dev (\S+) root handle (\d+):((?: stab)?(?: overhead \d+)?(?: linklayer \w+)?) "
                     r"htb default (\d+) r2q (\d+)$")
TC_CLASS = re.compile(r"tc class add dev (\S+) parent (\S+) classid (\S+) htb rate (\d+)kbps "
                      r"ceil (\d+)kbps(?: prio (\d+))? quantum (\d+)$")
TC_LEAF = re.compile(r"tc qdisc add dev (\S+) parent (\S+) handle (\d+): (sfq|fq_codel|cake)( besteffort)?$")
TC_FILTER = re.compile(r"tc filter add dev (\S+) parent (\d+): protocol (ip|ipv6) handle (\d+) "
                       r"fw classid (\S+)$")


def script_tree(path):
    """What the tc script builds, per device, from its add lines."""
    want = {}
    for line in open(path):
        line = line.strip()
        if not line.startswith("tc ") or " del " in line:
            continue
        m = TC_ROOT.match(line)
        if m:
            d = want.setdefault(m[1], {"classes": {}, "leaves": {}, "filters": set()})
            d["root"] = (m[2] + ":", "0x" + m[4], int(m[5]))
            d["stab"] = m[3].split()[1:]
            continue
        m = TC_CLASS.match(line)
        if m:
            d = want.setdefault(m[1], {"classes": {}, "leaves": {}, "filters": set()})
            parent = "root" if m[2].endswith(":") else m[2]
            d["classes"][m[3]] = (parent, int(m[4]) * 8000, int(m[5]) * 8000,
                                  int(m[6]) if m[6] else None)
            continue
        m = TC_LEAF.match(line)
        if m:
            want[m[1]]["leaves"][m[3] + ":"] = (m[2], m[4])
            continue
        m = TC_FILTER.match(line)
        if m:
            want[m[1]]["filters"].add((m[3], "0x%x" % int(m[4]), m[5]))
            continue
        die(f"{path}: a line this check does not know: {line}")
    return want


def kernel_filters(dev):
    out = run(["tc", "filter", "show", "dev", dev]).stdout
    found = set()
    for line in out.splitlines():
        t = line.split()
        if "fw" in t and "handle" in t and "classid" in t:
            found.add((t[t.index("protocol") + 1], t[t.index("handle") + 1], t[t.index("classid") + 1]))
    return found


def close(a, b):
    # tc prints rates rounded to its unit
    return abs(a - b) <= max(a, b) * 0.001 + 8


def cmd_tree(a):
    want = script_tree(a.script)
    bad = []
    if not want:
        bad.append(f"{a.script} builds nothing")
    for dev, w in sorted(want.items()):
        qd = json.loads(run(["tc", "-j", "qdisc", "show", "dev", dev]).stdout or "[]")
        root = [q for q in qd if q.get("root")]
        if "root" not in w:
            bad.append(f"{dev}: the script has no root qdisc")
        elif not root or root[0]["kind"] != "htb" or root[0]["handle"] != w["root"][0]:
            bad.append(f"{dev}: root qdisc is {root}, the script adds htb {w['root'][0]}")
        else:
            opt = root[0].get("options", {})
            if opt.get("default") != w["root"][1] or opt.get("r2q") != w["root"][2]:
                bad.append(f"{dev}: root options {opt}, the script gives default {w['root'][1]} r2q {w['root'][2]}")
        have_leaves = {q["handle"]: (q.get("parent"), q.get("kind")) for q in qd if not q.get("root")}
        if have_leaves != w["leaves"]:
            bad.append(f"{dev}: leaves {have_leaves}, the script adds {w['leaves']}")
        for q in qd:
            # cake under HTB: no rate of its own, one tin
            opt = q.get("options", {})
            if q.get("kind") == "cake" and (opt.get("diffserv") != "besteffort" or opt.get("bandwidth") not in (None, "unlimited", 0)):
                bad.append(f"{dev}: cake leaf {q['handle']} with options {opt}, not besteffort without a rate")
        if w.get("stab"):
            # the size table: tc -d prints "linklayer L overhead N" with the root
            text = run(["tc", "-d", "qdisc", "show", "dev", dev, "root"]).stdout.split()
            for k, v in zip(w["stab"][0::2], w["stab"][1::2]):
                if k not in text or text[text.index(k) + 1] != v:
                    bad.append(f"{dev}: the root's size table lacks {k} {v}: {' '.join(text)}")
        have = classes(dev)
        if set(have) != set(w["classes"]):
            bad.append(f"{dev}: classes {sorted(have)}, the script adds {sorted(w['classes'])}")
        for cid, (parent, rate, ceil, prio) in sorted(w["classes"].items()):
            c = have.get(cid)
            if not c:
                continue
            # HTB keeps priorities 0..7 and files a higher one as 7
            if prio is not None:
                prio = min(prio, 7)
            if c["kind"] != "htb" or c["parent"] != parent or c["prio"] != prio \
                    or not close(c["rate"], rate) or not close(c["ceil"], ceil):
                bad.append(f"{dev} {cid}: kernel {c}, script parent {parent} rate {rate} ceil {ceil} prio {prio}")
        hf = kernel_filters(dev)
        if hf != w["filters"]:
            bad.append(f"{dev}: fw filters {sorted(hf)}, the script adds {sorted(w['filters'])}")
        # and the tree is whole: each rule class has its leaf and a filter per
        # family; the root's default class takes what no filter claims
        families = ["ip", "ipv6"] if a.ipv6 else ["ip"]
        default = "%s%x" % (w["root"][0], int(w["root"][1], 16)) if "root" in w else None
        for cid, (parent, _, _, _) in sorted(w["classes"].items()):
            if parent == "root":
                continue
            if cid not in [p for p, _ in w["leaves"].values()]:
                bad.append(f"{dev} {cid}: no leaf")
            if cid == default:
                continue
            for fam in families:
                if not any(p == fam and c == cid for p, _, c in hf):
                    bad.append(f"{dev} {cid}: no {fam} fw filter leads to it")
        print(f"{dev}: htb {w['root'][0] if 'root' in w else '?'}, {len(w['classes'])} classes, "
              f"{len(w['leaves'])} leaves, {len(w['filters'])} fw filters")
    for b in bad:
        print("  " + b)
    sys.exit(1 if bad else 0)


def mangle_counters(tool):
    """(device, mark) -> [packets, bytes] of the rules that mark in our mangle chains: those of
    QOVATC_<device>, QOVATC-T_<device> and QOVATC-U_<device> (their device the chain's, the lines
    have no "-o"), each a goto to QOVATC-M_<mark> or a MARK line; a rule in several chains sums."""
    out = run([tool + "-save", "-c", "-t", "mangle"]).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\[(\d+):(\d+)\] -A (QOVATC\S*) (.*)$", line)
        if not m:
            continue
        chain, rest = m[3], m[4]
        dev = next((chain[len(p):] for p in ("QOVATC_", "QOVATC-T_", "QOVATC-U_") if chain.startswith(p)), None)
        o = re.search(r"(?:^| )-o (\S+)", rest)
        dev = o[1] if o else dev
        g = re.search(r"-g QOVATC-M_(\d+)$", rest)
        x = re.search(r"-j MARK --set-xmark (0x[0-9a-f]+)", rest)
        if dev is None or not (g or x):
            continue
        c = found.setdefault((dev, int(g[1]) if g else int(x[1], 16)), [0, 0])
        c[0] += int(m[1])
        c[1] += int(m[2])
    return found


def direct_packets(dev):
    q = json.loads(run(["tc", "-s", "-j", "qdisc", "show", "dev", dev, "root"]).stdout or "[]")
    return q[0].get("options", {}).get("direct_packets_stat") if q and q[0].get("kind") == "htb" else None


def cmd_status(a):
    # a default class and the direct queue also count the device's own
    # chatter (ARP, neighbour discovery): status must lie between two readings
    early = {dev: (classes(dev), direct_packets(dev)) for dev in shaped_devices()}
    p = run(["qovatc", "--json", "status"], check=False)
    try:
        st = json.loads(p.stdout)
    except ValueError:
        die(f"qovatc --json status (exit {p.returncode}) printed no JSON: {p.stdout!r} {p.stderr!r}")
    if p.returncode != 0 or not st.get("running") or st.get("notes"):
        die(f"qovatc --json status: exit {p.returncode}, {st}")
    tables = {"ipv4": mangle_counters("iptables"), "ipv6": mangle_counters("ip6tables")}
    kernel = {}
    bad = []
    for row in st["rules"]:
        dev, cid, mark = row["device"], row["class"], row["mark"]
        if dev not in kernel:
            kernel[dev] = classes(dev)
        c = kernel[dev].get(cid)
        if c is None:
            bad.append(f"{dev} {cid}: in status, not in the kernel")
            continue
        said = [f"{dev} {cid} rule {row['id']}: status {row['bytes']} bytes {row['packets']} pkts"]
        seen = [f"kernel {c['bytes']} bytes {c['packets']} pkts"]
        if (row["bytes"], row["packets"]) != (c["bytes"], c["packets"]):
            bad.append(f"{dev} {cid}: status says {row['bytes']} bytes {row['packets']} packets, "
                       f"tc -s says {c['bytes']} bytes {c['packets']} packets")
        for fam, counters in tables.items():
            m = counters.get((dev, mark), [0, 0])
            got = (row[f"marked_{fam}_packets"], row[f"marked_{fam}_bytes"])
            said.append(f"{fam} {got[0]} pkts {got[1]} bytes")
            seen.append(f"{fam} {m[0]} pkts {m[1]} bytes")
            if got != (m[0], m[1]):
                bad.append(f"{dev} {cid} mark {mark}: status marked {got[0]} packets {got[1]} bytes "
                           f"({fam}), its mangle table {m[0]} packets {m[1]} bytes")
        print(", ".join(said) + "; " + ", ".join(seen))
    listed = {(r["device"], r["class"]) for r in st["rules"]}
    for d in st.get("devices", []):
        dev, dc = d["device"], d.get("default_class")
        if dev not in kernel:
            kernel[dev] = classes(dev)
        first, direct0 = early.get(dev, ({}, None))
        # what no rule caught and left through HTB's direct queue
        direct = direct_packets(dev)
        said = d.get("unclassified_packets")
        if direct is not None and (said is None or not (direct0 or 0) <= said <= direct):
            bad.append(f"{dev}: status says {d.get('unclassified_packets')} direct packets, "
                       f"tc -s {direct0} before and {direct} after it")
        if not dc:
            continue
        listed.add((dev, dc["class"]))
        c = kernel[dev].get(dc["class"])
        c0 = first.get(dc["class"])
        if c is None or c0 is None:
            bad.append(f"{dev} {dc['class']}: the default class of status, not in the kernel")
            continue
        print(f"{dev} {dc['class']} default class: status {dc['bytes']} bytes {dc['packets']} pkts, "
              f"ceil {dc['ceil_kBps']} kB/s; kernel {c0['bytes']}..{c['bytes']} bytes {c0['packets']}..{c['packets']} pkts, "
              f"ceil {c['ceil'] / 8000:g} kB/s; direct packets {direct}")
        if not (c0["bytes"] <= dc["bytes"] <= c["bytes"] and c0["packets"] <= dc["packets"] <= c["packets"]):
            bad.append(f"{dev} {dc['class']}: status says {dc['bytes']} bytes {dc['packets']} packets, "
                       f"tc -s {c0['bytes']}..{c['bytes']} bytes {c0['packets']}..{c['packets']} packets")
        if not close(c["ceil"], dc["ceil_kBps"] * 8000) or not close(c["rate"], dc["min_kBps"] * 8000):
            bad.append(f"{dev} {dc['class']}: status says rate {dc['min_kBps']} ceil {dc['ceil_kBps']} kB/s, "
                       f"the kernel {c['rate'] / 8000:g} and {c['ceil'] / 8000:g}")
    leaves_seen = {(d, cid) for d, cl in kernel.items() for cid, c in cl.items() if c["parent"] != "root"}
    for missing in sorted(leaves_seen - listed):
        bad.append(f"{missing[0]} {missing[1]}: in the kernel, not in status")
    if not st["rules"]:
        bad.append("status lists no rule")
    for b in bad:
        print("  " + b)
    sys.exit(1 if bad else 0)


# ---- load: bulk uploads, paced UDP and pings at once ------------------------

PING_EVERY = 0.05


def in_ns(ns):
    if ns and ns != "-":
        enter_netns(ns)


def window_sink(ns, proto, addr, port, window, ready_w, result_w):
    """Child: counts the payload that arrives within window (monotonic times)."""
    enter_netns(ns)
    start, end = window
    kind = socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM
    s = socket.socket(family(addr), kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    got = 0
    if proto == "tcp":
        s.listen(1)
    os.write(ready_w, b"r")
    # nothing after the window counts
    stop = end + 0.3
    s.settimeout(max(1.0, stop - time.monotonic()))
    c = s
    if proto == "tcp":
        c, _ = s.accept()
    try:
        while True:
            left = stop - time.monotonic()
            if left <= 0:
                break
            c.settimeout(left)
            b = c.recv(CHUNK)
            if proto == "tcp" and not b:
                break
            now = time.monotonic()
            if start <= now < end:
                got += len(b)
    except (socket.timeout, ConnectionResetError):
        pass
    os.write(result_w, json.dumps({"bytes": got}).encode())


def bulk_sender(src, sport, dst, dport, t0, stop):
    s = socket.socket(family(dst), socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if src or sport:
        s.bind((src or "0.0.0.0", sport))
    s.connect((dst, dport))
    block = b"q" * CHUNK
    time.sleep(max(0.0, t0 - time.monotonic()))
    s.settimeout(1.0)
    while time.monotonic() < stop:
        try:
            s.send(block)
        except socket.timeout:
            pass
        except (ConnectionResetError, BrokenPipeError):
            # the sink stops counting at the end of the window
            break
    # no lingering: what still queues is of no interest
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


def udp_sender(src, sport, dst, dport, rate, size, t0, stop):
    s = socket.socket(family(dst), socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if src or sport:
        s.bind((src or "0.0.0.0", sport))
    s.connect((dst, dport))
    block = b"u" * size
    gap = size / rate
    time.sleep(max(0.0, t0 - time.monotonic()))
    due = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= stop:
            break
        if now < due:
            time.sleep(due - now)
            continue
        # behind schedule (a slow scheduler): catch up, but never by a burst
        # of more than a tenth of a second
        due = max(due, now - 0.1)
        try:
            s.send(block)
        except (ConnectionRefusedError, BlockingIOError):
            pass
        due += gap
    s.close()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    n = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while n >> 16:
        n = (n & 0xFFFF) + (n >> 16)
    return ~n & 0xFFFF


def pinger(dst, t0, window, result_w):
    """Child: ICMP echoes every PING_EVERY seconds; round trips of those sent in window."""
    import select
    start, end = window
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ident = os.getpid() & 0xFFFF
    sent, rtts = {}, {}
    seq = 0
    nxt = max(t0, time.monotonic())
    # echoes stuck in a bloated queue come back within a second and a half
    finish = end + 1.5
    while True:
        now = time.monotonic()
        if now >= finish or (now >= end and len(rtts) == len(sent)):
            break
        if now >= nxt and now < end:
            seq += 1
            head = bytes([8, 0, 0, 0]) + ident.to_bytes(2, "big") + (seq & 0xFFFF).to_bytes(2, "big")
            body = b"p" * 56
            pkt = head[:2] + checksum(head + body).to_bytes(2, "big") + head[4:] + body
            try:
                s.sendto(pkt, (dst, 0))
                if now >= start:
                    sent[seq & 0xFFFF] = now
            except OSError:
                pass
            nxt += PING_EVERY
            if nxt < now:
                nxt = now + PING_EVERY
        wait = (nxt if now < end else finish) - time.monotonic()
        r, _, _ = select.select([s], [], [], max(0.0, min(wait, 0.5)))
        if r:
            pkt = s.recv(2048)
            now = time.monotonic()
            ihl = (pkt[0] & 0x0F) * 4
            icmp = pkt[ihl:]
            if len(icmp) >= 8 and icmp[0] == 0 and int.from_bytes(icmp[4:6], "big") == ident:
                q = int.from_bytes(icmp[6:8], "big")
                if q in sent and q not in rtts:
                    rtts[q] = (now - sent[q]) * 1000.0
    os.write(result_w, json.dumps({"sent": len(sent), "rtts": sorted(rtts.values())}).encode())


def percentile(values, p):
    if not values:
        return None
    k = (len(values) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def child(fn, *args):
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            fn(*args)
        except Exception as e:
            print(f"kt: {fn.__name__}: {e}", file=sys.stderr)
            code = 1
        os._exit(code)
    return pid


def read_all(fd):
    out = b""
    while True:
        b = os.read(fd, 65536)
        if not b:
            break
        out += b
    os.close(fd)
    return out


def cmd_load(a):
    flows = [("tcp", f, None, None) for f in a.bulk or []] + \
        [("udp", f[:6], float(f[6]), int(f[7])) for f in a.udp or []]
    if not flows and not a.ping:
        die("load: nothing to send")
    # sinks first, then everything starts at t0; measured from t0 + warmup
    lead = 1.0
    t0 = time.monotonic() + lead + 0.3 * len(flows)
    window = (t0 + a.warmup, t0 + a.warmup + a.seconds)
    sinks, senders = [], []
    for proto, (frm, src, sport, to, dst, dport), rate, size in flows:
        ready_r, ready_w = os.pipe()
        result_r, result_w = os.pipe()
        pid = child(window_sink, to, proto, dst, int(dport), window, ready_w, result_w)
        os.close(ready_w)
        os.close(result_w)
        if os.read(ready_r, 1) != b"r":
            die(f"the sink in {to} did not start")
        os.close(ready_r)
        sinks.append((pid, result_r, proto, f"{proto} {src}:{sport} -> {dst}:{dport}"))
        src = "" if src == "-" else src

        def start(frm=frm, proto=proto, src=src, sport=int(sport), dst=dst, dport=int(dport),
                  rate=rate, size=size):
            in_ns(frm)
            if proto == "tcp":
                bulk_sender(src, sport, dst, dport, t0, window[1])
            else:
                udp_sender(src, sport, dst, dport, rate, size, t0, window[1])
        senders.append(child(start))
    ping = None
    if a.ping:
        result_r, result_w = os.pipe()

        def ping_start(frm=a.ping[0], dst=a.ping[1]):
            in_ns(frm)
            pinger(dst, t0, window, result_w)
        ping = (child(ping_start), result_r)
        os.close(result_w)
    bad = []
    for pid in senders:
        _, status = os.waitpid(pid, 0)
        if status != 0:
            bad.append("a sender failed")
    lines = []
    for i, (pid, fd, proto, what) in enumerate(sinks, 1):
        out = read_all(fd)
        os.waitpid(pid, 0)
        got = json.loads(out)["bytes"] if out else None
        if got is None:
            bad.append(f"the sink of {what} gave no result")
            continue
        rate = got / a.seconds
        print(f"flow {i} {what}: {rate / 1000:.1f} kB/s at the sink over {a.seconds:g}s")
        lines.append(f"rate{i}={rate:.0f}")
    if ping:
        out = read_all(ping[1])
        _, status = os.waitpid(ping[0], 0)
        if not out:
            bad.append("the pinger gave no result")
        else:
            r = json.loads(out)
            rtts = r["rtts"]
            lost = r["sent"] - len(rtts)
            med, p90 = percentile(rtts, 0.5), percentile(rtts, 0.9)
            if not rtts:
                bad.append(f"no echo of {r['sent']} came back")
            else:
                print(f"ping {a.ping[1]} from {a.ping[0]}: median {med:.2f} ms, 90% {p90:.2f} ms, "
                      f"max {rtts[-1]:.2f} ms, {lost} of {r['sent']} lost")
                lines += [f"ping_median_ms={med:.2f}", f"ping_p90_ms={p90:.2f}",
                          f"ping_max_ms={rtts[-1]:.2f}", f"ping_sent={r['sent']}", f"ping_lost={lost}"]
    if a.vars:
        with open(a.vars, "w") as f:
            f.write("\n".join(lines) + "\n")
    for b in bad:
        print("  " + b)
    sys.exit(1 if bad else 0)


def library():
    return ctypes.CDLL("libqovatc.so.6")


def cmd_isrun(a):
    print(library().QOVAFwTcIsRun())


def cmd_reload(a):
    lib = library()
    lib.QOVAFwTcRuleReload.argtypes = [ctypes.c_char_p]
    print(lib.QOVAFwTcRuleReload(a.dir.encode()))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("flow")
    f.add_argument("ns")
    f.add_argument("proto", choices=["tcp", "udp"])
    f.add_argument("src")
    f.add_argument("sport", type=int)
    f.add_argument("dst")
    f.add_argument("dport", type=int)
    f.add_argument("bytes", type=int)
    f.add_argument("--class", dest="cls")
    f.add_argument("--devs")
    f.add_argument("--from", dest="from_ns", help="send from this namespace, not the router's")
    f.add_argument("--rate-file", help="gets the payload rate at the sink, bytes/s")
    f.add_argument("--stats-file", help="gets payload rate, class rate (bytes/s) and seconds")
    f.set_defaults(fn=cmd_flow)
    fl = sub.add_parser("flows")
    fl.add_argument("--devs")
    fl.set_defaults(fn=cmd_flows)
    c = sub.add_parser("classes")
    c.add_argument("devs", nargs="+")
    c.set_defaults(fn=cmd_classes)
    t = sub.add_parser("tree")
    t.add_argument("script")
    t.add_argument("--ipv6", action="store_true", help="every class also has an ipv6 filter")
    t.set_defaults(fn=cmd_tree)
    sub.add_parser("status").set_defaults(fn=cmd_status)
    sub.add_parser("isrun").set_defaults(fn=cmd_isrun)
    r = sub.add_parser("reload")
    r.add_argument("dir")
    r.set_defaults(fn=cmd_reload)
    ld = sub.add_parser("load")
    ld.add_argument("--seconds", type=float, required=True, help="the measured window")
    ld.add_argument("--warmup", type=float, default=2.0, help="seconds before it")
    ld.add_argument("--bulk", nargs=6, action="append", metavar=("FROM", "SRC", "SPORT", "TO", "DST", "DPORT"))
    ld.add_argument("--udp", nargs=8, action="append",
                    metavar=("FROM", "SRC", "SPORT", "TO", "DST", "DPORT", "RATE", "SIZE"))
    ld.add_argument("--ping", nargs=2, metavar=("FROM", "DST"))
    ld.add_argument("--vars", help="gets the figures as shell assignments")
    ld.set_defaults(fn=cmd_load)
    a = ap.parse_args()
    if getattr(a, "src", None) == "-":
        a.src = ""
    a.fn(a)


if __name__ == "__main__":
    main()
