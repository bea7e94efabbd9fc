#!/usr/bin/env bash
# `dotveil-cli embed` of a large 24-bit bitmap cover, which is halftoned a
# band of rows at a time, to a bitmap and to a PNG: peak resident memory (of
# the child, from /usr/bin/time) as a share of the cover's pixel bytes, and
# the median time of RUNS runs as a ratio to `cp` of the cover, measured in
# the same run, interleaved. With OLD_CLI (a dotveil-cli built from an
# earlier commit in a folder of its own, which holds the whole picture) its
# figures and the time ratio new / old are given too, and the outputs are
# compared byte for byte. Then the largest cover, SIZE2, must be embedded
# under the default budget (no --max-memory). A benchmark to run by hand,
# never in CI; other work on the machine shows in the times.
#
#   bench/stream_bench.sh [DOTVEIL_CLI] [OLD_CLI] [SIZE] [SIZE2] [RUNS]
#
# Defaults: build/cli/dotveil-cli, no old one, 16384, 23000, 5. Files (up to
# 3.2 GB) go to a fresh folder under $TMPDIR, removed at the end.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cli="${1:-$root/build/cli/dotveil-cli}"
old="${2:-}"
size="${3:-16384}"
size2="${4:-23000}"
runs="${5:-5}"
[ -x "$cli" ] || { echo "stream_bench: $cli is not an executable (build it first)" >&2; exit 1; }
[ -z "$old" ] || [ -x "$old" ] || { echo "stream_bench: $old is not an executable" >&2; exit 1; }
maker="${DOTVEIL_BENCH_COVER:-$(dirname "$cli")/../bench/dotveil_bench_cover}"
[ -x "$maker" ] || { echo "stream_bench: $maker is missing (build with -DDOTVEIL_BUILD_BENCH=ON)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "stream_bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/dotveil-stream-bench-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
"$maker" "$size" "$dir/cover.bmp"
"$maker" 64 "$dir/mark.bmp"
log="$dir/runs.txt"
: >"$log"

# name, then the command: one line "name seconds kilobytes" into the log.
measure() {
  local name="$1"
  shift
  /usr/bin/time -o "$dir/t" -f "%e %M" "$@"
  echo "$name $(cat "$dir/t")" >>"$log"
}

for _ in $(seq 1 "$runs"); do
  measure cp cp "$dir/cover.bmp" "$dir/copy.bmp"
  measure new_bmp "$cli" embed "$dir/cover.bmp" "$dir/mark.bmp" "$dir/new.bmp"
  measure new_png "$cli" embed "$dir/cover.bmp" "$dir/mark.bmp" "$dir/new.png"
  if [ -n "$old" ]; then
    measure old_bmp "$old" embed "$dir/cover.bmp" "$dir/mark.bmp" "$dir/old.bmp"
    measure old_png "$old" embed "$dir/cover.bmp" "$dir/mark.bmp" "$dir/old.png"
  fi
done
if [ -n "$old" ]; then
  cmp -s "$dir/new.bmp" "$dir/old.bmp" && echo "BMP output: the same bytes as the old one's" || echo "BMP output: DIFFERS from the old one's"
  cmp -s "$dir/new.png" "$dir/old.png" && echo "PNG output: the same bytes as the old one's" || echo "PNG output: DIFFERS from the old one's"
fi

/usr/bin/python3 - "$log" "$size" "$runs" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, seconds, kb = line.split()
    runs.setdefault(name, []).append((float(seconds), int(kb) * 1024))
size = int(sys.argv[2])
pixels = 3 * size * size
cp = statistics.median(t for t, _ in runs["cp"])
print(f"== {size} x {size} cover ({pixels / 2**20:.0f} MiB of pixels), median of {sys.argv[3]} runs; cp {cp:.2f} s")
for name in ("new_bmp", "old_bmp", "new_png", "old_png"):
    if name not in runs:
        continue
    t = statistics.median(t for t, _ in runs[name])
    peak = max(m for _, m in runs[name])
    line = f"{name:8} {t:6.2f} s = {t / cp:4.2f} x cp   peak {peak / 2**20:6.0f} MiB = {peak / pixels:.3f} x the pixels"
    other = "old" + name[3:] if name.startswith("new") else None
    if other in runs:
        line += f"   time new / old {t / statistics.median(x for x, _ in runs[other]):.2f}"
    print(line)
PY

rm -f "$dir"/*.bmp "$dir"/*.png
"$maker" "$size2" "$dir/cover.bmp"
"$maker" 64 "$dir/mark.bmp"
for ext in bmp png; do
  if /usr/bin/time -o "$dir/t" -f "%e %M" "$cli" embed "$dir/cover.bmp" "$dir/mark.bmp" "$dir/out.$ext"; then
    read -r seconds kb <"$dir/t"
    echo "$size2 x $size2 to $ext under the default budget: $seconds s, peak $((kb / 1024)) MiB ($(/usr/bin/python3 -c "print(f'{$kb * 1024 / (3 * $size2 * $size2):.3f}')") x the pixels)"
  else
    echo "$size2 x $size2 to $ext: FAILED under the default budget"
  fi
done
