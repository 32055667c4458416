#!/usr/bin/env bash
# Builds and tests everything, stage by stage: the native build's unit and
# integration tests, the Windows programs with their unit tests under Wine
# and the end-to-end tests, the demonstration (the README's first command),
# the sanitizer builds, a short fuzzing run and the release test. Ends with
# a table of the stages (time and counts), the number of retried tests on a
# line "retries: N", and last one line "N passed, N failed, N skipped";
# exits non-zero when anything failed. With CI=true a skip that
# tests/expected_skips.txt does not list is a failure. GoogleTest's
# variables of the caller's environment are removed first (and named).
#
#   scripts/test.sh            (build folders under build/, or $PM_BUILD_ROOT)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build_root=${PM_BUILD_ROOT:-$root/build}
jobs=${PM_JOBS:-2}

# GoogleTest takes settings from the environment as well as from its command
# line: a filter or a shard index left in the caller's shell would leave
# cases out of every test program, natively and under Wine, and the run would
# still say "0 failed". These are the variables it reads; the suite runs
# with none of them.
mapfile -t gtest_vars < <(compgen -e |
  grep -E '^(GTEST_.*|TESTBRIDGE_TEST_ONLY|TESTBRIDGE_TEST_RUNNER_FAIL_FAST|TEST_PREMATURE_EXIT_FILE|XML_OUTPUT_FILE)$')
if ((${#gtest_vars[@]})); then
  echo "test.sh: removed GoogleTest's variables from the environment: ${gtest_vars[*]}"
  unset "${gtest_vars[@]}"
fi

# The stages, in order. "preset:NAME" configures, builds and runs ctest for
# a CMake preset in $build_root/NAME; "script:PATH" runs a script that exits
# non-zero on failure and ends its output with its own "N passed, N failed"
# line. Append further stages here.
STAGES=(
  preset:native
  preset:windows
  script:scripts/demo.sh
  preset:native-asan
  preset:native-tsan
  script:fuzz/run.sh
  script:tests/release/run.sh
)

passed=0
failed=0
skipped=0
retries=0
summary=()
failed_stages=()

# Adds the "N passed, N failed, N skipped" line of test_results.py to the
# totals and to the stage table.
add_counts() {
  local stage=$1 seconds=$2 line=$3
  if [[ $line =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped$ ]]; then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
    skipped=$((skipped + BASH_REMATCH[3]))
    ((BASH_REMATCH[2] == 0)) || failed_stages+=("$stage")
  else
    failed=$((failed + 1))
    failed_stages+=("$stage")
    line="no count: $line"
  fi
  summary+=("$(printf '%-22s %6d s   %s' "$stage" "$seconds" "$line")")
}

# Adds the "retries: N" line of test_results.py to the total and to the
# stage's row of the table.
add_retries() {
  local n
  n=$(sed -n 's/^retries: \([0-9]\+\)$/\1/p' <<<"$1" | tail -n 1)
  if [[ -n $n ]] && ((n > 0)); then
    retries=$((retries + n))
    summary[-1]+="   ($n retried)"
  fi
}

# Counts a stage that could not get as far as its tests as one failure.
stage_failed() {
  local stage=$1 seconds=$2 why=$3
  add_counts "$stage" "$seconds" "0 passed, 1 failed, 0 skipped"
  summary[-1]+="   ($why)"
}

# Ends every Wine session of the build folder's prefixes (dummy programs,
# wineserver). Before the tests too: Wine creates sockets in its wineserver,
# so a session left from before would keep the tests' sockets outside their
# network namespace.
end_wine_sessions() {
  local prefix
  for prefix in "$1"/wineprefix "$1"/wineprefix-*; do
    if [[ -d $prefix ]]; then
      WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
      WINEPREFIX=$prefix timeout 60 wineserver -w >/dev/null 2>&1 || true
    fi
  done
}

run_preset() {
  local preset=$1 dir=$build_root/$1 log start=$SECONDS
  log=$(mktemp)
  echo "=== $preset: configure and build ($dir)"
  if ! cmake --preset "$preset" -B "$dir" "${cmake_args[@]}" >"$log" 2>&1; then
    cat "$log"
    stage_failed "$preset" $((SECONDS - start)) "configure failed"
    return
  fi
  if ! cmake --build "$dir" -j"$jobs" >"$log" 2>&1; then
    tail -n 60 "$log"
    stage_failed "$preset" $((SECONDS - start)) "build failed"
    return
  fi
  echo "=== $preset: tests (built in $((SECONDS - start)) s)"
  rm -rf "$dir/test-results"
  mkdir -p "$dir/test-results"
  end_wine_sessions "$dir"
  # A network namespace of the stage's own: the fixed ports the programs
  # insist on (6887, 5037) are surely free there, whatever the machine runs.
  # The Windows stage's tests mostly wait on Wine (process starts, the
  # updater's pauses): at -j2 the CPU stood idle half the time.
  local test_jobs=$jobs
  [[ $preset == windows ]] && test_jobs=$((jobs * 2))
  bash scripts/private_net.sh ctest --test-dir "$dir" -j"$test_jobs" --output-on-failure \
    --output-junit "$dir/test-results/ctest.xml"
  local counts
  counts=$(python3 scripts/test_results.py ctest "$dir/test-results")
  echo "$counts"
  add_counts "$preset" $((SECONDS - start)) "$(tail -n 1 <<<"$counts")"
  add_retries "$counts"
  # Nothing of Wine may outlive the tests.
  end_wine_sessions "$dir"
  rm -f "$log"
}

run_script() {
  local script=$1 log start=$SECONDS
  log=$(mktemp)
  echo "=== $script"
  bash "$script" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]} counts
  counts=$(python3 scripts/test_results.py log "$log")
  echo "$counts"
  local line
  line=$(tail -n 1 <<<"$counts")
  if ((rc != 0)) && [[ $line =~ \ 0\ failed, ]]; then
    stage_failed "$script" $((SECONDS - start)) "exit code $rc"
  else
    add_counts "$script" $((SECONDS - start)) "$line"
  fi
  rm -f "$log"
}

start=$SECONDS
deps_code=0
bash scripts/deps.sh || deps_code=$?
if ((deps_code == 3)); then
  # The packages are there, PowerShell 7 is not (deps.sh said why): the
  # stages still run, and the tests of the PowerShell helper fail in them.
  stage_failed deps $((SECONDS - start)) "no PowerShell 7: see deps: above"
elif ((deps_code != 0)); then
  echo "deps: installing the packages failed"
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
else
  summary+=("$(printf '%-22s %6d s' "deps" $((SECONDS - start)))")
fi

source scripts/build_env.sh

for stage in "${STAGES[@]}"; do
  case $stage in
    preset:*) run_preset "${stage#preset:}" ;;
    script:*) run_script "${stage#script:}" ;;
    *) stage_failed "$stage" 0 "unknown stage" ;;
  esac
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "total                  $((SECONDS - start)) s"
if ((${#failed_stages[@]})); then
  echo "failed stages: ${failed_stages[*]}"
fi
# A retried test passed or failed on its last start; the count says how
# often a first start was not judged (see docs/testing.md).
echo "retries: $retries"
echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
