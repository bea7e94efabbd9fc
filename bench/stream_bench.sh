#!/usr/bin/env bash
# `dotveil-cli embed` of a large cover, which is halftoned a band of rows at
# a time, to a bitmap and to a PNG, for each cover format read so: a 24-bit
# bitmap, a PNG (libpng's rows), a baseline JPEG (libjpeg's scanlines) and a
# TIFF in strips of 16 rows. For each: peak resident memory (of the child,
# from /usr/bin/time) as a share of the cover's pixel bytes, and the median
# time of RUNS runs as a ratio to `cp` of the bitmap cover and to the whole
# picture's path of the same program in the same run (the same cover from
# standard input, which is always loaded whole; its figures include the
# file's bytes read into memory), interleaved, the outputs compared byte for
# byte. With OLD_CLI (a dotveil-cli built from an earlier commit in a folder
# of its own) its figures for the same files are given too. Then the largest
# cover, SIZE2, must be embedded from each format under the default budget
# (no --max-memory). A benchmark to run by hand, never in CI; other work on
# the machine shows in the times.
#
#   bench/stream_bench.sh [DOTVEIL_CLI] [OLD_CLI] [SIZE] [SIZE2] [RUNS]
#
# Defaults: build/cli/dotveil-cli, no old one, 16384, 23000, 3. FORMATS
# (default "bmp png jpg tif") chooses the cover formats. Files (up to a few
# GB) go to a fresh folder under $TMPDIR, removed at the end. The PNG, JPEG
# and TIFF covers are made from the bitmap by Debian's Python with PIL
# (PNG at zlib level 6, JPEG at quality 90 with 4:2:0 chroma); the TIFF is
# written here, uncompressed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cli="${1:-$root/build/cli/dotveil-cli}"
old="${2:-}"
size="${3:-16384}"
size2="${4:-23000}"
runs="${5:-3}"
formats="${FORMATS:-bmp png jpg tif}"
[ -x "$cli" ] || { echo "stream_bench: $cli is not an executable (build it first)" >&2; exit 1; }
[ -z "$old" ] || [ -x "$old" ] || { echo "stream_bench: $old is not an executable" >&2; exit 1; }
maker="${DOTVEIL_BENCH_COVER:-$(dirname "$cli")/../bench/dotveil_bench_cover}"
[ -x "$maker" ] || { echo "stream_bench: $maker is missing (build with -DDOTVEIL_BUILD_BENCH=ON)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "stream_bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
/usr/bin/python3 -c "import PIL" 2>/dev/null || { echo "stream_bench: Debian's python3-pil is missing" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/dotveil-stream-bench-XXXXXX")"
trap 'rm -rf "$dir"' EXIT

# The bitmap cover of SIDE in the given formats: cover.bmp, cover.png, cover.jpg, cover.tif.
make_covers() {
  "$maker" "$1" "$dir/cover.bmp"
  /usr/bin/python3 - "$dir" $formats <<'PY'
import struct, sys
from PIL import Image
Image.MAX_IMAGE_PIXELS = None
folder, formats = sys.argv[1], sys.argv[2:]
im = Image.open(f"{folder}/cover.bmp").convert("RGB")
if "png" in formats:
    im.save(f"{folder}/cover.png", compress_level=6)
if "jpg" in formats:
    im.save(f"{folder}/cover.jpg", quality=90, subsampling=2, progressive=False)
if "tif" in formats:
    # Baseline RGB, uncompressed, 16 rows a strip, little-endian.
    w, h = im.size
    rows = 16
    strips = (h + rows - 1) // rows
    stride = 3 * w
    data = im.tobytes()
    entries = []
    def entry(tag, kind, count, value):
        entries.append((tag, kind, count, value))
    header = 8
    offsets_at = header + len(data)
    counts_at = offsets_at + 4 * strips
    bits_at = counts_at + 4 * strips
    ifd_at = bits_at + 6
    with open(f"{folder}/cover.tif", "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", ifd_at))
        f.write(data)
        f.write(struct.pack(f"<{strips}I", *[header + k * rows * stride for k in range(strips)]))
        f.write(struct.pack(f"<{strips}I", *[min(rows, h - k * rows) * stride for k in range(strips)]))
        f.write(struct.pack("<3H", 8, 8, 8))
        entry(256, 4, 1, w); entry(257, 4, 1, h); entry(258, 3, 3, bits_at); entry(259, 3, 1, 1)
        entry(262, 3, 1, 2); entry(273, 4, strips, offsets_at); entry(277, 3, 1, 3); entry(278, 4, 1, rows)
        entry(279, 4, strips, counts_at); entry(284, 3, 1, 1)
        f.write(struct.pack("<H", len(entries)))
        for tag, kind, count, value in entries:
            if kind == 3 and count == 1:
                f.write(struct.pack("<HHIHH", tag, kind, count, value, 0))
            else:
                f.write(struct.pack("<HHII", tag, kind, count, value))
        f.write(struct.pack("<I", 0))
PY
  "$maker" 64 "$dir/mark.bmp"
}

log="$dir/runs.txt"
: >"$log"
# name, then the command: one line "name seconds kilobytes" into the log.
measure() {
  local name="$1"
  shift
  /usr/bin/time -o "$dir/t" -f "%e %M" "$@"
  echo "$name $(cat "$dir/t")" >>"$log"
}

make_covers "$size"
same=""
for _ in $(seq 1 "$runs"); do
  measure cp cp "$dir/cover.bmp" "$dir/copy.bmp"
  for f in $formats; do
    for ext in bmp png; do
      measure "$f>$ext:bands" "$cli" embed "$dir/cover.$f" "$dir/mark.bmp" "$dir/bands.$ext"
      measure "$f>$ext:whole" sh -c '"$1" embed --max-memory 0 - "$2" "$3" < "$4"' sh "$cli" "$dir/mark.bmp" \
        "$dir/whole.$ext" "$dir/cover.$f"
      cmp -s "$dir/bands.$ext" "$dir/whole.$ext" || same="$same $f>$ext"
      if [ -n "$old" ]; then
        measure "$f>$ext:old" "$old" embed --max-memory 0 "$dir/cover.$f" "$dir/mark.bmp" "$dir/old.$ext"
      fi
    done
  done
done
[ -z "$same" ] && echo "Outputs: the bands' bytes are the whole path's for every cover and output" \
  || echo "Outputs: DIFFER from the whole path's for:$same"

/usr/bin/python3 - "$log" "$size" "$runs" "$formats" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, seconds, kb = line.split()
    runs.setdefault(name, []).append((float(seconds), int(kb) * 1024))
size = int(sys.argv[2])
pixels = 3 * size * size
med = lambda name: statistics.median(t for t, _ in runs[name])
peak = lambda name: max(m for _, m in runs[name])
cp = med("cp")
print(f"== {size} x {size} cover ({pixels / 2**20:.0f} MiB of pixels), median of {sys.argv[3]} runs; cp of the bitmap {cp:.2f} s")
print(f"{'cover>out':10} {'bands s':>8} {'x cp':>6} {'peak MiB':>9} {'x pixels':>9} | {'whole s':>8} {'peak MiB':>9} {'x pixels':>9} | bands/whole time")
for f in sys.argv[4].split():
    for ext in ("bmp", "png"):
        key = f"{f}>{ext}"
        b, w = key + ":bands", key + ":whole"
        line = (f"{key:10} {med(b):8.2f} {med(b) / max(cp, 0.01):6.2f} {peak(b) / 2**20:9.0f} {peak(b) / pixels:9.3f} | "
                f"{med(w):8.2f} {peak(w) / 2**20:9.0f} {peak(w) / pixels:9.3f} | {med(b) / max(med(w), 0.01):.2f}")
        o = key + ":old"
        if o in runs:
            line += f"   old {med(o):.2f} s, peak {peak(o) / pixels:.3f} x, bands/old {med(b) / max(med(o), 0.01):.2f}"
        print(line)
PY

rm -f "$dir"/*.bmp "$dir"/*.png "$dir"/*.jpg "$dir"/*.tif
make_covers "$size2"
for f in $formats; do
  for ext in bmp png; do
    if /usr/bin/time -o "$dir/t" -f "%e %M" "$cli" embed "$dir/cover.$f" "$dir/mark.bmp" "$dir/out.$ext"; then
      read -r seconds kb <"$dir/t"
      echo "$size2 x $size2 $f to $ext under the default budget: $seconds s, peak $((kb / 1024)) MiB ($(/usr/bin/python3 -c "print(f'{$kb * 1024 / (3 * $size2 * $size2):.3f}')") x the pixels)"
    else
      echo "$size2 x $size2 $f to $ext: FAILED under the default budget"
    fi
    rm -f "$dir/out.$ext"
  done
done
