#!/usr/bin/env bash
# Installs what is needed, builds the application bundle and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILVANE_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"
exec "$build/Mailvane.app/Contents/MacOS/Mailvane"
