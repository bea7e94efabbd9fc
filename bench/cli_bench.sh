#!/usr/bin/env bash
# Times `dotveil-cli embed` of an 8192 x 8192 24-bit cover to a bitmap and
# to PNG (the parallel writer, its --palette and --fast forms, and libpng as
# the window writes it), beside `cp` of the cover file in the same run
# (hyperfine); then the PNG embed on 1, 2, 4 and all processors (taskset: the
# program uses the processors it may run on); and the peak memory of each
# embed (GNU time) against the cover's pixel bytes. A benchmark to run by
# hand, never in CI. Other work on the machine shows in the figures.
#
#   bench/cli_bench.sh [DOTVEIL_CLI] [FOLDER]
#
# DOTVEIL_CLI defaults to build/cli/dotveil-cli; FOLDER (default: a fresh one
# under $TMPDIR) holds the ~800 MB of files and is removed at the end when
# the script made it. The cover is the core benchmarks' (ramps with fine
# texture), written by build/bench/dotveil_bench_cover ($DOTVEIL_BENCH_COVER). The save syncs its file to disk and cp does not: the
# comparison is the one the goals are stated in.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cli="${1:-$root/build/cli/dotveil-cli}"
[ -x "$cli" ] || { echo "cli_bench: $cli is not an executable (build it first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "cli_bench: hyperfine is missing (scripts/setup-deps.sh --test)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "cli_bench: /usr/bin/time is missing (scripts/setup-deps.sh --test)" >&2; exit 1; }

if [ $# -ge 2 ]; then
  dir="$2"
  mkdir -p "$dir"
else
  dir="$(mktemp -d "${TMPDIR:-/tmp}/dotveil-cli-bench-XXXXXX")"
  trap 'rm -rf "$dir"' EXIT
fi

side=8192
maker="${DOTVEIL_BENCH_COVER:-$root/build/bench/dotveil_bench_cover}"
[ -x "$maker" ] || { echo "cli_bench: $maker is missing (cmake --build build --target dotveil_bench_cover)" >&2; exit 1; }
"$maker" "$side" "$dir/cover.bmp"
"$maker" 64 "$dir/mark.bmp"
pixel_bytes=$(((3 * side + 3) / 4 * 4 * side))

echo "== time: $side x $side cover ($pixel_bytes pixel bytes), $(nproc) processors"
hyperfine --warmup 1 --runs 10 \
  -n cp "cp '$dir/cover.bmp' '$dir/copy.bmp'" \
  -n "embed to BMP" "'$cli' embed '$dir/cover.bmp' '$dir/mark.bmp' '$dir/out.bmp'" \
  --export-markdown "$dir/bmp.md"
hyperfine --warmup 1 --runs 3 \
  -n cp "cp '$dir/cover.bmp' '$dir/copy.bmp'" \
  -n "embed to PNG" "'$cli' embed '$dir/cover.bmp' '$dir/mark.bmp' '$dir/out.png'" \
  -n "embed to PNG, --palette" "'$cli' embed --palette '$dir/cover.bmp' '$dir/mark.bmp' '$dir/palette.png'" \
  -n "embed to PNG, --fast" "'$cli' embed --fast '$dir/cover.bmp' '$dir/mark.bmp' '$dir/fast.png'" \
  -n "embed to PNG, --png-writer libpng" \
  "'$cli' embed --png-writer libpng '$dir/cover.bmp' '$dir/mark.bmp' '$dir/libpng.png'" \
  --export-markdown "$dir/png.md"

echo "== sizes"
for out in out.png palette.png fast.png libpng.png; do
  bytes=$(stat -c %s "$dir/$out")
  libpng=$(stat -c %s "$dir/libpng.png")
  awk -v b="$bytes" -v l="$libpng" -v name="$out" 'BEGIN { printf "%s: %d bytes = %.4f x libpng'"'"'s\n", name, b, b / l }'
done

echo "== embed to PNG by processors"
all=$(nproc)
commands=()
for n in 1 2 4 "$all"; do
  [ "$n" -le "$all" ] || continue
  commands+=(-n "$n processors" "taskset -c 0-$((n - 1)) '$cli' embed '$dir/cover.bmp' '$dir/mark.bmp' '$dir/out.png'")
done
hyperfine --warmup 1 --runs 3 -n cp "cp '$dir/cover.bmp' '$dir/copy.bmp'" "${commands[@]}" --export-markdown "$dir/threads.md"

echo "== peak memory"
for out in out.bmp out.png "--palette palette.png" "--png-writer libpng libpng.png"; do
  read -r -a words <<< "$out"
  name="${words[-1]}"
  unset 'words[-1]'
  rss_kb=$(/usr/bin/time -f '%M' "$cli" embed "${words[@]}" "$dir/cover.bmp" "$dir/mark.bmp" "$dir/$name" 2>&1 >/dev/null | tail -1)
  awk -v kb="$rss_kb" -v px="$pixel_bytes" -v name="$out" \
    'BEGIN { printf "embed to %s: max RSS %.1f MiB = %.2f x the cover pixel bytes\n", name, kb / 1024, kb * 1024 / px }'
done
