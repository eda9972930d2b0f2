#!/usr/bin/env bash
# Package test: each package, installed into a private root, holds exactly
# the expected files, nothing of the tests or stand-ins, and its daemon runs;
# the programs need no more than glibc 2.34 (its libc and libm), libgcc_s,
# libsystemd and libzul, as the RPM's own requirement list shows; the
# packages that `cpack` makes in a plain build (default prefix, the
# interpreter first on the search path) hold the same files as those of
# scripts/package.sh; and `rpmbuild -ta` of the source tarball, with
# rpm-host.macros standing for an RPM-based distribution's macros, builds a
# package with the same programs, unit, logrotate snippet and manual pages as
# the CPack RPM, and a module that loads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
plain=$build-plain
topdir=$build-rpmbuild
root=$(mktemp -d)
trap 'rm -rf "$root" "$plain" "$topdir"' EXIT

"$here/../../scripts/package.sh" "$build" >/dev/null
# The tests and benchmarks install nothing; they are left out of the plain
# build only to save its build time.
rm -rf "$plain"
cmake -S "$here/../.." -B "$plain" -DCMAKE_BUILD_TYPE=Release \
  -DPENBOX_BUILD_TESTS=OFF -DPENBOX_BUILD_BENCH=OFF >/dev/null
cmake --build "$plain" -j "$(nproc)" >/dev/null
(cd "$plain" && cpack -G RPM >/dev/null && cpack -G DEB >/dev/null)

# Debian's rpm has no dependency packages of an RPM-based host: --nodeps.
rm -rf "$topdir"
mkdir -p "$topdir/tmp"
rpmbuild -ta --nodeps --load "$here/rpm-host.macros" \
  --define "_topdir $topdir" --define "_tmppath $topdir/tmp" \
  "$build"/penbox-server-tools-*.tar.gz >"$topdir/log" 2>&1 ||
  { tail -40 "$topdir/log"; echo "FAIL rpmbuild -ta"; exit 1; }
mkdir -p "$topdir/only" && mv "$topdir"/RPMS/*/*.rpm "$topdir/only/"

pyver=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
common="/etc/logrotate.d/penbox-docroots-monitoring
/usr/lib/systemd/system/penbox-docroots-monitoring.service
/usr/sbin/penbox-docroots-monitoring
/usr/sbin/penbox-mount
/usr/share/man/man8/penbox-docroots-monitoring.8
/usr/share/man/man8/penbox-mount.8"
expected_deb=$(sort <<<"$common
/usr/lib/python3/dist-packages/pkgfiles.so")
expected_rpm=$common
expected_rpmbuild=$(sort <<<"$common
/usr/lib64/python$pyver/site-packages/pkgfiles.so")
statedir=/var/lib/penbox-docroots-monitoring

passed=0 failed=0
fail() { echo "FAIL $*"; bad=1; }
result() { # name
  if [ "$bad" = 0 ]; then echo "ok $1"; passed=$((passed + 1)); else failed=$((failed + 1)); fi
}
check_tree() { # name root expected
  local name=$1 dir=$2 got
  # rpmbuild on RPM-based distributions compresses the manual pages.
  got=$(cd "$dir" && find . \( -type f -o -type l \) ! -path './var/*' ! -path './usr/lib/.build-id/*' |
    sed 's|^\.||; s|\(/man8/.*\)\.gz$|\1|' | sort)
  if [ "$got" != "$3" ]; then
    fail "$name file list:"; diff <(echo "$3") <(echo "$got") || true
  fi
  "$dir/usr/sbin/penbox-docroots-monitoring" -h 2>&1 | grep -q -- "-log-level string" ||
    fail "$name: the installed daemon's -h"
  grep -qx "StateDirectory=${statedir#/var/lib/}" "$dir/usr/lib/systemd/system/penbox-docroots-monitoring.service" ||
    fail "$name: the unit names no state folder $statedir"
}
# What an RPM-based host with glibc 2.34 offers the two programs.
check_programs() { # name root
  local name=$1 dir=$2 prog needed newest
  for prog in penbox-docroots-monitoring penbox-mount; do
    needed=$(objdump -p "$dir/usr/sbin/$prog" | awk '$1 == "NEEDED" { print $2 }' |
      grep -vxE 'libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|libgcc_s\.so\.1|libsystemd\.so\.0|libzul\.so\.0' || true)
    [ -z "$needed" ] || fail "$name: $prog needs" $needed
    newest=$(objdump -T "$dir/usr/sbin/$prog" | grep -oE 'GLIBC_[0-9.]+' | sort -uV | tail -1)
    [ "$(printf '%s\n' "$newest" GLIBC_2.34 | sort -V | tail -1)" = GLIBC_2.34 ] ||
      fail "$name: $prog needs $newest:" "$(objdump -T "$dir/usr/sbin/$prog" | grep -F "($newest)")"
  done
}
check_deb() { # name folder
  local name=$1 deb
  bad=0
  deb=$(ls "$2"/*.deb)
  dpkg-deb -x "$deb" "$root/$name"
  dpkg-deb -f "$deb" Depends | grep -q auditd || fail "$name: no dependency on auditd"
  [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/logrotate.d/penbox-docroots-monitoring ] ||
    fail "$name: logrotate snippet is not a conffile"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -q 'deb-systemd-helper enable' ||
    fail "$name: postinst does not enable the unit"
  dpkg-deb -c "$deb" | grep -qE "^drwx------ root/root .* \.$statedir/\$" ||
    fail "$name: does not own $statedir with mode 0700"
  check_tree "$name" "$root/$name" "$expected_deb"
  check_programs "$name" "$root/$name"
  result "$name"
}
check_rpm() { # name folder expected
  local name=$1 rpm requires
  bad=0
  rpm=$(ls "$2"/*.rpm)
  mkdir -p "$root/$name"
  rpm --root "$root/$name" --dbpath /rpmdb -i --nodeps --noscripts --ignorearch "$rpm"
  requires=$(rpm --dbpath "$root/qdb" -qRp "$rpm" 2>/dev/null)
  grep -qx audit <<<"$requires" || fail "$name: no dependency on audit"
  rpm --dbpath "$root/qdb" -qp --scripts "$rpm" 2>/dev/null | grep -q 'preset penbox-docroots-monitoring' ||
    fail "$name: no post-install preset"
  rpm --dbpath "$root/qdb" -qcp "$rpm" 2>/dev/null | grep -qx /etc/logrotate.d/penbox-docroots-monitoring ||
    fail "$name: logrotate snippet is not a config file"
  rpm --dbpath "$root/qdb" -qlvp "$rpm" 2>/dev/null | grep -qE "^drwx------ .* root +root .* $statedir\$" ||
    fail "$name: does not own $statedir with mode 0700"
  rm -rf "$root/$name/rpmdb"
  check_tree "$name" "$root/$name" "$3"
  result "$name"
  echo "$requires" >"$root/$name.requires"
}
# The CPack RPM asks nothing of the host that an RPM-based distribution with
# glibc 2.34 lacks: no C++ runtime, fmt, abseil, Python or librpm.
check_requires() { # name
  local name=$1 extra
  bad=0
  extra=$(grep -vE '^(/bin/sh|audit|config\(penbox-server-tools\) = .*|rpmlib\(.*|rtld\(GNU_HASH\)|(libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2)\((GLIBC_(2\.[0-9]|2\.[12][0-9]|2\.3[0-4])(\.[0-9]+)?)?\)\(64bit\)|libgcc_s\.so\.1\((GCC_[0-9.]+)?\)\(64bit\)|libsystemd\.so\.0\((LIBSYSTEMD_[0-9]+)?\)\(64bit\)|libzul\.so\.0\((ZUL_1_5)?\)\(64bit\))$' \
    "$root/$name.requires" || true)
  [ -z "$extra" ] || fail "$name requires what RPM-based hosts lack:" $extra
  check_programs "$name" "$root/$name"
  result "$name requirements"
}
# The programs and the module are built separately (and the module maybe for
# another interpreter); every other file is the same, the manual pages once
# uncompressed.
check_same() { # name reference
  local name=$1 ref=$2 f g
  bad=0
  while read -r f; do
    [ "$(head -c 4 "$root/$ref$f")" = $'\x7fELF' ] && continue
    g=$f
    [ -e "$root/$name$f" ] || g=$f.gz
    cmp -s "$root/$ref$f" <(zcat -f "$root/$name$g") ||
      { fail "$name: $g differs from $ref's $f:"; diff "$root/$ref$f" <(zcat -f "$root/$name$g") || true; }
  done <<<"$common"
  result "$name same as $ref"
}

check_deb deb "$build"
check_rpm rpm "$build" "$expected_rpm"
check_requires rpm
check_deb plain-deb "$plain"
check_rpm plain-rpm "$plain" "$expected_rpm"
check_same plain-deb deb
check_same plain-rpm rpm
check_rpm rpmbuild "$topdir/only" "$expected_rpmbuild"
check_same rpmbuild rpm
bad=0
PYTHONPATH=$root/rpmbuild/usr/lib64/python$pyver/site-packages python3 -c \
  'import pkgfiles; assert pkgfiles.get_package_files("penbox-no-such-package") is None' ||
  fail "rpmbuild: the module does not load"
result "rpmbuild module"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
