#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The bash completion of qovatc on a copy of the example system: a table of
# command lines and the words offered, and the commands and options offered
# against the tool's own help, both ways, so neither can drift.
#   completion_test.sh SOURCE_DIR QOVATC
set -u
S=$1
QOVATC=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
R=$T/root
cp -R "$S/examples/router" "$R"
mkdir -p "$T/other"
printf '[RULE_00007]\n\tports=ALL::src\n\tenabled=1\n\tprotocol=3\n\tminrate=1\n\tmaxrate=2\n' \
	>"$T/other/wan9.conf"
# A section the library does not read as a rule offers no id.
printf '[RULE_00009]\n\tports=ALL::src\n' >>"$R/etc/tc/eth1.conf"
mkdir -p "$T/dirs/alpha" "$T/dirs/beta"
# Live interfaces, as sysfs lists them under the root: one the example does not describe.
mkdir -p "$R/sys/class/net/eth0" "$R/sys/class/net/wan5"

# shellcheck source=/dev/null
. "$S/completion/qovatc"
failures=0

# Completes LINE (the cursor at its end) as bash would call the function;
# prints the replies sorted, one line.
complete_line() {
	COMP_LINE=$1
	COMP_POINT=${#1}
	read -ra COMP_WORDS <<<"$1"
	[[ $1 == *" " ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	_qovatc qovatc "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
	printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

Q=$QOVATC
cases=(
	"$Q --root $R set |eth0 eth1 pppoe upload"
	"$Q --root $R set eth0 |1 2 3 4"
	"$Q --root $R remove eth1 |1 2"
	"$Q --root $R disable pppoe |1 2"
	"$Q --root $R enable nosuch |"
	"$Q --root $R set e|eth0 eth1"
	"$Q --root $R list eth0 |eth0 eth1 pppoe upload"
	"$Q --root $R list --rules-dir $T/other |wan9"
	"$Q --root $R set --rules-dir $T/other wan9 |7"
	"$Q --root=$R set upload |1"
	"$Q --root $R add |eth0 eth1 ppp0 pppoe upload wan5"
	"$Q --root $R add w|wan5"
	"$Q --root $R move eth0 |eth0 eth1 ppp0 pppoe upload wan5"
	"$Q --root $R move |eth0 eth1 pppoe upload"
	"$Q --root $R set eth0 1 --protocol |both tcp udp"
	"$Q --root $R set eth0 1 --match s|source"
	"$Q --root $R add eth0 --ports svc:ci|cifs"
	"$Q --root $R add eth0 --ports a|all"
	"$Q --root $R add eth0 --max |"
	"$Q --root $R set eth0 1 --m|--match --max --min"
	"$Q --root $R dump --|--help --json --left-out --no-ipv6 --output-dir --root --rules-dir --verbose --version"
	"$Q --root $R status --w|--watch"
	"$Q --root $R status --interval |"
	"$Q set --root $R eth1 |1 2"
	"$Q --root $R reset -|--help --json --root --verbose --version --yes -h -v"
	"$Q --root $R --js|--json"
	"$Q --root $R dump --output-dir $T/dirs/a|$T/dirs/alpha"
	"$Q --ro|--root"
	"$Q --root $R re|reload remove reset restart"
	"$Q --root $R help s|set status stop"
	"$Q --root $R help v|version"
	"$Q --root $R status |"
	"$Q --root $R reload |"
	"$Q --root $R link |eth0 eth1 ppp0 pppoe wan5"
	"$Q --root $R link pppoe --leaf |cake fq_codel sfq"
	"$Q --root $R link pppoe --linklayer a|atm"
	"$Q --root $R link pppoe --rate |"
	"$Q --root $R link pppoe --rate 20mbit --l|--leaf --linklayer"
	"$Q --root $R help l|link list"
)
for c in "${cases[@]}"; do
	line=${c%%|*}
	want=${c#*|}
	got=$(complete_line "$line")
	[ "$got" = "$want" ] || {
		printf 'FAIL: %s\n  want: %s\n  got:  %s\n' "$line" "$want" "$got"
		failures=$((failures + 1))
	}
done

# The root may come from the environment instead.
got=$(QOVATC_ROOT=$R complete_line "$Q enable eth1 ")
[ "$got" = "1 2" ] || {
	echo "FAIL: QOVATC_ROOT: got '$got'"
	failures=$((failures + 1))
}

# Commands and options: the same sets as the tool's help gives.
words_of() { tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' '; }
help=$("$Q" --help)
want=$( (printf '%s\n' "$help" | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p'; echo help) | words_of)
got=$(complete_line "$Q " | words_of)
[ "$got" = "$want" ] || {
	printf 'FAIL: commands\n  help: %s\n  completion: %s\n' "$want" "$got"
	failures=$((failures + 1))
}
# The options a command's help documents: those of its usage lines and of
# its option list (not ones its prose happens to mention).
documented() {
	awk 'NR == 1 || (usage && /^[ \t]/) { usage = 1; print; next }
	     { usage = 0 } /^  --/ { print $1 }' | grep -o -- '--[a-z][a-z0-9-]*'
}
globals=$( (printf '%s\n' "$help" | sed -n '/^Global options/,/^$/p' |
	grep -o -- '--[a-z][a-z0-9-]*'; echo --help) | words_of)
[ -n "$globals" ] || {
	echo "FAIL: no global options in qovatc --help"
	failures=$((failures + 1))
}
got=$(complete_line "$Q --" | words_of)
[ "$got" = "$globals" ] || {
	printf 'FAIL: global options\n  help: %s\n  completion: %s\n' "$globals" "$got"
	failures=$((failures + 1))
}
for c in $(printf '%s\n' "$help" | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p' | sort -u); do
	offered=$(complete_line "$Q $c --" | words_of)
	documented=$("$Q" help "$c" | documented | words_of)
	for o in $documented $globals; do
		case " $offered" in
		*" $o "*) ;;
		*)
			echo "FAIL: $c: $o is documented but not offered ($offered)"
			failures=$((failures + 1))
			;;
		esac
	done
	# and every option offered beyond those is one the command takes
	for o in $offered; do
		case " $documented $globals " in *" $o "*) continue ;; esac
		out=$("$Q" --root "$R" "$c" "$o" 2>&1 </dev/null)
		case $out in
		*"unknown option"*)
			echo "FAIL: $c: $o is offered, but: $out"
			failures=$((failures + 1))
			;;
		esac
	done
done

# The control script's verbs.
COMP_WORDS=(qovatc_common "")
COMP_CWORD=1
_qovatc_common
got=$(printf '%s\n' "${COMPREPLY[@]}" | words_of)
[ "$got" = "apply force-reload restart stop " ] || {
	echo "FAIL: qovatc_common verbs: '$got'"
	failures=$((failures + 1))
}

# apply completes the network devices of this machine
COMP_WORDS=(qovatc_common apply l)
COMP_CWORD=2
_qovatc_common
if [ -d /sys/class/net/lo ]; then
	printf '%s\n' "${COMPREPLY[@]}" | grep -qx lo || {
		echo "FAIL: qovatc_common apply l: '${COMPREPLY[*]}'"
		failures=$((failures + 1))
	}
fi

[ "$failures" -eq 0 ] && echo "completion: all cases passed"
[ "$failures" -eq 0 ]
