#!/usr/bin/env bash
# Drives the real main window offscreen through one conversion of each
# source kind and prints how long its event loop went without a turn
# (window-gaps): a 1 GiB mbox, a 20,000-message Apple Mail store and the
# 963 MiB Outlook backup of 50,000 messages. Run by hand, never by CI:
#
#   bench/bench-window.sh [WORK-FOLDER]
#
# WORK-FOLDER (default /tmp/mailvane-bench-window) holds the inputs and the
# output; it needs about 5 GB. Inputs the other benchmarks left behind are
# used when present: MBOX_SOURCE (default: a source.mbox of about 1 GiB in
# bench-mbox.sh's work folder MBOX_WORK), the store EMLX_STORE, the backup
# in BENCH_DIR (default /tmp/mailvane-bench-olm, bench-olm.sh's folder);
# whatever is missing is generated into WORK-FOLDER. BUILD (default build-release) is
# configured with the benchmarks on and built first. ROUNDS (default 1) sets
# how often each conversion runs; CPUS (a taskset list such as 0 or 0,1)
# confines the window and its worker to those cores, as on a smaller machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/mailvane-bench-window}
build=${BUILD:-$root/build-release}
mib=1024
messages=20000
olm_messages=50000
mkdir -p "$work"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILVANE_BUILD_TESTS=ON -DMAILVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target window-gaps -j4 >/dev/null
gaps="$build/bench/window-gaps"

# The first file that exists of those given, or nothing.
first_of() {
  local path
  for path in "$@"; do
    if [[ -e $path ]]; then
      echo "$path"
      return
    fi
  done
}

# An mbox of about 1 GiB: gen-mbox.py writes a little more than asked, and
# bench-mbox.sh makes 2 GiB by default, which is another benchmark.
about_1gib() {
  local bytes
  bytes=$(stat -c %s "$1")
  (( bytes >= mib * 1048576 && bytes <= (mib + 64) * 1048576 ))
}
mbox=${MBOX_SOURCE:-}
if [[ -z $mbox ]]; then
  for candidate in "${MBOX_WORK:-/nonexistent}/source.mbox" "$work/source.mbox"; do
    if [[ -f $candidate ]] && about_1gib "$candidate"; then
      mbox=$candidate
      break
    fi
  done
fi
if [[ -z $mbox ]]; then
  mbox="$work/source.mbox"
  python3 "$root/bench/gen-mbox.py" "$mib" "$mbox"
fi
store=$(first_of "${EMLX_STORE:-}" "$work/store")
if [[ -z $store ]]; then
  store="$work/store"
  python3 "$root/bench/gen-emlx-store.py" "$store" "$messages"
fi
backup=$(first_of "${BENCH_DIR:-/tmp/mailvane-bench-olm}/backup-$olm_messages.olm" "$work/backup-$olm_messages.olm")
if [[ -z $backup ]]; then
  backup="$work/backup-$olm_messages.olm"
  python3 "$root/bench/make-olm-backup.py" "$backup" --messages "$olm_messages"
fi

# Runs one conversion through the window: a label, the source format's index
# in the window's list, the source, the target client.
run() {
  local label=$1 format=$2 source=$3 target=$4
  rm -rf "$work/out" && mkdir -p "$work/out"
  # Every run reads its source from the page cache.
  if [[ -d $source ]]; then
    find "$source" -type f -exec cat {} + >/dev/null
  else
    cat "$source" >/dev/null
  fi
  echo "== $label: $source"
  QT_QPA_PLATFORM=offscreen ${pin[@]+"${pin[@]}"} "$gaps" "$format" "$source" "$target" "$work/out" 2>"$work/window-gaps.log" \
    || { echo "window-gaps failed; see $work/window-gaps.log" >&2; exit 1; }
  rm -rf "$work/out"
}

pin=()
[[ -n ${CPUS:-} ]] && pin=(taskset -c "$CPUS")
for (( round = 1; round <= ${ROUNDS:-1}; round++ )); do
  run "mbox (ThunderBird, to Apple Mail)" 2 "$mbox" "Apple Mail"
  run "Apple Mail store (emlx, to Outlook 2011)" 1 "$store" "Outlook 2011"
  run "Outlook 2011 backup (to Apple Mail)" 4 "$backup" "Apple Mail"
done
