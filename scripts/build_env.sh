# Sourced by demo.sh and test.sh: the compiler cache for every build. Paths
# are taken relative to the checkout, so a fresh clone in another folder
# reuses what an earlier build of the same sources made. Sets the array
# `launcher` of cmake arguments (empty without ccache).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
