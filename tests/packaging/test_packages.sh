#!/usr/bin/env bash
# Package test: each package, installed into a private root, holds exactly
# the expected files, nothing of the tests or stand-ins, and its daemon runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
"$here/../../scripts/package.sh" "$build" >/dev/null

expected="/etc/logrotate.d/penbox-docroots-monitoring
/usr/lib/python3/dist-packages/pkgfiles.so
/usr/lib/systemd/system/penbox-docroots-monitoring.service
/usr/sbin/penbox-docroots-monitoring
/usr/sbin/penbox-mount
/usr/share/man/man8/penbox-docroots-monitoring.8
/usr/share/man/man8/penbox-mount.8"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failed=0
check() { # name root
  local name=$1 dir=$2 got before=$failed
  got=$(cd "$dir" && find . \( -type f -o -type l \) ! -path './var/*' ! -path './usr/lib/.build-id/*' | sed 's|^\.||' | sort)
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name file list:"; diff <(echo "$expected") <(echo "$got") || true; failed=1
  fi
  if ! "$dir/usr/sbin/penbox-docroots-monitoring" -h 2>&1 | grep -q -- "-log-level string"; then
    echo "FAIL $name: the installed daemon's -h"; failed=1
  fi
  [ "$failed" = "$before" ] && echo "ok $name"
}

deb=$(ls "$build"/*.deb)
dpkg-deb -x "$deb" "$root/deb"
dpkg-deb -f "$deb" Depends | grep -q auditd || { echo "FAIL deb: no dependency on auditd"; failed=1; }
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/logrotate.d/penbox-docroots-monitoring ] ||
  { echo "FAIL deb: logrotate snippet is not a conffile"; failed=1; }
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -q 'deb-systemd-helper enable' ||
  { echo "FAIL deb: postinst does not enable the unit"; failed=1; }
check deb "$root/deb"

rpm=$(ls "$build"/*.rpm)
mkdir -p "$root/rpm"
rpm --root "$root/rpm" --dbpath /rpmdb -i --nodeps --noscripts --ignorearch "$rpm"
rpm --dbpath "$root/qdb" -qRp "$rpm" 2>/dev/null | grep -qx audit || { echo "FAIL rpm: no dependency on audit"; failed=1; }
rpm --dbpath "$root/qdb" -qp --scripts "$rpm" 2>/dev/null | grep -q 'preset penbox-docroots-monitoring' ||
  { echo "FAIL rpm: no post-install preset"; failed=1; }
rm -rf "$root/rpm/rpmdb"
check rpm "$root/rpm"
[ "$failed" = 0 ] && echo "2 passed, 0 failed" || { echo "0 passed, 2 failed"; exit 1; }
