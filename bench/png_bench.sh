#!/usr/bin/env bash
# The command line's default PNG (a palette of the halftone's colours) of an
# 8192 x 8192 halftone, against libpng with its defaults (the window's file)
# and against today's other forms: sizes of the files `embed` writes for
# several covers (the benchmarks' ramps with fine noise, the sample cover
# enlarged, a smooth picture, and natural photographs that python3-skimage
# ships, unpacked from its package into the bench folder, not installed:
# one enlarged, three tiled at their own size, one of them grey), the pixels
# read back by libpng, PIL and tests/image/check_png.py, and the encoding
# times from dotveil_png_bench of each cover's halftone beside pigz -6 of the
# same raster on the same processors, all in one run. A benchmark to run by
# hand, never in CI.
#
#   bench/png_bench.sh [BUILD] [PROCESSORS]
#
# BUILD defaults to build/; PROCESSORS (a taskset list, default 0-4) are the
# processors every timed program is held to. Files go to a fresh folder
# under $TMPDIR, removed at the end (the unpacked photographs are kept in
# $TMPDIR/dotveil-png-bench-photos). Needs pigz, Debian's python3 with PIL
# (scripts/setup-deps.sh --test) and apt-get download for the photographs.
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
photos_dir="${TMPDIR:-/tmp}/dotveil-png-bench-photos"
photos="$photos_dir/usr/lib/python3/dist-packages/skimage/data"
if [ ! -f "$photos/astronaut.png" ]; then
  mkdir -p "$photos_dir/deb"
  (cd "$photos_dir/deb" && apt-get download python3-skimage >/dev/null)
  dpkg -x "$photos_dir"/deb/python3-skimage_*.deb "$photos_dir"
fi
"$build/bench/dotveil_bench_cover" "$side" "$dir/ramps.bmp"
"$build/bench/dotveil_bench_cover" 64 "$dir/mark.bmp"
"$py" - "$side" "$dir" "$root/samples/cover.bmp" "$photos" <<'PY'
import sys
from PIL import Image
side, folder, sample, photos = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def enlarged(path):
    return Image.open(path).convert("RGB").resize((side, side), Image.BICUBIC)
def tiled(path):
    picture = Image.open(path).convert("RGB")
    out = Image.new("RGB", (side, side))
    for y in range(0, side, picture.height):
        for x in range(0, side, picture.width):
            out.paste(picture, (x, y))
    return out
enlarged(sample).save(f"{folder}/smooth.bmp")
enlarged(f"{photos}/astronaut.png").save(f"{folder}/astronaut.bmp")
tiled(f"{photos}/coffee.png").save(f"{folder}/coffee.bmp")
tiled(f"{photos}/hubble_deep_field.jpg").save(f"{folder}/hubble.bmp")
tiled(f"{photos}/gravel.png").save(f"{folder}/gravel.bmp")
PY
covers="ramps smooth astronaut coffee hubble gravel"

echo "== sizes: embed of a $side x $side cover, against --png-writer libpng (the window's bytes)"
echo "   (ramps: generated, fine noise; smooth: the sample cover enlarged; astronaut: enlarged;"
echo "    coffee, hubble, gravel (grey): photographs tiled at their own size)"
for cover in $covers; do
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
"$py" "$root/bench/png_readers.py" "$dir" $(for cover in $covers; do echo "$cover-halftone"; done)

echo "== encoding on processors $cpus (x_pigz: time / pigz -6's of the same raster on as many threads)"
echo "-- ramps, every form"
taskset -c "$cpus" "$build/bench/dotveil_png_bench" \
  --benchmark_filter='BM_LibpngAlone|BM_Pigz/0|BM_ParallelPng/0|BM_ParallelPngLean/0|BM_ParallelPngTruecolour/0' \
  2>&1 | grep -E '^BM_'
for cover in $covers; do
  [ "$cover" = ramps ] && continue
  echo "-- $cover, the default form"
  DOTVEIL_PNG_BENCH_COVER="$dir/$cover.bmp" taskset -c "$cpus" "$build/bench/dotveil_png_bench" \
    --benchmark_filter='BM_LibpngAlone|BM_Pigz/0|BM_ParallelPngLean/0' 2>&1 | grep -E '^BM_'
done
