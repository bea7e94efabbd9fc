#!/usr/bin/env bash
# Retakes docs/screenshot.png from the real program under a virtual X display:
# the samples loaded, the cover embedded and Detect ticked.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_BUILD_DIR:-$root/build}"
output="${1:-$root/docs/screenshot.png}"

DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh" --test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target dotveil-screenshot

QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/tools/screenshot/dotveil-screenshot" "$output" "$root/samples"
