#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS each (default 60; 600 for the long
# runs, side by side with PENBOX_FUZZ_PARALLEL=1) under the address
# and undefined sanitizers, starting from a copy of its seed corpus, and
# prints executions per second and corpus size. A crash fails the script and
# leaves the reproducer in build/fuzz/artifacts/.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$(repo_root)"
seconds=${1:-60}

cmake --preset fuzz >/dev/null
targets=(watcher_fuzz_fields watcher_fuzz_assembler docroots_fuzz_listing daemon_fuzz_logger daemon_fuzz_auditd_config)
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}" >/dev/null

declare -A corpus=(
  [watcher_fuzz_fields]=fuzz/watcher/corpus/fields
  [watcher_fuzz_assembler]=fuzz/watcher/corpus/assembler
  [docroots_fuzz_listing]=fuzz/docroots/corpus/listing
  [daemon_fuzz_logger]=fuzz/daemon/corpus/logger
  [daemon_fuzz_auditd_config]=fuzz/daemon/corpus/auditd_config
)
mkdir -p build/fuzz/artifacts
# One target: run it from a copy of its seed corpus and report.
fuzz_one() {
  local t=$1 bin work log runs rate
  bin=$(find build/fuzz/fuzz -type f -name "$t" | head -n 1)
  work=$(mktemp -d)
  cp -r "${corpus[$t]}/." "$work/"
  # The assembler also starts from the captured log the watcher's tests read.
  if [ "$t" = watcher_fuzz_assembler ]; then cp tests/daemon/watcher/testdata/enriched.log "$work/captured_enriched_log"; fi
  log=build/fuzz/artifacts/$t.log
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/"$t"- \
      -max_len=8192 "$work" >"$log" 2>&1; then
    echo "FAIL $t (see $log)"; tail -n 30 "$log"; rm -rf "$work"; return 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "ok $t: $runs runs in ${seconds}s, $rate exec/s, corpus $(ls "$work" | wc -l) inputs"
  rm -rf "$work"
}

# PENBOX_FUZZ_PARALLEL=1 runs the targets side by side (for the long runs).
if [ "${PENBOX_FUZZ_PARALLEL:-0}" = 1 ]; then
  pids=()
  for t in "${targets[@]}"; do fuzz_one "$t" & pids+=($!); done
  failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  exit "$failed"
fi
for t in "${targets[@]}"; do fuzz_one "$t"; done
