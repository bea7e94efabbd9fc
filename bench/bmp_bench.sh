#!/usr/bin/env bash
# `dotveil-cli embed` of an 8192 x 8192 24-bit cover to a bitmap against `cp`
# of the cover file, both held to one processor (taskset), in ROUNDS rounds
# of 10 runs each (hyperfine); every round prints its embed / cp ratio of the
# mean times and of the slowest embed to the mean cp, with the kernel (sys)
# time of both. With --spaced every run waits 3 s first: long enough for a
# virtual machine that reports free memory to its host (free page reporting)
# to hand the last run's memory back, the case in which fresh memory is
# slowest to touch. A benchmark to run by hand, never in CI. The save syncs
# its file to disk and cp does not: the goal is stated so.
#
#   bench/bmp_bench.sh [--spaced] [DOTVEIL_CLI] [PROCESSOR] [ROUNDS]
#
# DOTVEIL_CLI defaults to build/cli/dotveil-cli, PROCESSOR to the last one,
# ROUNDS to 10. Files (~600 MB) go to a fresh folder under $TMPDIR, removed at
# the end. Other work on the machine shows in the figures: pick an idle
# processor, and see how far the rounds differ.
set -euo pipefail

spaced=0
if [ "${1:-}" = --spaced ]; then
  spaced=1
  shift
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cli="${1:-$root/build/cli/dotveil-cli}"
cpu="${2:-$(($(nproc) - 1))}"
rounds="${3:-10}"
[ -x "$cli" ] || { echo "bmp_bench: $cli is not an executable (build it first)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bmp_bench: hyperfine is missing (scripts/setup-deps.sh --test)" >&2; exit 1; }
maker="${DOTVEIL_BENCH_COVER:-$(dirname "$cli")/../bench/dotveil_bench_cover}"
[ -x "$maker" ] || { echo "bmp_bench: $maker is missing (build with -DDOTVEIL_BUILD_BENCH=ON)" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/dotveil-bmp-bench-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
"$maker" 8192 "$dir/cover.bmp"
"$maker" 64 "$dir/mark.bmp"

prepare=()
[ "$spaced" = 1 ] && prepare=(--prepare 'sleep 3')
echo "== embed to BMP / cp, processor $cpu, $rounds rounds of 10 runs$([ "$spaced" = 1 ] && echo ', each run 3 s after the last')"
for round in $(seq 1 "$rounds"); do
  taskset -c "$cpu" hyperfine -N --style none --warmup 1 --runs 10 "${prepare[@]}" \
    -n cp "cp $dir/cover.bmp $dir/copy.bmp" \
    -n embed "$cli embed $dir/cover.bmp $dir/mark.bmp $dir/out.bmp" \
    --export-json "$dir/round.json" >/dev/null
  /usr/bin/python3 - "$dir/round.json" "$round" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
cp, embed = runs["cp"], runs["embed"]
print(f"round {sys.argv[2]:>2}: mean {embed['mean'] / cp['mean']:.2f} x cp, slowest {embed['max'] / cp['mean']:.2f} x"
      f"  (embed {embed['mean'] * 1e3:.0f} ms, {embed['min'] * 1e3:.0f}..{embed['max'] * 1e3:.0f}, sys {embed['system'] * 1e3:.0f};"
      f" cp {cp['mean'] * 1e3:.0f} ms, {cp['min'] * 1e3:.0f}..{cp['max'] * 1e3:.0f}, sys {cp['system'] * 1e3:.0f})")
PY
done
