#!/usr/bin/env bash
# Builds into build/package/ (or $1) the Debian package, with the module built
# for the system's Python interpreter; the RPM of the programs alone; and the
# source tarball whose RPM build recipe lets an RPM-based host build the whole RPM, its
# module included, with `rpmbuild -ta`. Where the files go in the packages is
# set in packaging/CMakeLists.txt, so `cpack` in any build folder gives the
# same layout; the prefix and module folder here only make `cmake --install`
# from this folder match the packages.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(repo_root)"
out=${1:-build/package}
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPENBOX_BUILD_TESTS=OFF -DPENBOX_BUILD_BENCH=OFF \
  -DPKGFILES_PYTHON=/usr/bin/python3 -DPKGFILES_INSTALL_DIR=/usr/lib/python3/dist-packages >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null
(cd "$out" && cpack -G "RPM;DEB" >/dev/null)

# The tarball holds the files git knows or would add (the working tree as it
# is, build folders left out) and, at its top, the RPM build recipe configured with the
# version.
recipe=$out/packaging/penbox-server-tools.spec
version=$(sed -n 's/^Version: *//p' "$recipe")
tarball=$(realpath "$out")/penbox-server-tools-$version.tar.gz
git ls-files -z --cached --others --exclude-standard | sort -z |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar -czf "$tarball" --transform "s|^|penbox-server-tools-$version/|" \
    --owner=0 --group=0 --null -T - -C "$(dirname "$recipe")" "$(basename "$recipe")"
ls "$out"/*.rpm "$out"/*.deb "$tarball"
