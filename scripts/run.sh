#!/usr/bin/env bash
# Sets up a fresh Debian machine with what building and running need (not the
# test tools), builds Dotveil and opens its window in the folder this command
# was started from, like any program started from a shell.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_BUILD_DIR:-$root/build}"

DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh"
# Every setting is given, whatever another script left in the same folder.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOTVEIL_WERROR=OFF -DDOTVEIL_SANITIZE=OFF \
  -DDOTVEIL_BUILD_GUI=ON -DDOTVEIL_BUILD_TESTS=OFF -DDOTVEIL_BUILD_BENCH=OFF -DDOTVEIL_BUILD_FUZZ=OFF -DDOTVEIL_VECTOR=ON
# make's progress lines name deep object paths: cut to 100 columns (messages stay whole).
cmake --build "$build" -j "$(nproc)" --target dotveil dotveil-cli |
  awk '/^\[ *[0-9]+%\]/ && length($0) > 100 { $0 = substr($0, 1, 97) "..." } { print }'

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "dotveil: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "Run this from a desktop session, or under a virtual display: xvfb-run -a $0" >&2
  # The setup installs xvfb only with --test, so a fresh machine usually lacks it.
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "(xvfb-run is in the Debian packages xvfb and xauth: apt-get install xvfb xauth, as root or with sudo)" >&2
  fi
  echo "Without a window, the command-line tool works: $build/cli/dotveil-cli --help" >&2
  exit 1
fi

echo "dotveil: the sample pictures are in $root/samples; the first file chooser opens in $PWD."
exec "$build/app/dotveil"
