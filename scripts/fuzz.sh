#!/usr/bin/env bash
# Builds the bitmap loader's libFuzzer target with clang and runs it for a bounded time.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"

"$root/scripts/setup-deps.sh" --test
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOTVEIL_BUILD_FUZZ=ON -DDOTVEIL_BUILD_GUI=OFF -DDOTVEIL_BUILD_TESTS=OFF -DDOTVEIL_BUILD_BENCH=OFF -DDOTVEIL_SANITIZE=ON
cmake --build "$build" -j "$(nproc)" --target load_dib_fuzzer

work="$build/fuzz-corpus"
mkdir -p "$work"
cp -n "$root"/fuzz/corpus/* "$work"/ 2>/dev/null || true
"$build/fuzz/load_dib_fuzzer" -artifact_prefix="$build/" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -timeout=10 -print_final_stats=1 "$work" "$root/fuzz/corpus"
