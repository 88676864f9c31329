# SPDX-License-Identifier: LGPL-2.1-or-later
# What an apply needs of memory, sourced by the apply benchmarks after
# lib.sh. memory_reload DIR: from the state the caller made (clean, so that
# everything loads), one force-reload of /etc/tc, not timed, with tc, the
# mangle loaders and readers and the tool each wrapped in /usr/bin/time;
# notes the kernel memory the load added (MemTotal - MemAvailable) and the
# peak resident memory of the largest process of each program (the tool's
# named by its command, "qovatc-apply-plan-marks" and so on).

# kB of memory in use
used_kb() {
	awk '/^MemTotal:/ { t = $2 } /^MemAvailable:/ { a = $2 } END { print t - a }' /proc/meminfo
}

memory_reload() {
	mr_dir=$1/wrap
	if [ ! -x /usr/bin/time ]; then
		note "peak resident memory: not measured (no /usr/bin/time; Debian: time)"
		return 0
	fi
	rm -rf "$mr_dir" && mkdir -p "$mr_dir" && : >"$mr_dir/mem" || fail "cannot make $mr_dir"
	set --
	for row in "tc QOVATC_TC" "iptables-restore QOVATC_IPTABLES_RESTORE" \
		"ip6tables-restore QOVATC_IP6TABLES_RESTORE" "iptables-save QOVATC_IPTABLES_SAVE" \
		"ip6tables-save QOVATC_IP6TABLES_SAVE" "qovatc QOVATC_BIN"; do
		p=${row% *} var=${row#* }
		real=$(command -v "$p") || fail "no $p"
		# the tool's lines name its command (apply-plan with its step)
		{
			printf '#!/bin/sh\nw=%s\n' "$p"
			[ "$p" != qovatc ] ||
				printf '%s\n' 'for a; do case $a in -*|/*) ;; *) w="$w-$a"; [ "$a" = apply-plan ] || break ;; esac; done'
			printf 'exec /usr/bin/time -a -o %s/mem -f "%%M $w" %s "$@"\n' "$mr_dir" "$real"
		} >"$mr_dir/$p" && chmod +x "$mr_dir/$p" || fail "cannot wrap $p"
		set -- "$@" "$var=$mr_dir/$p"
	done
	mr_base=$(used_kb)
	env "$@" "$CONTROL" force-reload /etc/tc >"$mr_dir/log" 2>&1 || {
		tail -20 "$mr_dir/log"
		fail "force-reload with the programs wrapped failed"
	}
	note "kernel memory held by the loaded trees and marks: $((($(used_kb) - mr_base) / 1024)) MB (VM memory $(awk '/^MemTotal:/ { printf "%d MB", $2 / 1024 }' /proc/meminfo))"
	sort -k2,2 -k1,1nr "$mr_dir/mem" | awk '
		$2 != name { if (name != "") printf "%s %d %d\n", name, n, top; name = $2; n = 0; top = $1 }
		{ n++ }
		END { if (name != "") printf "%s %d %d\n", name, n, top }' >"$mr_dir/top"
	while read -r name n top; do
		note "peak resident memory of $name: $(awk -v k="$top" 'BEGIN { printf "%.1f", k / 1024 }') MB (largest of $n processes)"
	done <"$mr_dir/top"
}
