#!/usr/bin/env bash
# Builds and tests everything: the native build's unit and integration tests,
# then the Windows programs, their unit tests under Wine and the end-to-end
# tests. Ends with one line "N passed, N failed" (over all stages) and exits
# non-zero when anything failed.
#
#   scripts/test.sh            (build folders under build/, or $PM_BUILD_ROOT)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_root=${PM_BUILD_ROOT:-$root/build}
jobs=${PM_JOBS:-2}

# The stages, in order. "preset:NAME" configures, builds and runs ctest for
# a CMake preset in $build_root/NAME; "script:PATH" runs a script that exits
# non-zero on failure and may end its output with its own "N passed, N
# failed" line. Append further stages here.
STAGES=(
  preset:native
  preset:windows
  preset:native-asan
  preset:native-tsan
  script:fuzz/run.sh
)

passed=0
failed=0
failed_stages=()

note_failure() {
  failed=$((failed + 1))
  failed_stages+=("$1")
}

# Adds the counts of the last "N passed, N failed" or ctest summary in $1.
count_results() {
  local log=$1 line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    local bad total
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    return 0
  fi
  line=$(grep -E '^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
  if [[ -n $line ]]; then
    passed=$((passed + $(sed -E 's/^([A-Za-z]+: )?([0-9]+) passed.*/\2/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
    return 0
  fi
  return 1
}

run_preset() {
  local preset=$1 dir=$build_root/$1 log
  log=$(mktemp)
  echo "=== $preset: configure and build ($dir)"
  if ! cmake --preset "$preset" -B "$dir" "${launcher[@]}" >"$log" 2>&1; then
    cat "$log"
    note_failure "$preset (configure)"
    return
  fi
  if ! cmake --build "$dir" -j"$jobs" >"$log" 2>&1; then
    tail -n 60 "$log"
    note_failure "$preset (build)"
    return
  fi
  echo "=== $preset: tests"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]} before=$failed
  if ! count_results "$log"; then
    note_failure "$preset (ctest ran no tests)"
  elif ((failed > before)); then
    failed_stages+=("$preset")
  elif ((rc != 0)); then
    note_failure "$preset (ctest exit code $rc)"
  fi
  # Nothing of Wine may outlive the tests (dummy programs, wineserver).
  local prefix
  for prefix in "$dir"/wineprefix "$dir"/wineprefix-*; do
    if [[ -d $prefix ]]; then
      WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
    fi
  done
  rm -f "$log"
}

run_script() {
  local script=$1 log
  log=$(mktemp)
  echo "=== $script"
  bash "$script" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]} before=$failed
  if ! count_results "$log"; then
    if ((rc == 0)); then passed=$((passed + 1)); else note_failure "$script"; fi
  elif ((failed > before)); then
    failed_stages+=("$script")
  elif ((rc != 0)); then
    note_failure "$script (exit code $rc)"
  fi
  rm -f "$log"
}

started=$(date +%s)
if ! bash scripts/deps.sh; then
  echo "deps: installing the packages failed"
  echo "0 passed, 1 failed"
  exit 1
fi

# Compiler cache: paths are taken relative to the checkout, so a fresh clone
# in another folder reuses what an earlier build of the same sources made.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

for stage in "${STAGES[@]}"; do
  case $stage in
    preset:*) run_preset "${stage#preset:}" ;;
    script:*) run_script "${stage#script:}" ;;
    *) echo "unknown stage $stage"; note_failure "$stage" ;;
  esac
done

echo "=== done in $(($(date +%s) - started)) s"
if ((${#failed_stages[@]})); then
  echo "failed stages: ${failed_stages[*]}"
fi
echo "$passed passed, $failed failed"
((failed == 0))
