#!/bin/sh
# Times the emlx converter against cat of the same .emlx files.
#
#   bench/bench-emlx.sh [MESSAGES] [WORK-FOLDER]
#
# Generates a store of MESSAGES messages (20000 by default, about 1 GB) in
# WORK-FOLDER (a new folder under /tmp by default, removed at the end), then
# reads it once to warm the page cache and times, with GNU time, cat of all
# its .emlx files into one file and convert-driver converting it to an
# Outlook archive package. Needs a release build: set BUILD to its folder
# (default build-release next to this script's folder):
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-release -j4
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build-release}
driver=$build/tools/convert-driver
messages=${1:-20000}
if [ -n "${2:-}" ]; then
    work=$2
    mkdir -p "$work"
else
    work=$(mktemp -d /tmp/mailvane-bench-emlx.XXXXXX)
fi
trap 'rm -rf "$work"' EXIT

[ -x "$driver" ] || { echo "no convert-driver at $driver; build a release first" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "GNU time (package time) is needed" >&2; exit 2; }

store=$work/store
python3 "$here/gen-emlx-store.py" "$store" "$messages"
find "$store" -type f -exec cat {} + >/dev/null

# Prints "seconds peak-KB exit-status" of the command given.
measure() {
    /usr/bin/time -f '%e %M %x' -o "$work/time" "$@" >/dev/null || true
    tail -n 1 "$work/time"
}

cat_out=$work/cat.out
set -- $(measure sh -c 'find "$1" -name "*.emlx" -type f -exec cat {} + >"$2"' sh "$store" "$cat_out")
cat_s=$1 cat_kb=$2
rm -f "$cat_out"

mkdir -p "$work/out"
set -- $(measure "$driver" --count 1 "$store" "$work/out" 1 "Outlook 2011")
conv_s=$1 conv_kb=$2
[ "$3" = 0 ] || echo "convert-driver did not report success (exit status $3)" >&2

mb=$(du -sm "$store" | cut -f1)
out_mb=$(du -sm "$work/out" | cut -f1)
echo "store:      $messages messages, $mb MB; package $out_mb MB"
echo "cat:        ${cat_s} s, peak ${cat_kb} KB"
echo "convert:    ${conv_s} s, peak ${conv_kb} KB"
awk -v c="$cat_s" -v v="$conv_s" -v m="$mb" 'BEGIN {
    printf "convert:    %.0f MB/s\n", (v > 0 ? m / v : 0)
    printf "ratio:      %.2f x the time of cat\n", (c > 0 ? v / c : 0)
}'
