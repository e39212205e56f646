#!/usr/bin/env bash
# Converts a generated Outlook 2011 backup of about 1 GB (50,000 messages,
# with attachments) through convert-driver, and sets the time beside the
# plain cost of reading the backup (cat to /dev/null) and of writing as many
# bytes as the conversion wrote (cp of its output). Run by hand:
#
#   bench/bench-olm.sh [BUILD-DIR] [MESSAGES]
#
# BUILD-DIR defaults to build-release (configured and built when missing);
# BENCH_DIR (default /tmp/mailvane-bench-olm) holds the backup and output;
# ROUNDS (default 5) sets how often the three are timed. Each round times
# all three one after the other, so that the ratio of a round compares
# runs under the same load; the median of the rounds' ratios counts. The
# output of the last round stays in BENCH_DIR/out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
messages=${2:-50000}
work=${BENCH_DIR:-/tmp/mailvane-bench-olm}
rounds=${ROUNDS:-5}

if [ ! -x "$build/tools/convert-driver" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILVANE_BUILD_TESTS=OFF
  cmake --build "$build" --target convert-driver -j4
fi

mkdir -p "$work"
backup="$work/backup-$messages.olm"
if [ ! -f "$backup" ]; then
  python3 "$root/bench/make-olm-backup.py" "$backup" --messages "$messages"
fi

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

reads=(); converts=(); writes=(); ratios=(); peak_kb=0
for (( round = 1; round <= rounds; round++ )); do
  rm -rf "$work/out" "$work/copy"
  mkdir -p "$work/out"

  # Warm the page cache the same way for every run.
  cat "$backup" > /dev/null
  start=$(now); cat "$backup" > /dev/null; end=$(now)
  read_time=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')

  /usr/bin/time -f '%e %M' -o "$work/time.txt" \
    "$build/tools/convert-driver" --count 4 "$backup" "$work/out" 1 "Apple Mail" > "$work/signals.txt"
  read -r convert_time kb < "$work/time.txt"

  start=$(now); cp -r "$work/out" "$work/copy"; end=$(now)
  write_time=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  rm -rf "$work/copy"

  ratio=$(awk -v c="$convert_time" -v r="$read_time" -v w="$write_time" 'BEGIN { printf "%.3f", c / (r + w) }')
  printf 'round %d: cat %.2f s, cp %.2f s, conversion %.2f s, peak %d MiB, ratio %.2f x\n' \
    "$round" "$read_time" "$write_time" "$convert_time" $((kb / 1024)) "$ratio" >&2
  reads+=("$read_time"); converts+=("$convert_time"); writes+=("$write_time"); ratios+=("$ratio")
  (( kb > peak_kb )) && peak_kb=$kb
done

backup_bytes=$(stat -c %s "$backup")
output_bytes=$(du -sb "$work/out" | cut -f1)
echo "backup:        $backup ($((backup_bytes / 1048576)) MiB, $messages messages)"
echo "output:        $((output_bytes / 1048576)) MiB in $(find "$work/out" -name '*.mbox' -type f | wc -l) mailboxes"
echo "median of $rounds rounds; peak memory the largest"
printf 'cat backup:    %.2f s\n' "$(median "${reads[@]}")"
printf 'cp output:     %.2f s\n' "$(median "${writes[@]}")"
printf 'conversion:    %.2f s, peak memory %d MiB\n' "$(median "${converts[@]}")" $((peak_kb / 1024))
printf 'ratio:         %.2f x (target: at most 2 x)\n' "$(median "${ratios[@]}")"
grep -E 'count|NoDataIntoFile|FileSavedSuccessFully|ConversionFailed' "$work/signals.txt" || true
