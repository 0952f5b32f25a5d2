#!/usr/bin/env bash
# Runs libFuzzer targets built in the fuzz tree: run.sh <build dir> <seconds> [target...]
# (every target when none is named). Each searches from its stored inputs plus what earlier
# runs found (<build dir>/corpus/<target>, where new inputs go); a crash, a hang of more than
# 10 s and memory beyond 2 GiB are findings, left in <build dir>/crashes/. The last lines of
# each log (runs, coverage) are printed; the exit status says whether anything was found.
#   TOLVA_FUZZ_PARALLEL=n   runs up to n targets at once (default 1)
set -uo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
supp=$(cd "$here/../../cmake/sanitizers" && pwd)
parallel=${TOLVA_FUZZ_PARALLEL:-1}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzzers/fuzz_*; do targets+=("${exe##*/fuzz_}"); done
fi
mkdir -p "$build/crashes" "$build/logs"

run_one() {
  local t=$1 exe=$build/fuzzers/fuzz_$1 corpus=$build/corpus/$1 log=$build/logs/$1.log
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$build/crashes/$t-")
  [ -f "$here/dict/$t.dict" ] && args+=(-dict="$here/dict/$t.dict")
  mkdir -p "$corpus"
  # A smaller quarantine than the default keeps each recycling of freed memory short, so that
  # it does not count against the time-out of the input that happens to trigger it.
  ASAN_OPTIONS="suppressions=$supp/asan.supp:detect_leaks=1:quarantine_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    TZ=UTC "$exe" "${args[@]}" "$corpus" "$here/corpus/$t" >"$log" 2>&1
  local rc=$?
  {
    echo "== $t ($seconds s): exit $rc"
    grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -n 1
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$log" | head -n 5
  } >"$log.summary"
  return $rc
}

status=0
running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzzers/fuzz_$t" ]; then
    echo "no fuzz target '$t'" >&2
    status=2
    continue
  fi
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for t in "${targets[@]}"; do
  [ -f "$build/logs/$t.log.summary" ] && cat "$build/logs/$t.log.summary"
done
exit $status
