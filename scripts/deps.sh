#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demonstration
# need, and PowerShell 7 for the tests that run the updater's PowerShell
# helper. Only what is missing is installed, so a second run takes a moment.
# To add a package, append its name to PACKAGES.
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

if [[ $with_pwsh == yes && ! -x $pwsh ]]; then
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "deps: PowerShell $PWSH_VERSION is installed with the .NET SDK's dotnet, which is not on PATH" >&2
    exit 1
  fi
  echo "deps: installing PowerShell $PWSH_VERSION into $(dirname "$pwsh")"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet tool install PowerShell --version "$PWSH_VERSION" --tool-path "$(dirname "$pwsh")"
fi
