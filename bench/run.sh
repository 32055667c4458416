#!/bin/sh
# The one benchmark of both programs, printed as one table. Ratios compare
# figures of this same run; nothing here passes or fails.
#
#   updater  the writing of an update (staging, the look at the waiting
#            files, placing: extract_bench) of a 200 MB / 2,000-file archive
#            over an existing folder,
#            with the flushes batched (the default), each file's whole,
#            and none; on 1 thread beside the default (one a core) and 4
#            and 8 where the machine has them; beside "unzip -o -q" and
#            "bsdtar -xf" of the same archive (rounds taken in turn, best
#            of five, a fresh copy of the folder each time); the time of
#            the placing against the staging; peak memory on it and on an
#            archive four times as large; the same writing, bsdtar and
#            unzip under the model of an on-access scanner
#            (testing/slow_close.c: PM_BENCH_CLOSE_MS, default 5, in every
#            close of a file written into the folder; best of three,
#            rounds taken in turn)
#   reader   the ZIP reader alone (every entry inflated and checked, to
#            /dev/null) beside "unzip -p" and "bsdtar -xO", best of three;
#            the central directory alone (opening the archive) of the same
#            archive and of one of 100,000 entries, beside "unzip -Zt",
#            which reads every central header too (best of 20 and of 5)
#   guard    one disconnect pass with 256 cloud phones over 4 fake adb
#            servers answering after 2 ms, beside the same pass with 1
#            phone; discovery with 8 adb processes, and with two forwards
#            beside each server (asked, and remembered), and with a forward
#            and a server both paused as silent (a refresh, and a pass's
#            discovery with the servers silent and answering again); the
#            asking of 320 listeners of 8 processes, none answering; the
#            CPU time of one hour with the application running (real
#            per-cycle costs, simulated clock); the port probe against a
#            loopback port where nothing listens (natively and under Wine);
#            the time from the application's close to the first disconnect
#            request and the connections into forwards, for a server behind
#            30 forwards known by its command line or not, one slow to
#            answer behind 4, and a refresh's tool that hangs
#            (guard_close.py, median of three rounds), beside the guard
#            before it knew servers by their command line (built from
#            PM_BENCH_GUARD_BASELINE, default 8280577, when the checkout has
#            that commit)
#   .exe     size and start-up under Wine (pmguard.exe -h; updater.exe from
#            start to its window on Xvfb); how long the application is
#            down while updater.exe updates it (updater_downtime.py: one
#            file, and the same archive and folder without and with the
#            scanner model, and with a scanner that holds each new file
#            for 30 ms), beside bare replacing moves of as many files
#            (move_bench.exe); the look and the placing alone under Wine
#            (extract_bench.exe); best of three, taken in turn
#
# A time ratio "tool/ours" above 1 means that the updater's writing is the
# faster. Generated archives and folders live in /tmp (kept between runs: the
# archives take a while to make). Usage: bench/run.sh [--no-wine]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
native=$root/build/bench-native
windows=${PM_BENCH_WINDOWS_BUILD:-$root/build/bench-windows}  # an existing Windows build may be named
archive=/tmp/ziparchive-bench.zip
archive4=/tmp/pm-bench-800mb.zip
archive_many=/tmp/pm-bench-100000-entries.zip
work=$(mktemp -d /tmp/pm-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
wine=yes
[ "${1:-}" = "--no-wine" ] && wine=no
close_ms=${PM_BENCH_CLOSE_MS:-5}

log() { echo "bench: $*" >&2; }

# timed COMMAND... -> "seconds peak_kB" of one run, followed by the
# command's own output on the same line (extract_bench: "stage S look S place S")
timed() {
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" >"$work/out" 2>"$work/err" || {
    log "failed: $*"; cat "$work/err" >&2; exit 1
  }
  echo "$(tail -n 1 "$work/t") $(head -c 200 "$work/out" | tr '\n' ' ')"
}

# best NAME -> "seconds peak_kB": the best time of NAME's rounds in
# $work/rounds (lines "NAME seconds peak_kB") and the highest peak memory
best() {
  awk -v name="$1" '$1 == name && (t == "" || $2 < t) { t = $2 } $1 == name && $3 > m { m = $3 } END { print t, m }' "$work/rounds"
}

# halves NAME -> "stage_s place_s look_s" of NAME's best round in $work/rounds
halves() {
  awk -v name="$1" '$1 == name && (t == "" || $2 < t) { t = $2; h = $5 " " $9 " " $7 } END { print h }' "$work/rounds"
}

# quietly COMMAND...: runs it with its output kept aside, shown only when it fails
quietly() {
  "$@" >"$work/build.log" 2>&1 || { log "failed: $*"; tail -n 40 "$work/build.log" >&2; exit 1; }
}

log "building (native release, and the Windows programs)"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
quietly cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
quietly cmake --build "$native" --target extract_bench zip_bench guard_bench probe_bench pm_slow_close pmguard \
  fake_tool adb_standin -j2
# The guard before it knew servers by their command line, for guard_close.py.
guard_baseline=${PM_BENCH_GUARD_BASELINE:-8280577}
old_guard=
if git -C "$root" cat-file -e "$guard_baseline^{commit}" 2>/dev/null; then
  mkdir -p "$work/baseline"
  git -C "$root" archive "$guard_baseline" | tar -x -C "$work/baseline"
  quietly cmake -S "$work/baseline" -B "$root/build/bench-guard-baseline" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  quietly cmake --build "$root/build/bench-guard-baseline" --target pmguard -j2
  old_guard=$root/build/bench-guard-baseline/guard/pmguard
else
  log "no commit $guard_baseline here: the guard's close figures without the earlier guard"
fi
if [ $wine = yes ]; then
  quietly cmake -S "$root" -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  quietly cmake --build "$windows" --target pmguard updater probe_bench move_bench extract_bench dummy_app \
    hold_new_files -j2
fi
extract=$native/bench/extract_bench
slow_close=$native/testing/libpm_slow_close.so
reader=$native/bench/zip_bench
guard=$native/bench/guard_bench

if [ ! -f "$archive" ]; then
  log "making $archive"
  python3 "$here/make_bench_archive.py" "$archive"
fi
if [ ! -f "$archive4" ]; then
  log "making $archive4 (the same files four times over)"
  mkdir -p "$work/four"
  for part in a b c d; do unzip -q "$archive" -d "$work/four/$part"; done
  (cd "$work/four" && zip -q -r "$archive4.part" .) && mv "$archive4.part" "$archive4"
  rm -rf "$work/four"
fi
if [ ! -f "$archive_many" ]; then
  log "making $archive_many"
  python3 "$here/make_bench_archive.py" --many "$archive_many"
fi
bytes=$(unzip -Zt "$archive" | sed -n 's/.* \([0-9][0-9]*\) bytes uncompressed.*/\1/p')
# The files alone: unzip counts the archive's folder entries as files too,
# and only files are moved.
files=$(unzip -Z1 "$archive" | grep -vc '/$')
bytes4=$(unzip -Zt "$archive4" | sed -n 's/.* \([0-9][0-9]*\) bytes uncompressed.*/\1/p')
cat "$archive" > /dev/null  # into the page cache
unset APPDATA

# ---- updater: extraction over an existing folder ----
# The rounds of the three tools take turns, each round in another order,
# so that a change of the load on a shared machine, or the disk still busy
# with the round before, falls on all of them alike.
log "extraction rounds"
unzip -q "$archive" -d "$work/base"
extraction_command() {  # extraction_command TOOL -> "seconds peak_kB ..." of one run into $work/dest
  case $1 in
    extract) timed "$extract" "$archive" "$work/dest" ;;
    noflush) timed "$extract" --no-flush "$archive" "$work/dest" ;;
    eachflush) timed "$extract" --flush-each "$archive" "$work/dest" ;;
    threads*) timed "$extract" --no-flush --threads "${1#threads}" "$archive" "$work/dest" ;;
    unzip) timed unzip -o -q "$archive" -d "$work/dest" ;;
    bsdtar) timed bsdtar -xf "$archive" -C "$work/dest" ;;
  esac
}
extraction() {  # extraction TOOL -> "seconds peak_kB" of one run over a fresh copy
  rm -rf "$work/dest"
  cp -a "$work/base" "$work/dest"
  sync
  extraction_command "$1"
}
# Staging on 1 thread beside the machine's own number (the default), and on
# 4 and 8 where the machine has the cores, all without the flushes (which
# wait for the disk, whatever the threads); and the flushes batched (the
# default), each file's on its own, none.
cores=$(nproc)
more_threads="threads1"
[ "$cores" -ge 4 ] && more_threads="$more_threads threads4"
[ "$cores" -ge 8 ] && more_threads="$more_threads threads8"
for order in "extract noflush bsdtar unzip eachflush" "bsdtar unzip extract eachflush noflush" \
             "unzip eachflush noflush extract bsdtar" "noflush extract unzip bsdtar eachflush" \
             "eachflush bsdtar noflush unzip extract"; do
  for tool in $order $more_threads; do
    r=$(extraction $tool)
    echo "$tool $r"
  done
done > "$work/rounds"
log "rounds (s): $(awk '{ t[$1] = t[$1] " " $2 } END { for (k in t) printf "%s%s; ", k, t[k] }' "$work/rounds")"
ex=$(best extract)
nf=$(best noflush)
uz=$(best unzip)
bt=$(best bsdtar)
# The staging and the placing of the best rounds (each with its flushes or
# without), and bare renames of as many files of the same average size: the
# floor of the placing on this file system.
exparts=$(halves extract)
nfparts=$(halves noflush)
ef=$(best eachflush)
efparts=$(halves eachflush)
t1parts=$(halves threads1)
t4parts=$(halves threads4)
t8parts=$(halves threads8)
rm -rf "$work/moves"
moves=$(python3 "$here/bare_moves.py" "$work/moves" "$files" 40 $((bytes / files)))
rm -rf "$work/moves"

# ---- the same under the model of an on-access scanner ----
# Every close of a file written into the folder waits $close_ms ms; the
# model counts the closes it held (a round it never reached fails) and the
# most it held at once.
log "extraction rounds under the scanner model ($close_ms ms per close)"
scanned() {  # scanned TOOL -> "seconds peak_kB held most" of one run over a fresh copy
  rm -rf "$work/dest" "$work/held"
  cp -a "$work/base" "$work/dest"
  sync
  r=$(export LD_PRELOAD=$slow_close PM_SLOW_CLOSE_DIR=$work/dest PM_SLOW_CLOSE_MS=$close_ms \
      PM_SLOW_CLOSE_STATS=$work/held; extraction_command "$1")
  [ -s "$work/held" ] || { log "the scanner model held no close of $1"; exit 1; }
  echo "$r $(awk '{ n++; if ($2 > m) m = $2 } END { print n, m }' "$work/held")"
}
for order in "extract bsdtar unzip" "bsdtar unzip extract" "unzip extract bsdtar"; do
  for tool in $order; do
    echo "$tool $(scanned $tool)"
  done
done > "$work/rounds"
log "rounds (s): $(awk '{ t[$1] = t[$1] " " $2 } END { for (k in t) printf "%s%s; ", k, t[k] }' "$work/rounds")"
# The closes held and the most at once are the last two fields of a round.
exs=$(best extract) exsheld=$(awk '$1 == "extract" { print $(NF - 1), $NF; exit }' "$work/rounds")
uzs=$(best unzip)
bts=$(best bsdtar)
# How long the application is down while updater.exe updates it under
# Wine: one file, and the same archive and folder without and with the
# models of a scanner; beside bare moves of as many files.
if [ $wine = yes ]; then
  log "updater.exe under Wine: the application's downtime"
  downtime=$(PM_WINEPREFIX=$windows/wineprefix python3 "$here/updater_downtime.py" "$windows/bin" \
    "$windows/testprogs" "$windows/bench/move_bench.exe" "$windows/bench/extract_bench.exe" "$archive" \
    "$work/base" "$slow_close" "$close_ms" 3)
else
  downtime="one 0
one-scanned 0
many 0 0 0
many-scanned 0 0 0 0
many-holding 0 0 0 0
moves 0
writing 0 0 0"
fi
# The large archive: peak memory of one run (into an empty folder: its
# files are not in the base copy).
rm -rf "$work/dest" "$work/base"
mkdir "$work/dest"
ex4=$(timed "$extract" "$archive4" "$work/dest")
rm -rf "$work/dest"

# ---- the ZIP reader alone ----
log "reader rounds"
for _ in 1 2 3; do
  r=$(timed "$reader" "$archive") && echo "reader $r"
  r=$(timed unzip -p "$archive") && echo "unzip $r"
  r=$(timed bsdtar -xOf "$archive") && echo "bsdtar $r"
done > "$work/rounds"
rd=$(best reader)
rduz=$(best unzip)
rdbt=$(best bsdtar)

# The central directory alone: the reader opens the archive (best of the
# rounds inside one process: "ms entries"); unzip -Zt reads every central
# header and prints the totals.
log "central directory rounds"
cd_small=$("$reader" --directory "$archive" 20)
cd_many=$("$reader" --directory "$archive_many" 5)
# wall_ms COMMAND... -> its wall time in ms (/usr/bin/time counts in 10 ms)
wall_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { log "failed: $*"; exit 1; }
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))e-3
}
for _ in 1 2 3 4 5; do
  echo "small $(wall_ms unzip -Zt "$archive")"
  echo "many $(wall_ms unzip -Zt "$archive_many")"
done > "$work/rounds"
cduz_small=$(best small)
cduz_many=$(best many)

# ---- guard ----
log "guard passes, discovery, steady state"
pass256=$("$guard" pass 256 4 2 5)
pass1=$("$guard" pass 1 4 2 5)
disc=$("$guard" discovery 20)
fwd=$("$guard" forwards 20)
paused=$("$guard" paused 10)
silent=$("$guard" listeners 8 40 3)
steady=$("$guard" steady 3000 100)
log "the guard from the application's close to the first disconnect"
closing=$(sh "$root/scripts/private_net.sh" python3 "$here/guard_close.py" "$native/guard/pmguard" \
  "$native/testing/fake_tool" "$native/testing/adb_standin" 3 $old_guard)
probe=$("$native/bench/probe_bench" 20)

# ---- the .exe files ----
if [ $wine = yes ]; then
  log "start-up under Wine"
  guard_size=$(stat -c %s "$windows/bin/pmguard.exe")
  updater_size=$(stat -c %s "$windows/bin/updater.exe")
  startup=$(PM_WINEPREFIX=$windows/wineprefix python3 "$here/exe_startup.py" "$windows/bin" 5 \
    "$windows/bench/probe_bench.exe")
else
  guard_size=0 updater_size=0 startup="pmguard 0
updater 0
probe 0 0"
fi

# ---- the table ----
{
  echo "bytes $bytes"; echo "files $files"; echo "ex $ex"; echo "uz $uz"; echo "bt $bt"
  echo "nf $nf"; echo "exparts $exparts"; echo "nfparts $nfparts"; echo "nmoves $moves"
  echo "ef $ef"; echo "efparts $efparts"; echo "cores $cores"
  echo "t1parts ${t1parts:-0 0 0}"; echo "t4parts ${t4parts:-0 0 0}"; echo "t8parts ${t8parts:-0 0 0}"
  echo "exs $exs $exsheld"; echo "uzs $uzs"; echo "bts $bts"; echo "$downtime"
  echo "ex4 $ex4"; echo "bytes4 $bytes4"; echo "rd $rd"; echo "rduz $rduz"; echo "rdbt $rdbt"
  echo "cds $cd_small"; echo "cdm $cd_many"; echo "cduzs $cduz_small"; echo "cduzm $cduz_many"
  echo "pass256 $pass256"; echo "pass1 $pass1"; echo "disc $disc"; echo "fwd $fwd"; echo "paused $paused"; echo "silent $silent"; echo "steady $steady"
  echo "$closing"
  echo "nprobe $probe"
  echo "gsize $guard_size"; echo "usize $updater_size"; echo "$startup"
} | awk -v wine=$wine -v ms=$close_ms '
  { v[$1] = $2; w[$1] = $3; x[$1] = $4; y[$1] = $5; z[$1] = $6 }
  function row(what, value, note) { printf "%-58s %14s  %s\n", what, value, note }
  END {
    mb = v["bytes"] / 1e6
    printf "%-58s %14s  %s\n", "measurement", "value", "note / ratio"
    printf "%-58s %14s  %s\n", "-----------", "-----", "------------"
    row(sprintf("staging + placing, %.0f MB / %d files over existing folder", mb, v["files"]), sprintf("%.2f s", v["ex"]), sprintf("%.0f MB/s; staging %.2f s, placing %.3f s (placing/staging %.3f)", mb / v["ex"], v["exparts"], w["exparts"], w["exparts"] / v["exparts"]))
    row("  the same without the flushes", sprintf("%.2f s", v["nf"]), sprintf("staging %.2f s, placing %.3f s; the flushes add %.2f s", v["nfparts"], w["nfparts"], v["ex"] - v["nf"]))
    row("  the same, each file flushed whole as it closes", sprintf("%.2f s", v["ef"]), sprintf("staging %.2f s; batched (sent on, one flush of the volume) saves %.2f s", v["efparts"], v["ef"] - v["ex"]))
    row(sprintf("  staging without the flushes on 1 thread (the default here: %d)", v["cores"]), sprintf("%.2f s", v["t1parts"]), sprintf("%d threads/1 thread speed %.2f", v["cores"], v["t1parts"] / v["nfparts"]))
    if (v["t4parts"] > 0) row("  the same on 4 threads", sprintf("%.2f s", v["t4parts"]), sprintf("4/1 speed %.2f", v["t1parts"] / v["t4parts"]))
    if (v["t8parts"] > 0) row("  the same on 8 threads", sprintf("%.2f s", v["t8parts"]), sprintf("8/1 speed %.2f", v["t1parts"] / v["t8parts"]))
    row(sprintf("  the look at the %d waiting files before the moves", v["files"]), sprintf("%.1f ms", x["exparts"] * 1000), "one listing of each folder in the room, no file opened")
    row(sprintf("%d bare replacing renames, same sizes (the floor of placing)", v["files"]), sprintf("%.3f s", v["nmoves"]), sprintf("placing/renames %.2f", w["exparts"] / v["nmoves"]))
    row("unzip -o -q, same archive and folder", sprintf("%.2f s", v["uz"]), sprintf("unzip/ours without flushes %.2f, with %.2f", v["uz"] / v["nf"], v["uz"] / v["ex"]))
    row("bsdtar -xf, same archive and folder", sprintf("%.2f s", v["bt"]), sprintf("bsdtar/ours without flushes %.2f, with %.2f", v["bt"] / v["nf"], v["bt"] / v["ex"]))
    row(sprintf("staging + placing, %d ms in every close (scanner model)", ms), sprintf("%.2f s", v["exs"]), sprintf("%.2f x its time without; %d closes held, at most %d at once", v["exs"] / v["ex"], x["exs"], y["exs"]))
    row(sprintf("bsdtar -xf, %d ms in every close", ms), sprintf("%.2f s", v["bts"]), sprintf("bsdtar/ours time %.1f", v["bts"] / v["exs"]))
    row(sprintf("unzip -o -q, %d ms in every close", ms), sprintf("%.2f s", v["uzs"]), sprintf("unzip/ours time %.1f", v["uzs"] / v["exs"]))
    row(sprintf("staging + placing peak memory, %.0f MB archive", mb), sprintf("%.1f MB", w["ex"] / 1024), sprintf("unzip %.1f MB, bsdtar %.1f MB", w["uz"] / 1024, w["bt"] / 1024))
    row(sprintf("staging + placing peak memory, %.0f MB archive (4x)", v["bytes4"] / 1e6), sprintf("%.1f MB", w["ex4"] / 1024), sprintf("4x/1x peak %.2f; %.2f s", w["ex4"] / w["ex"], v["ex4"]))
    row("ZIP reader alone, same archive to /dev/null", sprintf("%.0f MB/s", mb / v["rd"]), sprintf("%.2f s", v["rd"]))
    row("unzip -p, same archive to /dev/null", sprintf("%.0f MB/s", mb / v["rduz"]), sprintf("reader/unzip speed %.2f", v["rduz"] / v["rd"]))
    row("bsdtar -xO, same archive to /dev/null", sprintf("%.0f MB/s", mb / v["rdbt"]), sprintf("reader/bsdtar speed %.2f", v["rdbt"] / v["rd"]))
    row(sprintf("central directory read, %d entries (same archive)", w["cds"]), sprintf("%.2f ms", v["cds"]), sprintf("unzip -Zt %.2f ms; %.0f ns per entry", v["cduzs"], v["cds"] * 1e6 / w["cds"]))
    row(sprintf("central directory read, %d entries", w["cdm"]), sprintf("%.1f ms", v["cdm"]), sprintf("unzip -Zt %.1f ms; %.0f ns per entry", v["cduzm"], v["cdm"] * 1e6 / w["cdm"]))
    row("disconnect pass, 256 phones / 4 servers, 2 ms answers", sprintf("%.1f ms", v["pass256"]), sprintf("disconnect phase %.1f ms", w["pass256"]))
    row("disconnect pass, 1 phone / 4 servers, 2 ms answers", sprintf("%.1f ms", v["pass1"]), sprintf("disconnect phase %.1f ms", w["pass1"]))
    row("  ratio 256 phones / 1 phone", sprintf("%.2f", v["pass256"] / v["pass1"]), sprintf("disconnect phase %.2f (256 if one at a time)", w["pass256"] / w["pass1"]))
    row("discovery, 8 adb processes (tasklist + netstat runs)", sprintf("%.1f ms", v["disc"]), sprintf("%d tool runs; parsing alone %.1f us", w["disc"], x["disc"]))
    row("discovery, 8 adb processes with 2 forwards each, asked", sprintf("%.1f ms", v["fwd"]), sprintf("one forward never answers; asking one process alone %.2f ms", x["fwd"]))
    row("  the same, the server ports remembered", sprintf("%.1f ms", w["fwd"]), sprintf("asked/remembered %.2f (rounds taken in turn)", v["fwd"] / w["fwd"]))
    row("refresh, 8 adb processes whose forward and server are paused", sprintf("%.1f ms", v["paused"]), "the silent listeners spared: none taken")
    row("  the discovery of a pass, servers still silent", sprintf("%.1f ms", w["paused"]), sprintf("every listener asked, each waited for 500 ms; pass/refresh %.2f", w["paused"] / v["paused"]))
    row("  the discovery of a pass, servers answering again", sprintf("%.1f ms", x["paused"]), sprintf("each server found; pass/refresh %.2f", x["paused"] / v["paused"]))
    row("asking 320 listeners of 8 processes, none answering", sprintf("%.0f ms", v["silent"]), sprintf("%d asked, at most %d at once; 500 ms each", w["silent"], x["silent"]))
    what["named"] = "port on its command line, 30 forwards"
    what["unnamed"] = "no port named, 30 forwards"
    what["slow"] = "server slow by 400 ms, 4 forwards"
    what["hung"] = "tasklist of the refresh hanging"
    n = split("named unnamed slow hung", order)
    for (i = 1; i <= n; i++) {
      c = order[i]
      before = y[c] == "-" ? "no earlier guard built" : sprintf("the earlier guard: %s, %d connections", x[c] == "-" ? "never" : x[c] " ms", y[c])
      row("close to disconnect, " what[c], v[c] == "-" ? "never" : sprintf("%d ms", v[c]), sprintf("%d connections into forwards; %s", w[c], before))
    }
    row("steady state: CPU per heartbeat cycle (app running)", sprintf("%.1f us", v["steady"]), "one loopback connect")
    row("steady state: CPU per registry refresh", sprintf("%.1f us", w["steady"]), sprintf("+ %.1f us in the tool processes", x["steady"]))
    row("steady state: guard CPU per hour (extrapolated)", sprintf("%.3f s", y["steady"]), sprintf("+ %.3f s in tool processes", z["steady"]))
    row("refused loopback probe (nothing listens), median", sprintf("%.2f ms", v["nprobe"]), sprintf("slowest %.2f ms; connect time-out 1000 ms", w["nprobe"]))
    if (wine == "yes") {
      row("pmguard.exe size", sprintf("%.0f KB", v["gsize"] / 1024), "")
      row("pmguard.exe -h under Wine, wall time (best of 5)", sprintf("%.3f s", v["pmguard"]), "")
      row("updater.exe size", sprintf("%.0f KB", v["usize"] / 1024), "")
      row("updater.exe start to window under Wine/Xvfb (best of 5)", sprintf("%.3f s", v["updater"]), "")
      row("application down while updater.exe updates one file", sprintf("%.2f s", v["one"]), sprintf("%d ms in every close: %.2f s; the pauses and tool runs of the procedure", ms, v["one-scanned"]))
      row(sprintf("application down while updater.exe updates %d files", v["files"]), sprintf("%.2f s", v["many"]), sprintf("%.2f s above one file; whole run %.2f s; %d skipped", v["many"] - v["one"], w["many"], x["many"]))
      row(sprintf("  the same, %d ms in every close (scanner model)", ms), sprintf("%.2f s", v["many-scanned"]), sprintf("%.2f s above one file; whole run %.2f s; %d closes held, at most %d at once", v["many-scanned"] - v["one-scanned"], w["many-scanned"], x["many-scanned"], y["many-scanned"]))
      row("  the same, each new file held 30 ms (holding model)", sprintf("%.2f s", v["many-holding"]), sprintf("%.2f s above without; whole run %.2f s; %d files held, %d skipped", v["many-holding"] - v["many"], w["many-holding"], x["many-holding"], y["many-holding"]))
      row(sprintf("%d bare replacing moves under Wine, same sizes", v["files"]), sprintf("%.2f s", v["moves"]), sprintf("downtime above one file minus the moves: %.2f s, %.2f s with the scanner model", v["many"] - v["one"] - v["moves"], v["many-scanned"] - v["one-scanned"] - v["moves"]))
      row("  the placing alone under Wine (extract_bench.exe)", sprintf("%.2f s", v["writing"]), sprintf("placing/moves %.2f; its staging %.2f s", v["writing"] / v["moves"], w["writing"]))
      row("  the look at the waiting files under Wine, before the moves", sprintf("%.1f ms", x["writing"] * 1000), sprintf("%d files; part of the downtime", v["files"]))
      row("refused loopback probe under Wine, median", sprintf("%.2f ms", v["probe"]), sprintf("slowest %.2f ms; connect time-out 1000 ms", w["probe"]))
    }
  }'
