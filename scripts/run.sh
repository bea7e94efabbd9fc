#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Dotveil and opens its window in the
# samples folder, so the file choosers start beside the sample images.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_BUILD_DIR:-$root/build}"

"$root/scripts/setup-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target dotveil dotveil-cli

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "dotveil: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "Run this from a desktop session, or under a virtual display: xvfb-run $0" >&2
  echo "Without a window, the command-line tool works: $build/cli/dotveil-cli --help" >&2
  exit 1
fi

cd "$root/samples"
exec "$build/app/dotveil"
