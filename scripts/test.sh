#!/usr/bin/env bash
# Sets up a fresh Debian machine with the test tools too, builds Dotveil and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_BUILD_DIR:-$root/build}"

DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh" --test
# Tests and benchmarks on explicitly: scripts/run.sh may have turned them off in the same folder.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOTVEIL_WERROR=ON \
  -DDOTVEIL_BUILD_TESTS=ON -DDOTVEIL_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"
# The page (web/dist/), which its browser tests read.
DOTVEIL_SETUP_FOR="$0" "$root/scripts/web.sh"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
# The Python package, pip-installed into a throw-away virtual environment, against dotveil-cli.
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "$root/tests/python/run.sh" "$build"
