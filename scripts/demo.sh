#!/usr/bin/env bash
# Builds the two Windows programs into out/ and shows them at work under
# Wine: the guard (scripts/demo_guard.sh) and the updater's window
# (scripts/demo_updater.sh), or, where those are missing, the guard's help
# and a screenshot of the updater window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${PM_BUILD_ROOT:-$root/build}/windows

bash scripts/deps.sh
cmake --preset windows -B "$build"
cmake --build "$build" -j"${PM_JOBS:-2}"
mkdir -p out
cp "$build/bin/pmguard.exe" "$build/bin/updater.exe" out/
ls -l out/pmguard.exe out/updater.exe

export PM_BIN_DIR=$build/bin PM_TESTPROGS_DIR=$build/testprogs PM_SOURCE_DIR=$root \
       PM_BUILD_DIR=$build PM_WINEPREFIX=$build/wineprefix

echo "=== the guard"
if [[ -f scripts/demo_guard.sh ]]; then
  bash scripts/demo_guard.sh "$build"
else
  python3 - <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.environ["PM_SOURCE_DIR"], "tests", "e2e"))
import harness
done = harness.run_exe(os.path.join("out", "pmguard.exe"), ["-h"])
sys.stdout.write(done.stdout.decode("utf-8", "replace"))
print("(exit code %d)" % done.returncode)
PY
fi

echo "=== the updater"
if [[ -f scripts/demo_updater.sh ]]; then
  bash scripts/demo_updater.sh "$build"
else
  python3 - <<'PY'
import os, sys, tempfile, time
sys.path.insert(0, os.path.join(os.environ["PM_SOURCE_DIR"], "tests", "e2e"))
import harness
app = tempfile.mkdtemp(prefix="updater-demo-")
with harness.Xvfb() as display:
    proc = harness.start_exe(os.path.abspath("out/updater.exe"), [harness.to_win_path(app), "Palomir.exe"],
                             display=display, cwd=app)
    time.sleep(4)
    harness.screenshot(display, os.path.abspath("out/updater.png"))
    harness.kill_group(proc)
print("updater window: out/updater.png")
PY
fi
