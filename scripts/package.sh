#!/usr/bin/env bash
# Builds the RPM and Debian packages into build/package/ (or $1), with the
# module built for the system's Python interpreter. Where the files go in the
# packages is set in packaging/CMakeLists.txt, so `cpack` in any build folder
# gives the same layout; the prefix and module folder here only make
# `cmake --install` from this folder match the packages.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(repo_root)"
out=${1:-build/package}
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DPENBOX_BUILD_TESTS=OFF -DPENBOX_BUILD_BENCH=OFF \
  -DPKGFILES_PYTHON=/usr/bin/python3 -DPKGFILES_INSTALL_DIR=/usr/lib/python3/dist-packages >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null
(cd "$out" && cpack -G "RPM;DEB" >/dev/null)
ls "$out"/*.rpm "$out"/*.deb
