#!/usr/bin/env bash
# Times the mbox converter against cp (and dd) on one synthetic mailbox:
# wall time, throughput, peak memory and the ratio to cp. Run by hand,
# never by CI.
#
#   bench/bench-mbox.sh [SIZE-MIB] [WORK-FOLDER]
#
# SIZE-MIB defaults to 2048; WORK-FOLDER (default: a new folder under /tmp,
# removed afterwards) needs about three times that much free space; a
# source left there by an earlier run is used again. ROUNDS (default 3) sets
# how often each tool runs. Builds an optimised convert-driver in
# build-bench/ first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-2048}
work=${2:-}
if [[ -z $work ]]; then
    work=$(mktemp -d /tmp/mailvane-bench.XXXXXX)
    trap 'rm -rf -- "$work"' EXIT
else
    mkdir -p -- "$work"
fi

build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target convert-driver -j4 >/dev/null
driver="$build/tools/convert-driver"

source_file="$work/source.mbox"
if [[ ! -f $source_file ]] || (( $(stat -c %s "$source_file") < size_mib * 1048576 )); then
    python3 "$root/bench/gen-mbox.py" "$size_mib" "$source_file"
fi
bytes=$(stat -c %s "$source_file")
# Both runs read from the page cache, so neither pays for the first read.
cat -- "$source_file" >/dev/null

# Runs a command under GNU time and sets m_s (wall seconds) and m_kib (peak
# resident memory); a failing command ends the benchmark.
measure() {
    local report="$work/time.txt"
    /usr/bin/time -v -o "$report" "$@" >/dev/null
    local wall
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$report")
    m_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$report")
    # Elapsed is h:mm:ss or m:ss.ss.
    m_s=$(awk -v t="$wall" 'BEGIN { n = split(t, a, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i]; printf "%.2f", s }')
}

# The machine's other work makes single runs noisy: each tool runs ROUNDS
# times, from a clean page cache state, and the fastest run counts.
rounds=${ROUNDS:-3}
cp_s=; cp_kib=0; dd_s=; mv_s=; mv_kib=0
faster() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }
for (( round = 1; round <= rounds; round++ )); do
    rm -f -- "$work/copy.mbox"
    sync
    measure cp -- "$source_file" "$work/copy.mbox"
    echo "round $round: cp $m_s s, peak $m_kib KiB" >&2
    cp_s=$(faster "$m_s" "$cp_s"); cp_kib=$(larger "$m_kib" "$cp_kib")
    rm -f -- "$work/copy.mbox"

    # cp copies inside the kernel; dd reads and writes through user space
    # as the converter must, which shows what the extra copy costs.
    sync
    measure dd if="$source_file" of="$work/copy.mbox" bs=1M status=none
    echo "round $round: dd $m_s s" >&2
    dd_s=$(faster "$m_s" "$dd_s")
    rm -f -- "$work/copy.mbox"

    rm -rf -- "$work/out" && mkdir -p -- "$work/out"
    sync
    measure "$driver" --count 2 "$source_file" "$work/out" 1 "Apple Mail"
    echo "round $round: convert-driver $m_s s, peak $m_kib KiB" >&2
    mv_s=$(faster "$m_s" "$mv_s"); mv_kib=$(larger "$m_kib" "$mv_kib")
    out_bytes=$(stat -c %s "$work/out/Main Identity_1.mbox/mbox")
    rm -rf -- "$work/out"
done

awk -v r="$rounds" -v b="$bytes" -v o="$out_bytes" -v cs="$cp_s" -v ck="$cp_kib" -v ds="$dd_s" -v ms="$mv_s" -v mk="$mv_kib" 'BEGIN {
    mb = b / 1e6
    printf "source:         %.0f bytes (%.0f MiB), output %.0f bytes\n", b, b / 1048576, o
    printf "fastest of %d runs, peak memory the largest\n", r
    printf "cp:             %6.2f s  %7.1f MB/s  peak %6.1f MiB\n", cs, (cs > 0 ? mb / cs : 0), ck / 1024
    printf "dd bs=1M:       %6.2f s  %7.1f MB/s\n", ds, (ds > 0 ? mb / ds : 0)
    printf "convert-driver: %6.2f s  %7.1f MB/s  peak %6.1f MiB\n", ms, (ms > 0 ? mb / ms : 0), mk / 1024
    printf "ratio to cp:    %.2f (goal: at most 2), peak goal: at most 64 MiB\n", (cs > 0 ? ms / cs : 0)
}'
