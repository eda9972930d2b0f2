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
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
# Runs ctest and keeps its count of tests for the closing line.
run_ctest() {
  ctest "$@" 2>&1 | tee -a "$summary"
  return "${PIPESTATUS[0]}"
}

echo "== plain build"
build_preset default
run_ctest --preset default -j "$jobs"

# ctest runs each test in a process of its own; each program must also pass
# whole, its tests one after another in one process.
echo "== each test program whole"
while IFS= read -r program; do
  echo "-- $program"
  "$program" --gtest_brief=1
done < <(find build/default/tests -type f -perm -u+x \( -name '*_test' -o -name '*_tests' \) \
           -not -path '*/CMakeFiles/*' | sort)

echo "== address and undefined sanitizers"
build_preset asan
run_ctest --preset asan -j "$jobs"

echo "== thread sanitizer (daemon)"
build_preset tsan
run_ctest --preset tsan -j "$jobs" -L daemon

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing, short runs"
  ./scripts/fuzz.sh "${PENBOX_FUZZ_SECONDS:-60}"
fi

# Every run above passed (the script stops at the first failure); the sum of
# their tests is the closing line.
total=0
for n in $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$summary"); do total=$((total + n)); done
echo "tests: $total passed, 0 failed"
