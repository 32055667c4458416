#!/usr/bin/env bash
# Builds every libFuzzer target with clang in build/fuzz and runs each for
# N seconds (default 20) on its checked-in seed corpus fuzz/corpus/<target>/,
# $PM_JOBS targets at a time (default 2, one per core). New inputs go to
# build/fuzz/corpus/<target>/, so the checked-in corpus stays small; a crash
# leaves its input in build/fuzz/artifacts/ and makes the script fail. Each
# target's output goes to build/fuzz/<target>.log; the last line counts the
# targets: "N passed, N failed". No target at all is a failure, and so is
# every sanitizer report in a target's output, whatever its exit code.
#
# Usage: fuzz/run.sh [seconds]
set -euo pipefail
seconds=${1:-20}
jobs=${PM_JOBS:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PM_BUILD_ROOT:-$root/build}/fuzz

source "$root/scripts/build_env.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPM_FUZZ=ON \
  "${cmake_args[@]}" >/dev/null
mapfile -t targets < <(grep -v '^$' "$build/fuzz/targets.txt" || true)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets are configured ($build/fuzz/targets.txt)"
  echo "0 passed, 1 failed"
  exit 1
fi
if ! cmake --build "$build" --target "${targets[@]}" -j"$jobs" >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "0 passed, 1 failed"
  exit 1
fi

# Every finding ends the target's run with a failure: undefined behaviour
# is built not to recover (fuzz/CMakeLists.txt), and the options below say
# the same at run time, for anything built otherwise.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}
export ASAN_OPTIONS=halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}

mkdir -p "$build/artifacts"
rm -f "$build"/*.status
run_target() {
  local target=$1 seeds=$root/fuzz/corpus/$1 work=$build/corpus/$1 log=$build/$1.log
  mkdir -p "$work"
  if [[ ! -d $seeds ]]; then
    echo "no seed corpus in $seeds" >"$log"
    return 1
  fi
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" >"$log" 2>&1 || return
  # A report that did not end the run still is a finding.
  if grep -qE '^SUMMARY: [A-Za-z]+Sanitizer|runtime error: ' "$log"; then
    echo "a sanitizer reported a finding (above), but the target exited 0" >>"$log"
    return 1
  fi
}

# The targets run in the background, $jobs at a time; each leaves its exit
# status beside its log, and the results are read in order.
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  (if run_target "$target"; then s=0; else s=$?; fi; echo "$s" >"$build/$target.status") &
  running=$((running + 1))
done
wait

passed=0
failed=0
for target in "${targets[@]}"; do
  log=$build/$target.log
  if [[ $(cat "$build/$target.status" 2>/dev/null) == 0 ]]; then
    echo "$target: ${seconds}s, $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") runs, no finding"
    passed=$((passed + 1))
  else
    tail -n 60 "$log"
    echo "$target: FAILED (input in $build/artifacts/, log in $log)"
    failed=$((failed + 1))
  fi
done
# One count per target, for the closing line of scripts/test.sh.
echo "$passed passed, $failed failed"
((failed == 0))
