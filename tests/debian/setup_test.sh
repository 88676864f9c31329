#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# scripts/setup-check.sh with stand-ins for dpkg-query, id and apt-get on
# PATH: a table of situations (what is missing, root or not, which target)
# and what the script must do: exit status, the one line it tells a user
# who is not root, and what it asks apt-get for.
#   setup_test.sh SOURCE_DIR
set -u
SETUP=$1/scripts/setup-check.sh
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir "$T/bin"
# dpkg-query -W -f=... NAME: installed unless NAME is in $MISSING
cat >"$T/bin/dpkg-query" <<'STUB'
#!/bin/sh
for a; do name=$a; done
case " $MISSING " in
*" $name "*) echo "dpkg-query: no packages found matching $name" >&2; exit 1 ;;
esac
printf 'install ok installed'
STUB
cat >"$T/bin/id" <<'STUB'
#!/bin/sh
echo "$FAKE_UID"
STUB
cat >"$T/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$APT_LOG"
STUB
chmod +x "$T/bin/"*
failures=0

# target|uid|missing|no_setup|exit|last stderr line|apt-get calls (";"-joined)
while IFS='|' read -r target uid missing nosetup want_rc want_err want_apt; do
	[ -n "$target" ] || continue
	: >"$T/apt.log"
	MISSING=$missing FAKE_UID=$uid APT_LOG=$T/apt.log QOVATC_NO_SETUP=$nosetup \
		PATH=$T/bin:$PATH sh "$SETUP" "$target" >"$T/out" 2>"$T/err"
	rc=$?
	err=$(tail -n 1 "$T/err")
	apt=$(paste -sd';' "$T/apt.log")
	what="$target uid=$uid missing='$missing' no_setup=$nosetup"
	[ "$rc" = "$want_rc" ] || { echo "FAIL: $what: exit $rc, want $want_rc"; failures=$((failures + 1)); }
	[ "$err" = "$want_err" ] || { echo "FAIL: $what: stderr '$err', want '$want_err'"; failures=$((failures + 1)); }
	[ "$apt" = "$want_apt" ] || { echo "FAIL: $what: apt-get '$apt', want '$want_apt'"; failures=$((failures + 1)); }
done <<'CASES'
check|1000||0|0||
check|1000|libgtest-dev mandoc|0|1|apt-get install -y libgtest-dev mandoc|
check|1000|lintian|1|0||
demo|1000|libgtest-dev mandoc|0|0||
demo|1000|cmake|0|1|apt-get install -y cmake|
check|0|libgtest-dev mandoc|0|0||apt-get update -qq;apt-get install -y -qq libgtest-dev mandoc
check|0||0|0||
CASES

[ "$failures" -eq 0 ] && echo "setup: all cases passed"
[ "$failures" -eq 0 ]
