#!/usr/bin/env bash
# Installs what is needed, builds the application bundle and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The program opens windows; without a display it could only fail, after
# the whole build. A platform chosen by hand (QT_QPA_PLATFORM) is left to Qt.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat >&2 <<'MESSAGE'
Mailvane opens windows and needs a display, but neither DISPLAY nor
WAYLAND_DISPLAY is set. Start it from a desktop session, or, on a machine
without one, give it a virtual X display:

    sudo apt-get install xvfb
    xvfb-run -a bash tools/run-app.sh
MESSAGE
    exit 1
fi

bash "$root/tools/install-deps.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILVANE_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"
exec "$build/Mailvane.app/Contents/MacOS/Mailvane"
