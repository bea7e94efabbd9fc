#!/usr/bin/env bash
# `dotveil-cli embed` of an 8192 x 8192 24-bit cover to a bitmap against `cp`
# of the cover file, all held to one processor (taskset), in RUNS runs that
# interleave the three programs timed: `cp`, `cp` followed by a sync of the
# copy (`sync -d`, what a durable copy costs: the save syncs its file before
# the rename and its folder after, which cp does not), and the embed. Every
# run prints its three wall times and the embed's ratios to both copies;
# the end gives the median and the worst of each ratio. The first run of each
# program is a warm-up, not counted. With --spaced every run waits 3 s
# first: long enough for a virtual machine that reports free memory to its
# host (free page reporting) to hand the last run's memory back, the case in
# which fresh memory is slowest to touch. A benchmark to run by hand, never
# in CI.
#
#   bench/bmp_bench.sh [--spaced] [DOTVEIL_CLI] [PROCESSOR] [RUNS]
#
# DOTVEIL_CLI defaults to build/cli/dotveil-cli, PROCESSOR to the last one,
# RUNS to 10. Files (~600 MB) go to a fresh folder under $TMPDIR, removed at
# the end; its file system decides what the syncs cost (on tmpfs nothing, on
# a disk the time to write 200 MB to it), so the script names it. Other work
# on the machine shows in the figures: pick an idle processor.
set -euo pipefail

spaced=0
if [ "${1:-}" = --spaced ]; then
  spaced=1
  shift
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cli="${1:-$root/build/cli/dotveil-cli}"
cpu="${2:-$(($(nproc) - 1))}"
runs="${3:-10}"
[ -x "$cli" ] || { echo "bmp_bench: $cli is not an executable (build it first)" >&2; exit 1; }
maker="${DOTVEIL_BENCH_COVER:-$(dirname "$cli")/../bench/dotveil_bench_cover}"
[ -x "$maker" ] || { echo "bmp_bench: $maker is missing (build with -DDOTVEIL_BUILD_BENCH=ON)" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/dotveil-bmp-bench-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
"$maker" 8192 "$dir/cover.bmp"
"$maker" 64 "$dir/mark.bmp"

echo "== embed to BMP against cp, processor $cpu, $runs runs interleaved, in $(df --output=fstype "$dir" | tail -1)" \
  "$([ "$spaced" = 1 ] && echo '(each run 3 s after the last)')"
/usr/bin/python3 - "$dir" "$cli" "$cpu" "$runs" "$spaced" <<'PY'
import os, statistics, subprocess, sys, time
folder, cli, cpu, runs, spaced = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"
cover, mark = f"{folder}/cover.bmp", f"{folder}/mark.bmp"
programs = {
    "cp": ["cp", cover, f"{folder}/copy.bmp"],
    "cp+sync": ["sh", "-c", f"cp {cover} {folder}/synced.bmp && sync -d {folder}/synced.bmp"],
    "embed": [cli, "embed", cover, mark, f"{folder}/out.bmp"],
}

def timed(argv):
    if spaced:
        time.sleep(3)
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", cpu, *argv], check=True)
    return time.perf_counter() - start

for argv in programs.values():
    timed(argv)  # warm-up: the files exist and the cover is in memory
ratios = {"cp": [], "cp+sync": []}
for run in range(1, runs + 1):
    t = {name: timed(argv) for name, argv in programs.items()}
    for name in ratios:
        ratios[name].append(t["embed"] / t[name])
    print(f"run {run:>2}: embed {t['embed'] * 1e3:4.0f} ms, cp {t['cp'] * 1e3:4.0f} ms, cp+sync {t['cp+sync'] * 1e3:4.0f} ms:"
          f" {ratios['cp'][-1]:.2f} x cp, {ratios['cp+sync'][-1]:.2f} x cp+sync")
for name, values in ratios.items():
    print(f"embed / {name}: median {statistics.median(values):.2f}, worst {max(values):.2f}")
PY
