#!/usr/bin/env bash
# Builds the Debian package: sets the machine up, builds the programs optimised (no tests) and runs cpack.
# Install the result with: sudo apt-get install ./build-package/quiverleaf-meeting-notes_<version>_<arch>.deb
# Usage: scripts/package.sh [BUILD_DIR, default build-package]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-package}"

bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVLF_BUILD_TESTS=OFF -DQVLF_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G DEB)
ls "$build"/quiverleaf-meeting-notes_*.deb
