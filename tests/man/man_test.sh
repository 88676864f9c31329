#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# The manual pages: clean under mandoc -Tlint and under groff's warnings (as
# lintian runs them), and in step with the programs they describe: every
# command and option of `qovatc --help` / `qovatc help CMD` and every verb of
# the control script has its entry.
#   man_test.sh SOURCE_DIR QOVATC
set -u
S=$1
QOVATC=$2
M=$S/man
failures=0
fail() {
	printf 'FAIL: %s\n' "$*"
	failures=$((failures + 1))
}

if ! command -v mandoc >/dev/null 2>&1; then
	echo "mandoc not installed (apt-get install mandoc): man pages not checked"
	exit 77
fi

for page in qovatc.8 qovatc_common.8 qovatc.conf.5 libqovatc.3; do
	[ -f "$M/$page" ] || { fail "$page missing"; continue; }
	out=$(mandoc -Tlint "$M/$page" 2>&1) || fail "mandoc -Tlint $page"
	[ -z "$out" ] || fail "mandoc -Tlint $page: $out"
	if command -v man >/dev/null 2>&1; then
		out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
			man --warnings -E UTF-8 -l -Tutf8 -Z "$M/$page" 2>&1 >/dev/null)
		[ -z "$out" ] || fail "groff warnings in $page: $out"
	fi
done

# The first word of each tagged paragraph: the entries of a page.
entries() {
	awk '/^\.T[PQ]/ { if (getline > 0) print }' "$1" |
		sed -e 's/\\f[BIRP]//g' -e 's/^\.[BIR]* *"*//' -e 's/[ "].*//' -e 's/\\-/-/g'
}

# Rendered as a reader sees it: a tag is the one line after .TP, so a
# synopsis spread over several lines pushes its end into the description.
rendered() {
	LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$1" 2>/dev/null | col -b | sed 's/^ *//'
}
if command -v man >/dev/null 2>&1 && command -v col >/dev/null 2>&1; then
	rendered "$M/qovatc.8" >"${TMPDIR:-/tmp}/qovatc8r.$$"
	while IFS= read -r synopsis; do
		grep -qxF -- "$synopsis" "${TMPDIR:-/tmp}/qovatc8r.$$" ||
			fail "qovatc.8 does not render the synopsis line: $synopsis"
	done <<'LINES'
list [--rules-dir DIR] [ADAPTER ...]
add ADAPTER --ports SPEC --max RATE [rule options]
set ADAPTER ID [rule options]
dump [--rules-dir DIR] [--output-dir DIR] [--no-ipv6] [--left-out FILE]
check [--rules-dir DIR]
diff [--rules-dir DIR] [--no-ipv6] [--exit-code]
move [--force] OLD NEW
status [--rules-dir DIR] [--watch [SECONDS] [--count N] | --interval SECONDS]
LINES
	for page in qovatc.8 qovatc_common.8 qovatc.conf.5 libqovatc.3; do
		# a description starting with the rest of a synopsis
		stray=$(rendered "$M/$page" | grep -E '^[A-Z]+\]|^\[?--[a-z-]+( [A-Z]+)?\]' | head -n 3)
		[ -z "$stray" ] || fail "$page: a synopsis spills into its description: $stray"
	done
	rm -f "${TMPDIR:-/tmp}/qovatc8r.$$"
else
	echo "man or col not installed: the rendering of the pages not checked"
fi
# Roff escapes out of the way: "\-\-rules\-dir" reads "--rules-dir".
plain() {
	sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$1"
}
plain "$M/qovatc.8" >"${TMPDIR:-/tmp}/qovatc8.$$"
P8=${TMPDIR:-/tmp}/qovatc8.$$
plain "$M/qovatc_common.8" >"$P8.common"
trap 'rm -f "$P8" "$P8.common" "$P8.vars"' EXIT

help=$("$QOVATC" --help) || fail "qovatc --help"
# Commands are the indented words of the usage text's command lists.
commands=$(printf '%s\n' "$help" | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p' | sort -u)
[ -n "$commands" ] || fail "no commands found in qovatc --help"
heads=$(entries "$M/qovatc.8")
for c in $commands help; do
	printf '%s\n' "$heads" | grep -qx "$c" || fail "qovatc.8 has no entry for the command $c"
done
options=$(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
for c in $commands; do
	options="$options $("$QOVATC" help "$c" | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)"
done
# shellcheck disable=SC2086
for o in $(printf '%s\n' $options | sort -u); do
	grep -q -- "$o" "$P8" || fail "qovatc.8 does not mention the option $o"
done

# The script's verbs and options are the labels of its top-level case.
heads=$(entries "$M/qovatc_common.8")
# shellcheck disable=SC2016
labels=$(sed -n '/^case \$verb in/,/^esac/p' "$S/scripts/qovatc_common" |
	sed -n 's/^\([-a-z][-a-z |]*\))$/\1/p' | tr '|' '\n' | tr -d ' ')
printf '%s\n' "$labels" | grep -qx force-reload || fail "no verbs found in the control script"
for label in $labels; do
	case $label in
	--*) grep -q -- "$label" "$P8.common" || fail "qovatc_common.8 does not mention $label" ;;
	-*) ;;
	*) printf '%s\n' "$heads" | grep -qx -- "$label" ||
		fail "qovatc_common.8 has no entry for $label" ;;
	esac
done
# Every variable the script reads from its environment is documented.
grep -o 'QOVATC_[A-Z0-9][A-Z0-9_]*' "$S/scripts/qovatc_common" | sort -u >"$P8.vars"
while read -r v; do
	grep -q "^\.B $v\$" "$P8.common" || fail "qovatc_common.8 does not document $v"
done <"$P8.vars"

[ "$failures" -eq 0 ] && echo "man pages: clean and complete"
[ "$failures" -eq 0 ]
