#!/bin/sh
# Runs a native GoogleTest program (one case, or the listing of its cases)
# and fails a run that exits 0 before GoogleTest has finished. GoogleTest
# creates the file that TEST_PREMATURE_EXIT_FILE names when it starts and
# removes it when it ends; a file left behind means something ended the
# program in the middle, such as an exit(0) after a failed check, in a test
# or in the code it calls, which ctest would count as a pass.
#
#   run_gtest_native.sh PROGRAM [ARGS...]
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
TEST_PREMATURE_EXIT_FILE=$dir/running
export TEST_PREMATURE_EXIT_FILE
"$@"
code=$?
if [ "$code" -eq 0 ] && [ -e "$TEST_PREMATURE_EXIT_FILE" ]; then
  echo "run_gtest_native.sh: exit code 0, but GoogleTest did not finish: the program ended in the middle of a test" >&2
  code=1
fi
exit "$code"
