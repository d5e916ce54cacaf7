#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the product twice (optimised, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite on both. Ends with ctest's summary line.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="$(nproc)"

bash scripts/setup.sh

# A compiler cache, where the machine has one, makes a second run of this script mostly a relink.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVLF_BUILD_BENCH=ON "${launcher[@]}"
cmake --build build -j "$jobs"

# The sanitizer build covers the engine and the program; the Qt window runs in the optimised build.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVLF_SANITIZE=ON -DQVLF_BUILD_UI=OFF "${launcher[@]}"
cmake --build build-asan -j "$jobs"

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen

status=0
echo "== sanitizer build =="
# Unoptimised and instrumented, the transcription comparisons over minutes of audio take several minutes each.
scripts/with_services.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 1800 || status=1
echo "== optimised build =="
scripts/with_services.sh ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900 || status=1
exit $status
