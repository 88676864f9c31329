#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian packages the documented way and checks them: lintian has
# no error and no warning (the overrides are the control script's fixed
# path), the packages hold every file that `cmake --install` installs (so
# files added to the install rules reach a package by themselves), each file
# in the package Debian puts it in, the libraries carry their SONAMEs, the
# configuration is marked as such, the dependencies are there, the
# maintainer scripts keep shaping across an upgrade and stop it on removal,
# and the tool and the control script unpacked with `dpkg -x` compile and
# apply the bundled example exactly as the build tree's tool compiles it.
#   package_test.sh SOURCE_DIR BUILD_DIR CMAKE QOVATC VERSION
set -u
S=$1
B=$2
CMAKE=$3
QOVATC=$4
VERSION=$5
for tool in dpkg-buildpackage dh dpkg-deb; do
	if ! command -v "$tool" >/dev/null 2>&1; then
		echo "$tool not installed (apt-get install dpkg-dev debhelper): package not built"
		exit 77
	fi
done

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0
fail() {
	printf 'FAIL: %s\n' "$*"
	failures=$((failures + 1))
}

JOBS=${JOBS:-8} sh "$S/scripts/build-deb.sh" "$T/out" || {
	echo "FAIL: scripts/build-deb.sh"
	exit 1
}
deb=$(ls "$T"/out/qovatc_*.deb)
if [ -f "$T/out/lintian.txt" ]; then
	! grep '^[EW]: ' "$T/out/lintian.txt" || fail "lintian warns"
	lintian --show-overrides "$deb" 2>/dev/null | grep '^O: ' >"$T/overrides"
	[ "$(cut -d' ' -f3 "$T/overrides" | sort -u | paste -sd' ')" = "file-in-unusual-dir non-standard-dir-in-usr" ] ||
		fail "overridden lintian tags: $(cat "$T/overrides")"
else
	echo "lintian not installed: the packages were not linted"
fi

# Contents, per package. Paths without the leading "./"; directories end in
# "/"; a link is "PATH -> TARGET" there, "PATH" in $T/contents.
PACKAGES="libqovatc6 libqovacore6 libqovanetsdk6 libqovaserviceconf6 libqovatc-dev qovatc"
: >"$T/contents"
for p in $PACKAGES; do
	pdeb=$(find "$T/out" -name "${p}_*.deb" | head -n 1)
	if [ -z "$pdeb" ]; then
		fail "no package $p"
		continue
	fi
	dpkg-deb -c "$pdeb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' |
		sed 's|^\./||' | sed '/^$/d' | sort >"$T/contents.$p"
	sed 's/ -> .*//' "$T/contents.$p" >>"$T/contents"
done
sort -o "$T/contents" "$T/contents"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
L=usr/lib/$multiarch
# package|path
while IFS='|' read -r p f; do
	[ -n "$p" ] || continue
	grep -qxF -- "$f" "$T/contents.$p" 2>/dev/null || fail "$p lacks $f"
done <<TABLE
libqovatc6|$L/libqovatc.so.6.0.1
libqovatc6|$L/libqovatc.so.6 -> libqovatc.so.6.0.1
libqovacore6|$L/libqovacore.so.6.0.1
libqovanetsdk6|$L/libqovanetsdk.so.6.0.1
libqovaserviceconf6|$L/libqovaserviceconf.so.6.0.1
libqovatc-dev|usr/include/qovatc.h
libqovatc-dev|usr/include/qovacore.h
libqovatc-dev|$L/libqovatc.so -> libqovatc.so.6
libqovatc-dev|$L/libqovacore.so -> libqovacore.so.6
libqovatc-dev|$L/pkgconfig/qovatc.pc
libqovatc-dev|$L/pkgconfig/qovacore.pc
libqovatc-dev|$L/cmake/qovatc/qovatcConfig.cmake
libqovatc-dev|usr/share/man/man3/libqovatc.3.gz
libqovatc-dev|usr/share/doc/libqovatc-dev/examples/report_failure.c
qovatc|usr/bin/qovatc
qovatc|usr/qova/bin/qovatc_common
qovatc|etc/qova/services.conf
qovatc|etc/tc/
qovatc|usr/share/qovatc/services.conf
qovatc|usr/lib/tmpfiles.d/qovatc.conf
qovatc|usr/share/man/man8/qovatc.8.gz
qovatc|usr/share/man/man8/qovatc_common.8.gz
qovatc|usr/share/man/man5/qovatc.conf.5.gz
qovatc|usr/share/bash-completion/completions/qovatc
qovatc|usr/share/bash-completion/completions/qovatc_common -> qovatc
qovatc|usr/share/doc/qovatc/README.md.gz
qovatc|usr/share/doc/qovatc/examples/router/etc/tc/eth0.conf
qovatc|usr/share/doc/qovatc/copyright
qovatc|usr/share/doc/qovatc/changelog.gz
TABLE
# one package per file; only the -dev package has headers and .so links
dups=$(grep -v '/$' "$T/contents" | uniq -d)
[ -z "$dups" ] || fail "in two packages: $dups"
for p in $PACKAGES; do
	[ "$p" = libqovatc-dev ] && continue
	! grep -q '\.so -> ' "$T/contents.$p" || fail "$p holds a development link"
	! grep -q '^usr/include/.' "$T/contents.$p" || fail "$p holds headers"
done
# the pkg-config file names the prefix, with no walk up from its directory
dpkg-deb --fsys-tarfile "$(ls "$T"/out/libqovatc-dev_*.deb)" |
	tar -xOf - "./$L/pkgconfig/qovatc.pc" >"$T/qovatc.pc"
{ grep -qx 'prefix=/usr' "$T/qovatc.pc" && ! grep -q '\.\.' "$T/qovatc.pc"; } ||
	fail "qovatc.pc: $(cat "$T/qovatc.pc")"

# Everything the install rules install, as the package names it: the
# multiarch library directory, units and udev rules in /lib, compressed man
# pages, the build type's CMake targets file.
DESTDIR=$T/inst "$CMAKE" --install "$B" --prefix /usr >"$T/install.log" 2>&1 ||
	fail "cmake --install: $(cat "$T/install.log")"
(cd "$T/inst" && find . ! -type d | sed 's|^\./||') |
	grep -v '/cmake/qovatc/qovatcTargets-' |
	sed -e 's#^usr/lib/\(systemd\|udev\)/#lib/\1/#' \
		-e "/^lib\//!{/^usr\/lib\/tmpfiles\.d\//!s|^usr/lib/\\($multiarch/\\)\\{0,1\\}|$L/|;}" \
		-e 's|^\(usr/share/man/.*\)$|\1.gz|' | sort >"$T/installed"
[ -s "$T/installed" ] || fail "cmake --install installed nothing"
missing=$(comm -23 "$T/installed" "$T/contents")
[ -z "$missing" ] || fail "installed by cmake --install but in no package: $missing"

# Configuration files are conffiles; the library has its SONAME and the
# ldconfig trigger; the tools it drives are dependencies.
dpkg-deb -e "$deb" "$T/control"
grep '^etc/' "$T/contents" | grep -v '/$' >"$T/etc_files"
[ -s "$T/etc_files" ] || fail "no configuration file in the package"
while read -r f; do
	grep -qx "/$f" "$T/control/conffiles" 2>/dev/null || fail "/$f is not a conffile"
done <"$T/etc_files"
for p in libqovatc6 libqovacore6 libqovanetsdk6 libqovaserviceconf6; do
	dpkg-deb -e "$(ls "$T"/out/"${p}"_*.deb)" "$T/control.$p"
	grep -q 'ldconfig' "$T/control.$p/triggers" 2>/dev/null || fail "$p: no ldconfig trigger"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] ||
	fail "package version $(dpkg-deb -f "$deb" Version), the project's is $VERSION"
depends=$(dpkg-deb -f "$deb" Depends)
for d in iproute2 iptables libc6; do
	printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$d\( \|$\)" ||
		fail "Depends lacks $d: $depends"
done

dev_depends=$(dpkg-deb -f "$(ls "$T"/out/libqovatc-dev_*.deb)" Depends)
printf '%s\n' "$dev_depends" | grep -q "libqovatc6 (= $VERSION)" ||
	fail "libqovatc-dev Depends: $dev_depends"

# The boot unit is enabled by the package, never started by installing it;
# an upgrade neither stops it (which would take shaping off until the next
# boot) nor starts it; removing the package stops shaping in prerm, while
# the control script is still there. The tmpfiles.d rule is made at install.
if grep -qx lib/systemd/system/qovatc.service "$T/contents"; then
	grep -q "deb-systemd-helper enable 'qovatc.service'" "$T/control/postinst" 2>/dev/null ||
		fail "postinst does not enable qovatc.service"
	! grep -q 'deb-systemd-invoke' "$T/control/postinst" 2>/dev/null ||
		fail "postinst starts a unit"
	! grep -q 'deb-systemd-invoke' "$T/control/preinst" 2>/dev/null ||
		fail "preinst stops a unit: $(cat "$T/control/preinst")"
	if ! grep -q 'deb-systemd-invoke stop qovatc.service' "$T/control/prerm" 2>/dev/null ||
		! grep -q '/usr/qova/bin/qovatc_common stop' "$T/control/prerm"; then
		fail "prerm does not stop shaping"
	fi
	grep -q 'systemd-tmpfiles .*--create qovatc.conf' "$T/control/postinst" ||
		fail "postinst does not apply the tmpfiles.d rule"
else
	echo "no systemd unit in the package (the tree installs none)"
fi

X=$T/root
for p in $PACKAGES; do
	dpkg -x "$(ls "$T"/out/"${p}"_*.deb)" "$X"
done
soname=$(objdump -p "$X/$L/libqovatc.so.6.0.1" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libqovatc.so.6 ] || fail "SONAME of libqovatc is '$soname'"

# The unpacked tool runs on the package's platform libraries, not the build
# tree's or the system's; it carries the library's own objects, so it loads
# no libqovatc that could differ from them.
ldd "$X/usr/bin/qovatc" >"$T/ldd" 2>&1 || fail "ldd: $(cat "$T/ldd")"
for lib in qovacore qovanetsdk qovaserviceconf; do
	grep "lib$lib.so.6 " "$T/ldd" | grep -q "=> $X/" ||
		fail "unpacked tool does not load lib$lib from the package: $(grep "lib$lib" "$T/ldd")"
done
grep -q 'libqovatc\.so' "$T/ldd" && fail "unpacked tool loads a libqovatc: $(grep libqovatc "$T/ldd")"
"$X/usr/bin/qovatc" --help >/dev/null 2>&1 || fail "unpacked qovatc --help"

# bash-completion's own loader finds the completion where the package puts it.
BC=/usr/share/bash-completion/bash_completion
if command -v bash >/dev/null 2>&1 && [ -f "$BC" ]; then
	for cmd in qovatc qovatc_common; do
		got=$(XDG_DATA_DIRS=$X/usr/share bash -c ". $BC; __load_completion $cmd && complete -p $cmd" 2>&1)
		[ "$got" = "complete -F _$cmd $cmd" ] ||
			fail "bash-completion does not load the completion of $cmd: $got"
	done
else
	echo "bash-completion not installed: its loader is not tried"
fi

# The bundled example compiled by the unpacked tool and by the build tree's
# tool: the same four files (a dump writes them to /var/lib/qovatc/dump).
cp -R "$S/examples/router" "$T/pkg"
cp -R "$S/examples/router" "$T/tree"
"$X/usr/bin/qovatc" --root "$T/pkg" dump >"$T/pkg.log" 2>&1 ||
	fail "unpacked qovatc dump: $(cat "$T/pkg.log")"
"$QOVATC" --root "$T/tree" dump >"$T/tree.log" 2>&1 ||
	fail "build tree's qovatc dump: $(cat "$T/tree.log")"
for f in tc_rules.dump tc_6_rules.dump tc_cmd.sh tc_cmd.sh.reset; do
	[ -s "$T/pkg/var/lib/qovatc/dump/$f" ] || fail "unpacked qovatc wrote no /var/lib/qovatc/dump/$f"
	cmp -s "$T/pkg/var/lib/qovatc/dump/$f" "$T/tree/var/lib/qovatc/dump/$f" || fail "/var/lib/qovatc/dump/$f differs from the build tree's"
done

# The unpacked control script applies it with the unpacked tool; the
# kernel's tools are stand-ins that record their calls.
cp -R "$S/examples/router" "$T/apply"
mkdir -p "$T/bin"
for tool in tc iptables-restore ip6tables-restore iptables-save ip6tables-save logger; do
	cat >"$T/bin/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$T/calls"
cat >/dev/null
exit 0
STUB
	chmod +x "$T/bin/$tool"
done
# the example's devices, all there and up
cat >"$T/bin/ip" <<'STUB'
#!/bin/sh
for d in eth0 eth1 ppp0; do echo "1: $d: <UP,LOWER_UP> mtu 1500"; done
STUB
chmod +x "$T/bin/ip"
QOVATC_ROOT=$T/apply QOVATC_BIN=$X/usr/bin/qovatc QOVATC_TC=$T/bin/tc QOVATC_IP=$T/bin/ip \
	QOVATC_IPTABLES_RESTORE=$T/bin/iptables-restore \
	QOVATC_IP6TABLES_RESTORE=$T/bin/ip6tables-restore \
	QOVATC_IPTABLES_SAVE=$T/bin/iptables-save QOVATC_IP6TABLES_SAVE=$T/bin/ip6tables-save \
	QOVATC_LOGGER=$T/bin/logger \
	sh "$X/usr/qova/bin/qovatc_common" force-reload /etc/tc </dev/null >"$T/apply.log" 2>&1 ||
	fail "unpacked qovatc_common force-reload: $(cat "$T/apply.log")"
for f in tc_rules.dump tc_6_rules.dump tc_cmd.sh tc_cmd.sh.reset; do
	cmp -s "$T/apply/etc/$f" "$T/tree/var/lib/qovatc/dump/$f" || fail "applied /etc/$f differs from the dump's"
done
grep -q '^iptables-restore ' "$T/calls" 2>/dev/null || fail "the mangle table was not loaded"
grep -q '^tc ' "$T/calls" 2>/dev/null || fail "tc was not run"

if [ "$failures" -eq 0 ]; then
	echo "package: $(wc -l <"$T/contents") entries, all checks passed"
fi
[ "$failures" -eq 0 ]
