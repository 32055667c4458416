# Sourced by demo.sh, test.sh and fuzz/run.sh (and by hand, from any folder:
# `source scripts/build_env.sh`): what every build of theirs is configured
# with, in the array `cmake_args`:
# - the compiler cache, with paths taken relative to the checkout, so that a
#   fresh clone in another folder reuses what an earlier build of the same
#   sources made;
# - debug information as line tables only (PM_LINE_TABLES_ONLY): failures
#   and sanitizer reports keep their file:line, and the builds compile about
#   a fifth faster than with full debug information.
cmake_args=(-DPM_LINE_TABLES_ONLY=ON)
if command -v ccache >/dev/null 2>&1; then
  CCACHE_BASEDIR=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
  export CCACHE_BASEDIR CCACHE_NOHASHDIR=1
  cmake_args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
