#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the main job on a copy of an example system: lists its rules,
# compiles them into the mangle tables and the tc script, shows both and
# sums them up. The copy lives in a temporary directory (kept with
# DEMO_KEEP=1).
#   demo.sh QOVATC EXAMPLE_ROOT
set -eu
QOVATC=$1
EXAMPLE=$2

T=$(mktemp -d)
if [ "${DEMO_KEEP:-0}" = 1 ]; then
	trap 'echo; echo "example system kept in $T/root"' EXIT
else
	trap 'rm -rf "$T"' EXIT
fi
R=$T/root
cp -R "$EXAMPLE" "$R"

section() {
	printf '\n== %s\n' "$*"
}

section "Rules of the example system ($(basename "$EXAMPLE")), qovatc list"
"$QOVATC" --root "$R" list

section "Their links ([ADAPTER] sections), qovatc link"
"$QOVATC" --root "$R" link

section "Compiling them: qovatc dump"
"$QOVATC" --root "$R" dump

# a dump writes to /var/lib/qovatc/dump: what is applied stays as it is
D=$R/var/lib/qovatc/dump
for f in tc_rules.dump tc_6_rules.dump tc_cmd.sh; do
	if [ -f "$D/$f" ]; then
		section "/var/lib/qovatc/dump/$f"
		cat "$D/$f"
	fi
done

section "Summary"
awk '
	/^######## Begin of / { dev = $4; order[++n] = dev }
	/^tc class add .* parent [0-9]+:1 / { classes[dev]++ }
	/^tc filter add / { filters[dev]++ }
	END {
		for (i = 1; i <= n; i++)
			printf "%-8s %2d traffic classes, %2d filters\n", order[i], classes[order[i]], filters[order[i]]
	}
' "$D/tc_cmd.sh"
for f in tc_rules.dump tc_6_rules.dump; do
	[ -f "$D/$f" ] || continue
	awk -v file="$f" '
		/^#/ { adapter = substr($1, 2); if (!(adapter in marks)) { order[++n] = adapter; marks[adapter] = 0 } }
		/-j MARK / { marks[adapter]++; total++ }
		END {
			line = ""
			for (i = 1; i <= n; i++)
				line = line sprintf(" %s %d,", order[i], marks[order[i]])
			sub(/,$/, "", line)
			printf "%-16s %2d MARK lines:%s\n", file, total, line
		}
	' "$D/$f"
done
echo "Applying them is the control script's job: qovatc_common force-reload /etc/tc"
