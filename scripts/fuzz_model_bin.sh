#!/usr/bin/env bash
# Builds the model.bin fuzzer (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, clang-14) and runs it.
# The reader and its error types are all it needs, so it builds alone, without a GCC build folder.
# Usage: scripts/fuzz_model_bin.sh [seconds, default 60] [output folder, default build-fuzz]
# Needs clang-14 and libclang-rt-14-dev. The corpus it grows is kept in <output folder>/model_bin_corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=$(realpath -m "${2:-$root/build-fuzz}")

mkdir -p "$out/model_bin_corpus"
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer -I"$root/src" \
  "$root/fuzz/model_bin_fuzz.cpp" "$root/src/asr/model_bin.cpp" -o "$out/model_bin_fuzz"

# Findings land in the output folder, not the source tree.
cd "$out"
exec "$out/model_bin_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -dict="$root/fuzz/model_bin.dict" "$out/model_bin_corpus" "$root/fuzz/model_bin_seeds"
