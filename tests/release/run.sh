#!/usr/bin/env bash
# The release test (check_release.py): two release builds of the working
# tree in two checkouts, one of them signed with a throw-away certificate,
# compared byte for byte, and the signed programs run under Wine. Ends with
# its count, "checks: N passed, N failed"; exit code non-zero when a check
# failed.
#
# Everything lives in one scratch folder, removed at the end, with a Wine
# prefix of its own (a copy of the Windows stage's prefix when there is one,
# a second instead of half a minute); its Wine session is ended on every way
# out.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pm-release-test.XXXXXX")
export PM_RELEASE_SCRATCH=$scratch PM_WINEPREFIX=$scratch/wineprefix \
       PM_BASE_WINEPREFIX=${PM_BUILD_ROOT:-$root/build}/windows/wineprefix
finish() {
  if [[ -d $PM_WINEPREFIX ]]; then
    WINEPREFIX=$PM_WINEPREFIX wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$PM_WINEPREFIX timeout 60 wineserver -w >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

PYTHONDONTWRITEBYTECODE=1 PYTHONUNBUFFERED=1 python3 tests/release/check_release.py
