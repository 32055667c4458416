#!/bin/sh
# Benchmark of extractUpdate against "unzip -o -q": the same generated
# archive (2,000 files, about 200 MB) written over the same existing folder
# (a copy each), in the same run. Prints the best wall time of three rounds
# for each, their ratio, and the peak memory of extractUpdate.
#
# Usage: updater/bench/run.sh [ARCHIVE]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
archive=${1:-/tmp/ziparchive-bench.zip}
build=$root/build/updater-bench
work=$(mktemp -d /tmp/extract-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

[ -f "$archive" ] || python3 "$root/updater/archive/bench/make_bench_archive.py" "$archive"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target updater_extract_bench -j2 >/dev/null

# The existing folder: the archive's files already there, so every entry
# replaces a file, as in an update.
unzip -q "$archive" -d "$work/base"
cat "$archive" > /dev/null  # into the page cache
unset APPDATA

round() {  # round TOOL -> "seconds peak_kB"
  rm -rf "$work/dest"
  cp -a "$work/base" "$work/dest"
  sync
  case $1 in
    extract) /usr/bin/time -f "%e %M" -o "$work/t" "$build/updater/updater_extract_bench" "$archive" "$work/dest" ;;
    unzip) /usr/bin/time -f "%e %M" -o "$work/t" unzip -o -q "$archive" -d "$work/dest" ;;
  esac
  cat "$work/t"
}

best() {  # best of three rounds: "seconds peak_kB" (peak of all rounds)
  for _ in 1 2 3; do round "$1"; done | awk '
    NR == 1 || $1 < t { t = $1 } $2 > m { m = $2 } END { print t, m }'
}

e=$(best extract)
u=$(best unzip)
bytes=$(unzip -Zt "$archive" | sed -n 's/.* \([0-9][0-9]*\) bytes uncompressed.*/\1/p')
echo "$bytes $e $u" | awk '{
  printf "archive: %.1f MB uncompressed\n", $1 / 1e6
  printf "extractUpdate  %6.2f s  %6.1f MB/s  peak memory %.1f MB\n", $2, $1 / $2 / 1e6, $3 / 1024
  printf "unzip -o -q    %6.2f s  %6.1f MB/s  peak memory %.1f MB\n", $4, $1 / $4 / 1e6, $5 / 1024
  printf "ratio unzip/extractUpdate time: %.2f (above 1: extractUpdate is faster)\n", $4 / $2
}'
