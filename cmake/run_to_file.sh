#!/bin/sh
# Runs a command with its output going to a file, then prints the file and
# exits with the command's code. Under Wine a console program's children
# can leave a headless conhost.exe behind that inherits the output; were it
# ctest's pipe, ctest would wait for that process instead of the test.
#
#   run_to_file.sh COMMAND [ARGS...]
out=$(mktemp) || exit 1
"$@" >"$out" 2>&1
code=$?
cat "$out"
rm -f "$out"
exit "$code"
