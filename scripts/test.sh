#!/usr/bin/env bash
# Sets up a fresh Debian machine with the test tools too, builds Dotveil and runs every test.
# Every setting is given, so a folder another script or a hand-made build configured
# otherwise is put back (DOTVEIL_BUILD_DIR picks another folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_BUILD_DIR:-$root/build}"

DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh" --test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOTVEIL_WERROR=ON -DDOTVEIL_SANITIZE=OFF \
  -DDOTVEIL_BUILD_GUI=ON -DDOTVEIL_BUILD_TESTS=ON -DDOTVEIL_BUILD_BENCH=ON -DDOTVEIL_BUILD_FUZZ=OFF -DDOTVEIL_VECTOR=ON
# make's progress lines name deep object paths: cut to 100 columns (messages stay whole).
cmake --build "$build" -j "$(nproc)" | awk '/^\[ *[0-9]+%\]/ && length($0) > 100 { $0 = substr($0, 1, 97) "..." } { print }'
# The page (web/dist/), which its browser tests read.
DOTVEIL_SETUP_FOR="$0" "$root/scripts/web.sh"
QT_QPA_PLATFORM=offscreen "$root/scripts/ctest.sh" "$build" --output-on-failure -j "$(nproc)"
# The Python package, pip-installed into a throw-away virtual environment, against dotveil-cli.
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "$root/tests/python/run.sh" "$build"
