#!/usr/bin/env bash
# Converts a generated Outlook 2011 backup of about 1 GB (50,000 messages,
# with attachments) through convert-driver, and sets the time beside the
# plain cost of reading the backup (cat to /dev/null) and of writing as many
# bytes as the conversion wrote (cp of its output). Run by hand:
#
#   bench/bench-olm.sh [BUILD-DIR] [MESSAGES]
#
# BUILD-DIR defaults to build-release (configured and built when missing);
# BENCH_DIR (default /tmp/mailvane-bench-olm) holds the backup and output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
messages=${2:-50000}
work=${BENCH_DIR:-/tmp/mailvane-bench-olm}

if [ ! -x "$build/tools/convert-driver" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILVANE_BUILD_TESTS=OFF
  cmake --build "$build" --target convert-driver -j4
fi

mkdir -p "$work"
backup="$work/backup-$messages.olm"
if [ ! -f "$backup" ]; then
  python3 "$root/bench/make-olm-backup.py" "$backup" --messages "$messages"
fi
rm -rf "$work/out" "$work/copy"
mkdir -p "$work/out"

seconds() { python3 -c 'import sys; print(f"{float(sys.argv[1]):.2f}")' "$1"; }
now() { date +%s.%N; }

# Warm the page cache the same way for every run.
cat "$backup" > /dev/null
start=$(now); cat "$backup" > /dev/null; end=$(now)
read_time=$(python3 -c "print($end - $start)")

/usr/bin/time -f '%e %M' -o "$work/time.txt" \
  "$build/tools/convert-driver" --count 4 "$backup" "$work/out" 1 "Apple Mail" > "$work/signals.txt"
read -r convert_time peak_kb < "$work/time.txt"

start=$(now); cp -r "$work/out" "$work/copy"; sync -f "$work/copy"; end=$(now)
write_time=$(python3 -c "print($end - $start)")

backup_bytes=$(stat -c %s "$backup")
output_bytes=$(du -sb "$work/out" | cut -f1)
limit=$(python3 -c "print($read_time + $write_time)")
echo "backup:        $backup ($((backup_bytes / 1048576)) MiB, $messages messages)"
echo "output:        $((output_bytes / 1048576)) MiB in $(find "$work/out" -name '*.mbox' -type f | wc -l) mailboxes"
echo "cat backup:    $(seconds "$read_time") s"
echo "cp output:     $(seconds "$write_time") s"
echo "conversion:    $(seconds "$convert_time") s, peak memory $((peak_kb / 1024)) MiB"
echo "ratio:         $(python3 -c "print(f'{$convert_time / $limit:.2f}')") x (target: at most 3 x)"
grep -E 'count|NoDataIntoFile|FileSavedSuccessFully|ConversionFailed' "$work/signals.txt" || true
rm -rf "$work/copy"
