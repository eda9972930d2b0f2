#!/usr/bin/env bash
# Package test: each package, installed into a private root, holds exactly
# the expected files, nothing of the tests or stand-ins, and its daemon runs;
# and the packages that `cpack` makes in a plain build (default prefix, the
# interpreter first on the search path) hold the same files as those of
# scripts/package.sh, with the same unit, logrotate snippet and manual pages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
plain=$build-plain
root=$(mktemp -d)
trap 'rm -rf "$root" "$plain"' EXIT

"$here/../../scripts/package.sh" "$build" >/dev/null
# The tests and benchmarks install nothing; they are left out of the plain
# build only to save its build time.
rm -rf "$plain"
cmake -S "$here/../.." -B "$plain" -DCMAKE_BUILD_TYPE=Release \
  -DPENBOX_BUILD_TESTS=OFF -DPENBOX_BUILD_BENCH=OFF >/dev/null
cmake --build "$plain" -j "$(nproc)" >/dev/null
(cd "$plain" && cpack -G RPM >/dev/null && cpack -G DEB >/dev/null)

expected="/etc/logrotate.d/penbox-docroots-monitoring
/usr/lib/python3/dist-packages/pkgfiles.so
/usr/lib/systemd/system/penbox-docroots-monitoring.service
/usr/sbin/penbox-docroots-monitoring
/usr/sbin/penbox-mount
/usr/share/man/man8/penbox-docroots-monitoring.8
/usr/share/man/man8/penbox-mount.8"

passed=0 failed=0
fail() { echo "FAIL $*"; bad=1; }
result() { # name
  if [ "$bad" = 0 ]; then echo "ok $1"; passed=$((passed + 1)); else failed=$((failed + 1)); fi
}
check_tree() { # name root
  local name=$1 dir=$2 got
  got=$(cd "$dir" && find . \( -type f -o -type l \) ! -path './var/*' ! -path './usr/lib/.build-id/*' | sed 's|^\.||' | sort)
  if [ "$got" != "$expected" ]; then
    fail "$name file list:"; diff <(echo "$expected") <(echo "$got") || true
  fi
  "$dir/usr/sbin/penbox-docroots-monitoring" -h 2>&1 | grep -q -- "-log-level string" ||
    fail "$name: the installed daemon's -h"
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
  check_tree "$name" "$root/$name"
  result "$name"
}
check_rpm() { # name folder
  local name=$1 rpm
  bad=0
  rpm=$(ls "$2"/*.rpm)
  mkdir -p "$root/$name"
  rpm --root "$root/$name" --dbpath /rpmdb -i --nodeps --noscripts --ignorearch "$rpm"
  rpm --dbpath "$root/qdb" -qRp "$rpm" 2>/dev/null | grep -qx audit || fail "$name: no dependency on audit"
  rpm --dbpath "$root/qdb" -qp --scripts "$rpm" 2>/dev/null | grep -q 'preset penbox-docroots-monitoring' ||
    fail "$name: no post-install preset"
  rm -rf "$root/$name/rpmdb"
  check_tree "$name" "$root/$name"
  result "$name"
}
# The programs and the module are built separately (and the module maybe for
# another interpreter); every other file is the same.
check_same() { # name reference
  local name=$1 ref=$2 f
  bad=0
  while read -r f; do
    [ "$(head -c 4 "$root/$ref$f")" = $'\x7fELF' ] && continue
    cmp -s "$root/$ref$f" "$root/$name$f" || { fail "$name: $f differs from $ref's:"; diff "$root/$ref$f" "$root/$name$f" || true; }
  done <<<"$expected"
  result "$name same as $ref"
}

check_deb deb "$build"
check_rpm rpm "$build"
check_deb plain-deb "$plain"
check_rpm plain-rpm "$plain"
check_same plain-deb deb
check_same plain-rpm rpm
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
