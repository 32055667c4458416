#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demonstration
# need, and PowerShell 7 for the tests that run the updater's PowerShell
# helper. Only what is missing is installed, so a second run takes a moment.
# To add a package, append its name to PACKAGES.
#
# Exit code 0 when everything is there; 3 when the packages are but
# PowerShell 7 cannot be had (it says why and what to do), so that
# scripts/test.sh can count that as a failure and still run the rest; any
# other code when the packages could not be installed.
set -euo pipefail

PACKAGES=(
  # build (ccache keeps repeated builds of the same sources quick)
  cmake ninja-build g++ python3 ccache
  libgtest-dev googletest zlib1g-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  # running the Windows programs: Wine, a virtual display, screenshots
  wine wine64 xvfb xauth x11-apps x11-utils imagemagick fonts-wqy-microhei
  # real peers and archive tools for the tests
  adb zip unzip p7zip-full libarchive-tools
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # benchmarks (peak memory)
  time
  # tests and the demonstration in a network namespace of their own
  iproute2
  # PowerShell 7 (below) takes its cultures from ICU
  libicu72
  # releases: Authenticode signatures, certificates
  osslsigncode openssl
)

# PowerShell 7 as a .NET tool, outside the repository: $PM_PWSH names the
# executable (CMake and the tests read the same variable and default). Only
# the tests need it: "deps.sh --no-pwsh" (the demonstration) leaves it out.
with_pwsh=yes
[[ ${1:-} == --no-pwsh ]] && with_pwsh=no
PWSH_VERSION=7.6.9
pwsh=${PM_PWSH:-${XDG_CACHE_HOME:-$HOME/.cache}/palomir-tools/pwsh-$PWSH_VERSION/pwsh}

missing=()
for p in "${PACKAGES[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) != "install ok installed" ]]; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "deps: installing ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y "${missing[@]}"
fi

[[ $with_pwsh == yes ]] || exit 0

# PowerShell 7.6.9 as a .NET tool is built for .NET 10 (net10.0) and rolls
# forward to a later 10.x runtime only, not to .NET 11: installing it takes a
# .NET SDK of version 10 or later, running it the .NET 10 runtime and dotnet
# on PATH. Debian 12 packages neither.
pwsh_missing() {
  echo "deps: $*" >&2
  cat >&2 <<TEXT
deps: PowerShell $PWSH_VERSION runs the tests of the updater's PowerShell helper. It is a
      .NET tool built for .NET 10: installing it needs a .NET SDK 10.0.100 or later,
      running it the .NET 10 runtime (a .NET 10 SDK brings both). Debian 12 packages
      neither. This project's machines have the SDK in /usr/share/dotnet, with dotnet
      on PATH. Elsewhere install Microsoft's package dotnet-sdk-10.0 (from their apt
      repository for Debian 12), or unpack their .NET 10 SDK archive and put its
      dotnet on PATH with DOTNET_ROOT naming its folder; then run this again. Or name
      a pwsh $PWSH_VERSION that runs here with PM_PWSH. The demonstration needs none
      of this (deps.sh --no-pwsh).
TEXT
  exit 3
}

# The PowerShell tool starts `dotnet` from PATH each time it runs, so the
# SDK's dotnet must be on PATH, for this script and for the tests.
if [[ ! -x $pwsh ]]; then
  if ! command -v dotnet >/dev/null 2>&1; then
    for d in "${DOTNET_ROOT:-/nonexistent}" "$HOME/.dotnet" /usr/share/dotnet /usr/lib/dotnet; do
      if [[ -x $d/dotnet ]]; then
        pwsh_missing "dotnet is not on PATH, but $d/dotnet is; PowerShell starts dotnet from PATH:" \
          "export DOTNET_ROOT=$d PATH=$d:\$PATH"
      fi
    done
    pwsh_missing "no dotnet on PATH"
  fi
  if ! dotnet --list-sdks 2>/dev/null | grep -qE '^[1-9][0-9]+\.'; then
    pwsh_missing "the dotnet on PATH has no SDK 10 or later:" \
      "$(dotnet --list-sdks 2>&1 | cut -d' ' -f1 | tr '\n' ' ')"
  fi
  echo "deps: installing PowerShell $PWSH_VERSION into $(dirname "$pwsh")"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet tool install PowerShell --version "$PWSH_VERSION" --tool-path "$(dirname "$pwsh")" ||
    pwsh_missing "dotnet tool install PowerShell --version $PWSH_VERSION failed (above)"
fi

# It must run as the tests will start it, in this environment: a .NET 10
# runtime that is missing or not found, or no dotnet on PATH, shows here
# instead of as failed helper tests.
version=$("$pwsh" -NoLogo -NoProfile -NonInteractive -Command '$PSVersionTable.PSVersion.ToString()' 2>&1) ||
  pwsh_missing "$pwsh does not run: ${version%%$'\n'*}"
[[ $version == "$PWSH_VERSION" ]] || pwsh_missing "$pwsh is PowerShell $version, not $PWSH_VERSION"
