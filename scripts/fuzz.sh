#!/usr/bin/env bash
# Builds every libFuzzer target that fuzz/CMakeLists.txt declares, with clang,
# and runs them.
#
#   scripts/fuzz.sh MINUTES  explores: MINUTES in all, shared evenly between the
#                            targets (each gets at least a second), each from its
#                            seed corpus and what earlier runs found (kept in the
#                            build folder). Run it before you stop; fix what it
#                            finds and keep the input as a seed.
#   scripts/fuzz.sh --ci     what CI runs: every seed of every corpus, then inputs
#                            mutated from a fixed seed up to a fixed count per
#                            target (RUNS in fuzz/CMakeLists.txt, the seeds
#                            included), into a fresh folder, so one commit always
#                            gives one result.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
mode="${1:-}"
case "$mode" in
  --ci) ;;
  '' | *[!0-9]* | 0) echo "usage: scripts/fuzz.sh MINUTES | --ci" >&2; exit 2 ;;
esac

DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh" --test
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOTVEIL_BUILD_FUZZ=ON -DDOTVEIL_BUILD_GUI=OFF -DDOTVEIL_BUILD_TESTS=OFF -DDOTVEIL_BUILD_BENCH=OFF -DDOTVEIL_SANITIZE=ON

# "NAME RUNS [CORPUS]" a line, as the configure step wrote them.
names=()
runs=()
corpora=()
while read -r name count corpus; do
  [ -n "$name" ] || continue
  names+=("$name")
  runs+=("$count")
  corpora+=("${corpus:-}")
done < "$build/fuzz/fuzz-targets.txt"
(( ${#names[@]} > 0 )) || { echo "fuzz.sh: no fuzz targets declared" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target "${names[@]/%/_fuzzer}"

common=(-max_len=65536 -rss_limit_mb=2048 -print_final_stats=1)
if [ "$mode" = --ci ]; then
  # No clock decides anything: a fixed seed and count, no reloading of the corpus
  # folder on a timer, and a timeout far above any input's time (the registration's
  # largest inputs take up to a minute under the sanitizers), there only so that
  # a hang ends. Each target on one processor of its own: the core then works on
  # one thread (it takes as many as it may run on), whose coverage counts do not
  # depend on how threads interleave. The targets share out the processors this
  # script may run on, one at a time each, in the order declared (the slowest
  # first), and their reports are printed whole in that order.
  cpus=()
  for range in $(taskset -pc $$ | sed 's/.*: //; s/,/ /g'); do
    if [[ "$range" == *-* ]]; then
      for ((c = ${range%-*}; c <= ${range#*-}; c++)); do cpus+=("$c"); done
    else
      cpus+=("$range")
    fi
  done
  # Leak checks: libFuzzer's own runs every new input a second time when it
  # allocated more than it freed, which the registration's caches make it do on
  # every one, doubling its time; LeakSanitizer's check at the end still fails
  # the run on any leak, with its allocation's stack.
  leaks_at_exit=(register)
  logs="$build/ci-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  # Each worker takes the next target no other has claimed (mkdir is atomic).
  worker() {
    local cpu="$1" i target work seeds extra
    for i in "${!names[@]}"; do
      mkdir "$logs/$i.claimed" 2>/dev/null || continue
      target="${names[$i]}"
      work="$build/ci-corpus-$target"
      rm -rf "$work"
      mkdir -p "$work"
      seeds=()
      [ -z "${corpora[$i]}" ] || seeds=("${corpora[$i]}")
      extra=()
      [[ " ${leaks_at_exit[*]} " != *" $target "* ]] || extra=(-detect_leaks=0)
      {
        echo "== $target: the seeds, then up to ${runs[$i]} runs in all from seed 1"
        status=0
        taskset -c "$cpu" "$build/fuzz/${target}_fuzzer" -artifact_prefix="$build/$target-" -seed=1 -runs="${runs[$i]}" \
          -reload=0 -timeout=900 "${extra[@]}" "${common[@]}" "$work" "${seeds[@]}" 2>&1 || status=$?
        echo "$status" >"$logs/$i.status"
      } >"$logs/$i.log"
    done
  }
  workers=${#cpus[@]}
  (( workers <= ${#names[@]} )) || workers=${#names[@]}
  pids=()
  for ((w = 0; w < workers; w++)); do
    worker "${cpus[$w]}" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  failed=()
  for i in "${!names[@]}"; do
    cat "$logs/$i.log"
    [ "$(cat "$logs/$i.status" 2>/dev/null)" = 0 ] || failed+=("${names[$i]}")
  done
  if (( ${#failed[@]} > 0 )); then
    echo "fuzz.sh: failed: ${failed[*]} (inputs kept as $build/NAME-*)" >&2
    exit 1
  fi
  exit 0
fi

share=$(( mode * 60 / ${#names[@]} ))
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
  # An input slower than this is a find; the registration's largest (rasters up
  # to 764 pixels a side) take up to a minute under the sanitizers.
  timeout=10
  [ "$target" != register ] || timeout=120
  echo "== $target: ${share}s"
  "$build/fuzz/${target}_fuzzer" -artifact_prefix="$build/$target-" -max_total_time="$share" -timeout="$timeout" \
    "${common[@]}" "$work" "${seeds[@]}"
done
