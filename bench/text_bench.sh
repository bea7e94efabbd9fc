#!/usr/bin/env bash
# Times `dotveil-cli extract --text` (the fold size found blindly, the symbol
# read) beside `dotveil-cli extract --mark` with the very symbol as the mark,
# on the same marked pictures (hyperfine): the sample cover (640 x 480) and
# a 4096 x 4096 cover, each with a 60-character text. A benchmark to run by
# hand, never in CI.
#
#   bench/text_bench.sh [DOTVEIL_CLI] [FOLDER]
#
# DOTVEIL_CLI defaults to build/cli/dotveil-cli; FOLDER (default: a fresh one
# under $TMPDIR) holds the files and is removed at the end when the script
# made it. The large cover is the core benchmarks' (build/bench/dotveil_bench_cover,
# or $DOTVEIL_BENCH_COVER).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cli="${1:-$root/build/cli/dotveil-cli}"
[ -x "$cli" ] || { echo "text_bench: $cli is not an executable (build it first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "text_bench: hyperfine is missing (scripts/setup-deps.sh --test)" >&2; exit 1; }
maker="${DOTVEIL_BENCH_COVER:-$root/build/bench/dotveil_bench_cover}"
[ -x "$maker" ] || { echo "text_bench: $maker is missing (cmake --build build --target dotveil_bench_cover)" >&2; exit 1; }

if [ $# -ge 2 ]; then
  dir="$2"
  mkdir -p "$dir"
else
  dir="$(mktemp -d "${TMPDIR:-/tmp}/dotveil-text-bench-XXXXXX")"
  trap 'rm -rf "$dir"' EXIT
fi

text='Lot 2026-12-20 / copy 000137 of 000500 / for: R. Lindqvist.'
cp "$root/samples/cover.bmp" "$dir/cover640.bmp"
"$maker" 4096 "$dir/cover4096.bmp"
for side in 640 4096; do
  "$cli" embed --text "$text" --mark-out "$dir/symbol$side.png" "$dir/cover$side.bmp" "$dir/marked$side.png"
  [ "$("$cli" extract --text "$dir/marked$side.png")" = "$text" ] || { echo "text_bench: the text did not come back" >&2; exit 1; }
  echo "== cover$side.bmp, $(nproc) processors"
  hyperfine --warmup 2 --runs 15 \
    -n "extract --mark" "'$cli' extract '$dir/marked$side.png' --mark '$dir/symbol$side.png'" \
    -n "extract --text" "'$cli' extract --text '$dir/marked$side.png'" \
    --export-markdown "$dir/text$side.md"
done
