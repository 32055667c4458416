#!/usr/bin/env bash
# Builds the two Windows programs into out/ and shows them at work under
# Wine: the guard disconnecting a cloud phone (scripts/demo_guard.py) and the
# updater applying an update (scripts/demo_updater.py). Each part checks
# what it showed; the last line counts those checks, "N passed, N failed",
# and the exit code is non-zero when one failed.
#
# The demonstration has a Wine prefix of its own, and each part starts a
# fresh Wine session in it and ends it afterwards, also when it fails: a
# session left by the tests or by an earlier run (perhaps one without a
# display, which could not show the updater's window) cannot get in its way.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${PM_BUILD_ROOT:-$root/build}/windows

bash scripts/deps.sh --no-pwsh
source scripts/build_env.sh
cmake --preset windows -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j"${PM_JOBS:-2}"
mkdir -p out
cp "$build/bin/pmguard.exe" "$build/bin/updater.exe" out/
ls -l out/pmguard.exe out/updater.exe

# A copy of the tests' initialised prefix when there is one (a second), or
# a prefix made anew (half a minute).
export PM_BIN_DIR=$build/bin PM_TESTPROGS_DIR=$build/testprogs PM_SOURCE_DIR=$root PM_BUILD_DIR=$build \
       PM_WINEPREFIX=$build/wineprefix-demo PM_BASE_WINEPREFIX=$build/wineprefix
end_wine_session() {
  if [[ -d $PM_WINEPREFIX ]]; then
    # -w: the next part must not join a session that is still ending.
    WINEPREFIX=$PM_WINEPREFIX wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$PM_WINEPREFIX timeout 60 wineserver -w >/dev/null 2>&1 || true
  fi
}
trap end_wine_session EXIT

passed=0
failed=0
# Runs one part and adds its "checks: N passed, N failed" line to the count;
# a part that ends without that line, or that checked nothing, counts as one
# failure.
run_part() {
  local title=$1 out
  shift
  echo "=== $title"
  end_wine_session
  out=$(mktemp)
  "$@" 2>&1 | tee "$out" || true
  end_wine_session
  local line
  line=$(grep -E '^checks: [0-9]+ passed, [0-9]+ failed$' "$out" | tail -n 1 || true)
  if [[ $line =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]] && ((BASH_REMATCH[1] + BASH_REMATCH[2] > 0)); then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
  elif [[ -n $line ]]; then
    echo "   FAILED: $title checked nothing"
    failed=$((failed + 1))
  else
    echo "   FAILED: $title ended before its checks"
    failed=$((failed + 1))
  fi
  rm -f "$out"
}

# The guard part in a network namespace of its own, where 127.0.0.1:6887
# (the application's port) is surely free.
run_part "the guard" bash scripts/private_net.sh python3 scripts/demo_guard.py "$build"
run_part "the updater" python3 scripts/demo_updater.py "$build"

echo "$passed passed, $failed failed"
((failed == 0))
