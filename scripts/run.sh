#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the product and opens the window.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target quiverleaf-meeting-notes
exec build/src/app/quiverleaf-meeting-notes "$@"
