#!/usr/bin/env bash
# Runs every test: the plain build, the address+undefined sanitizer build,
# the thread sanitizer build of the daemon's tests, and short fuzzing runs.
# Needs root (the audit subsystem, mount namespaces, a private RPM database).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(repo_root)"

[ "${PENBOX_SKIP_DEPS:-0}" = 1 ] || ./scripts/install-deps.sh
ensure_auditd

jobs=$(nproc)

echo "== plain build"
build_preset default
ctest --preset default -j "$jobs"

echo "== address and undefined sanitizers"
build_preset asan
ctest --preset asan -j "$jobs"

echo "== thread sanitizer (daemon)"
build_preset tsan
ctest --preset tsan -j "$jobs" -L daemon

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing, short runs"
  ./scripts/fuzz.sh "${PENBOX_FUZZ_SECONDS:-60}"
fi
