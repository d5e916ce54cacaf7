#!/usr/bin/env bash
# Builds the agent-server fuzzer (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, clang-14) and
# runs it. Usage: scripts/fuzz_mcp.sh [seconds, default 60] [build folder, default build-fuzz]
# Needs clang-14 and libclang-rt-14-dev. The corpus it grows is kept in <build folder>/mcp_corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${2:-$root/build-fuzz}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DQVLF_BUILD_UI=OFF -DQVLF_BUILD_TESTS=OFF -DQVLF_SANITIZE=ON -DQVLF_BUILD_FUZZ=ON >/dev/null
ninja -C "$build" -j"${JOBS:-2}" mcp_fuzz

corpus="$build/mcp_corpus"
mkdir -p "$corpus"
# Findings land in the build folder, not the source tree.
cd "$build"
exec "$build/fuzz/mcp_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -dict="$root/fuzz/mcp.dict" "$corpus" "$root/fuzz/seeds"
