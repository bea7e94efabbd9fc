#!/usr/bin/env bash
# The command line's default PNG (a palette of the halftone's colours) of an
# 8192 x 8192 halftone, against libpng with its defaults (the window's file)
# and against today's other forms: sizes of the files `embed` writes for two
# covers (the benchmarks' ramps with fine noise, and the sample cover
# enlarged, a smooth picture), the pixels read back by libpng, PIL and
# tests/image/check_png.py, and the encoding times from dotveil_png_bench
# beside pigz -6 of the same raster on the same processors, all in one run.
# A benchmark to run by hand, never in CI.
#
#   bench/png_bench.sh [BUILD] [PROCESSORS]
#
# BUILD defaults to build/; PROCESSORS (a taskset list, default 0-4) are the
# processors every timed program is held to. Files go to a fresh folder
# under $TMPDIR, removed at the end. Needs pigz and Debian's python3 with PIL
# (scripts/setup-deps.sh --test).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
cpus="${2:-0-4}"
cli="$build/cli/dotveil-cli"
for tool in "$cli" "$build/bench/dotveil_bench_cover" "$build/bench/dotveil_png_bench"; do
  [ -x "$tool" ] || { echo "png_bench: $tool is missing (build with -DDOTVEIL_BUILD_BENCH=ON)" >&2; exit 1; }
done
command -v pigz >/dev/null || { echo "png_bench: pigz is missing (scripts/setup-deps.sh --test)" >&2; exit 1; }
py=/usr/bin/python3

dir="$(mktemp -d "${TMPDIR:-/tmp}/dotveil-png-bench-XXXXXX")"
trap 'rm -rf "$dir"' EXIT

side=8192
"$build/bench/dotveil_bench_cover" "$side" "$dir/ramps.bmp"
"$build/bench/dotveil_bench_cover" 64 "$dir/mark.bmp"
"$py" -c "
from PIL import Image
Image.open('$root/samples/cover.bmp').convert('RGB').resize(($side, $side), Image.BICUBIC).save('$dir/smooth.bmp')"

echo "== sizes: embed of a $side x $side cover, against --png-writer libpng (the window's bytes)"
for cover in ramps smooth; do
  "$cli" embed "$dir/$cover.bmp" "$dir/mark.bmp" "$dir/$cover-halftone.bmp"
  "$cli" embed "$dir/$cover.bmp" "$dir/mark.bmp" "$dir/$cover-halftone.png"
  "$cli" embed --png-writer libpng "$dir/$cover.bmp" "$dir/mark.bmp" "$dir/$cover-libpng.png"
  "$cli" embed --truecolour "$dir/$cover.bmp" "$dir/mark.bmp" "$dir/$cover-truecolour.png"
  libpng=$(stat -c %s "$dir/$cover-libpng.png")
  for form in halftone truecolour; do
    bytes=$(stat -c %s "$dir/$cover-$form.png")
    label="default"
    [ "$form" = truecolour ] && label="--truecolour"
    awk -v b="$bytes" -v l="$libpng" -v name="$cover, $label" \
      'BEGIN { printf "%s: %d bytes = %.3f x libpng'"'"'s %d\n", name, b, b / l, l }'
  done
done

echo "== pixels read back from the default PNG"
"$py" "$root/bench/png_readers.py" "$dir" ramps-halftone smooth-halftone

echo "== encoding on processors $cpus (the ramps' halftone; x_pigz: time / pigz -6's on as many threads)"
taskset -c "$cpus" "$build/bench/dotveil_png_bench" \
  --benchmark_filter='BM_LibpngAlone|BM_Pigz/0|BM_ParallelPng/0|BM_ParallelPngLean/0|BM_ParallelPngTruecolour/0' \
  2>&1 | grep -E '^BM_'
