#!/bin/sh
# Benchmark of the ZIP reader against unzip -p and bsdtar -xO on one
# generated archive (2,000 files, about 200 MB, in /tmp; made once).
# Prints MB/s of uncompressed output for each, best of three runs.
#
# Usage: updater/archive/bench/run.sh [ARCHIVE]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
archive=${1:-/tmp/ziparchive-bench.zip}
build=$root/build/bench

[ -f "$archive" ] || python3 "$here/make_bench_archive.py" "$archive"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zip_bench -j2 >/dev/null

bytes=$(unzip -Zt "$archive" | sed -n 's/.* \([0-9][0-9]*\) bytes uncompressed.*/\1/p')
cat "$archive" > /dev/null  # into the page cache

best() {  # best wall time of three runs of "$@", in seconds
  b=""
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    "$@" || { echo "failed: $*" >&2; exit 1; }
    t1=$(date +%s.%N)
    b=$(echo "$t0 $t1 $b" | awk '{t = $2 - $1; if ($3 == "" || t < $3) print t; else print $3}')
  done
  echo "$b"
}

reader=$(best sh -c "\"$build/updater/archive/zip_bench\" \"$archive\" > /dev/null 2>&1")
unzip_t=$(best sh -c "unzip -p \"$archive\" > /dev/null 2>&1")
bsdtar_t=$(best sh -c "bsdtar -xOf \"$archive\" > /dev/null 2>&1")

echo "$bytes $reader $unzip_t $bsdtar_t" | awk '{
  printf "archive: %.1f MB uncompressed\n", $1 / 1e6
  printf "ziparchive  %8.1f MB/s  (%.3f s)\n", $1 / $2 / 1e6, $2
  printf "unzip -p    %8.1f MB/s  (%.3f s)\n", $1 / $3 / 1e6, $3
  printf "bsdtar -xO  %8.1f MB/s  (%.3f s)\n", $1 / $4 / 1e6, $4
  printf "ratio ziparchive/unzip %.2f, ziparchive/bsdtar %.2f\n", $3 / $2, $4 / $2
}'
