#!/usr/bin/env bash
# Builds every libFuzzer target that fuzz/CMakeLists.txt declares, with clang,
# and runs them for a bounded time in all, shared evenly between them (each
# gets at least a second), each from its own seed corpus.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"

DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh" --test
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOTVEIL_BUILD_FUZZ=ON -DDOTVEIL_BUILD_GUI=OFF -DDOTVEIL_BUILD_TESTS=OFF -DDOTVEIL_BUILD_BENCH=OFF -DDOTVEIL_SANITIZE=ON

# "NAME [CORPUS]" a line, as the configure step wrote them.
names=()
corpora=()
while read -r name corpus; do
  [ -n "$name" ] || continue
  names+=("$name")
  corpora+=("${corpus:-}")
done < "$build/fuzz/fuzz-targets.txt"
(( ${#names[@]} > 0 )) || { echo "fuzz.sh: no fuzz targets declared" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target "${names[@]/%/_fuzzer}"

share=$(( seconds / ${#names[@]} ))
(( share > 0 )) || share=1
for i in "${!names[@]}"; do
  target="${names[$i]}"
  corpus="${corpora[$i]}"
  work="$build/fuzz-corpus-$target"
  mkdir -p "$work"
  seeds=()
  if [ -n "$corpus" ]; then
    cp -n "$corpus"/* "$work"/ 2>/dev/null || true
    seeds=("$corpus")
  fi
  echo "== $target: ${share}s"
  "$build/fuzz/${target}_fuzzer" -artifact_prefix="$build/$target-" -max_total_time="$share" -max_len=65536 \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$work" "${seeds[@]}"
done
