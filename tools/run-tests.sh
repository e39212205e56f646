#!/usr/bin/env bash
# Installs what is needed, builds the test suite twice and runs it in both
# builds: with AddressSanitizer and UndefinedBehaviorSanitizer, and as a
# Release build, whose speed shows faults that the slower build hides.
# Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"

export QT_QPA_PLATFORM=offscreen
# A leak fails the sanitizer run; the objects that live until the program
# ends, as a desktop program's do, are named in the suppressions.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions='$root/tests/leak-suppressions.txt'"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Builds the suite in the given folder with the given options and runs it.
run_suite() {
    local build=$1
    shift
    cmake -S "$root" -B "$build" -G Ninja "$@"
    cmake --build "$build" --parallel "$(nproc)"
    (cd "$build" && ctest --output-on-failure --parallel "$(nproc)")
}

run_suite "$root/build-tests" -DCMAKE_BUILD_TYPE=Debug -DMAILVANE_SANITIZE=ON
run_suite "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DMAILVANE_SANITIZE=OFF
