#!/bin/sh
# Runs a command with its output going to a file, then prints the file and
# exits with the command's code. Under Wine a console program's children
# can leave a headless conhost.exe behind that inherits the output; were it
# ctest's pipe, ctest would wait for that process instead of the test.
#
# When GTEST_OUTPUT names an XML report (xml:PATH, PATH perhaps on Wine's
# Z: drive), a run that exits 0 without writing it fails: an exit(0) in the
# middle of a GoogleTest program must not count as its cases passing.
#
#   run_to_file.sh COMMAND [ARGS...]
report=
case ${GTEST_OUTPUT:-} in
  xml:*)
    report=${GTEST_OUTPUT#xml:}
    report=${report#Z:}
    report=$(printf '%s' "$report" | tr '\\' '/')
    rm -f "$report"
    ;;
esac
out=$(mktemp) || exit 1
"$@" >"$out" 2>&1
code=$?
cat "$out"
rm -f "$out"
if [ "$code" -eq 0 ] && [ -n "$report" ] && [ ! -s "$report" ]; then
  echo "run_to_file.sh: exit code 0, but no test report was written to $report"
  exit 1
fi
exit "$code"
