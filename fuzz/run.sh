#!/bin/sh
# Builds every libFuzzer target with clang in build/fuzz and runs each for
# N seconds (default 30) on its checked-in seed corpus fuzz/corpus/<target>/.
# New inputs go to build/fuzz/corpus/<target>/, so the checked-in corpus
# stays small; a crash leaves its input in build/fuzz/artifacts/ and makes
# the script fail. Each target's output goes to build/fuzz/<target>.log; the
# last line counts the targets: "N passed, N failed".
#
# Usage: fuzz/run.sh [seconds]
set -eu
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPM_FUZZ=ON >/dev/null
targets=$(cat "$build/fuzz/targets.txt")
# shellcheck disable=SC2086
if ! cmake --build "$build" --target $targets -j2 >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "0 passed, 1 failed"
  exit 1
fi

mkdir -p "$build/artifacts"
passed=0
failed=0
for target in $targets; do
  seeds=$root/fuzz/corpus/$target
  work=$build/corpus/$target
  mkdir -p "$work" "$seeds"
  log=$build/$target.log
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" >"$log" 2>&1; then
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
[ "$failed" -eq 0 ]
