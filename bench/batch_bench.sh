#!/usr/bin/env bash
# Batch embed: 16 copies of one 8192 x 8192 cover with `-j` all cores, against
# one cover's embed times 16 divided by the number of cores, with hyperfine.
# Prints both times and their ratio (1.0 is perfect scaling). Run by hand, not
# in CI: it needs about 10 GB of memory and a minute or two.
# Usage: bench/batch_bench.sh [runs]   (DOTVEIL_BENCH_BUILD_DIR: where to build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_BENCH_BUILD_DIR:-$root/build-bench}"
runs="${1:-3}"
command -v hyperfine >/dev/null || { echo "batch_bench: hyperfine is missing (scripts/setup-deps.sh --test)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOTVEIL_BUILD_GUI=OFF -DDOTVEIL_BUILD_TESTS=OFF \
  -DDOTVEIL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target dotveil-cli dotveil_bench_cover >/dev/null
cli="$build/cli/dotveil-cli"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/dotveil_bench_cover" 8192 "$work/cover.bmp"
covers=()
for i in $(seq 1 16); do
  ln "$work/cover.bmp" "$work/cover$i.bmp"
  covers+=("$work/cover$i.bmp")
done
mark="$root/samples/watermark.bmp"
cores="$(nproc)"

for fast in "" "--fast"; do
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/one.json" \
    "$cli embed $fast $work/cover.bmp $mark $work/one.png"
  hyperfine --style basic --runs "$runs" --export-json "$work/batch.json" \
    --prepare "rm -rf $work/out && mkdir $work/out" "$cli embed $fast --output-dir $work/out ${covers[*]} $mark"
  python3 - "$work/one.json" "$work/batch.json" "$cores" "${fast:-default}" <<'PY'
import json, sys
one = json.load(open(sys.argv[1]))["results"][0]["mean"]
batch = json.load(open(sys.argv[2]))["results"][0]["mean"]
cores = int(sys.argv[3])
ideal = 16 * one / cores
print(f"PNG {sys.argv[4]}: one cover {one:.2f} s, 16 covers on {cores} cores {batch:.2f} s, "
      f"16 x one / cores {ideal:.2f} s, ratio {batch / ideal:.2f}")
PY
done
