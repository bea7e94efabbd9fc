#!/usr/bin/env bash
# Builds the bitmap loader's libFuzzer targets with clang and runs them for a
# bounded time in all: the decoder from memory, then the file path.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
targets=(load_dib load_dib_file)

"$root/scripts/setup-deps.sh" --test
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOTVEIL_BUILD_FUZZ=ON -DDOTVEIL_BUILD_GUI=OFF -DDOTVEIL_BUILD_TESTS=OFF -DDOTVEIL_BUILD_BENCH=OFF -DDOTVEIL_SANITIZE=ON
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

# The time is shared between the targets, each getting at least a second.
share=$(( seconds / ${#targets[@]} ))
(( share > 0 )) || share=1
for target in "${targets[@]}"; do
  work="$build/fuzz-corpus-$target"
  mkdir -p "$work"
  cp -n "$root"/fuzz/corpus/* "$work"/ 2>/dev/null || true
  "$build/fuzz/${target}_fuzzer" -artifact_prefix="$build/$target-" -max_total_time="$share" -max_len=65536 \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$work" "$root/fuzz/corpus"
done
