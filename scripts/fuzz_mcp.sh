#!/usr/bin/env bash
# Builds the agent-server fuzzer (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, clang-14) and
# runs it. The server and the base helpers are compiled with clang for coverage; the rest of the engine comes
# from an ordinary GCC build folder, linked as it links the program.
# Usage: scripts/fuzz_mcp.sh [seconds, default 60] [GCC build folder, default build] [output folder, default build-fuzz]
# Needs clang-14 and libclang-rt-14-dev. The corpus it grows is kept in <output folder>/mcp_corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
gcc_build=$(realpath -m "${2:-$root/build}")
out=$(realpath -m "${3:-$root/build-fuzz}")
program=quiverleaf-meeting-notes

[ -f "$gcc_build/build.ninja" ] || cmake -S "$root" -B "$gcc_build" -G Ninja -DQVLF_BUILD_UI=OFF >/dev/null
ninja -C "$gcc_build" -j"${JOBS:-2}" "$program"

# The libraries of the program's own link line, relative ones made absolute.
link=$(ninja -C "$gcc_build" -t commands "$program" | grep -- "-o src/app/$program " | tail -1)
libs=()
for word in $(printf '%s\n' "$link" | sed -e "s|.* -o src/app/$program ||" -e 's| && .*||'); do
  case "$word" in
    src/*) libs+=("$gcc_build/$word") ;;
    *) libs+=("$word") ;;
  esac
done

mkdir -p "$out/mcp_corpus"
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -fno-omit-frame-pointer -I"$root/src" \
  "$root/fuzz/mcp_fuzz.cpp" "$root"/src/mcp/*.cpp "$root"/src/base/*.cpp \
  -o "$out/mcp_fuzz" "${libs[@]}"

# Findings land in the output folder, not the source tree.
cd "$out"
exec "$out/mcp_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -dict="$root/fuzz/mcp.dict" "$out/mcp_corpus" "$root/fuzz/seeds"
