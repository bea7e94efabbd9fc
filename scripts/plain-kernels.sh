#!/usr/bin/env bash
# Builds the core with its vector forms off (DOTVEIL_VECTOR=OFF, as on a
# processor without them) and runs the core's tests and the layer probes on
# the plain forms alone. Only those tests are built, to keep it short.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_PLAIN_BUILD_DIR:-$root/build-plain}"

"$root/scripts/setup-deps.sh" --test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOTVEIL_WERROR=ON -DDOTVEIL_VECTOR=OFF \
  -DDOTVEIL_BUILD_GUI=OFF -DDOTVEIL_BUILD_TESTS=ON -DDOTVEIL_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target image_tests image_allocation_tests watermark_tests
"$root/scripts/ctest.sh" "$build" --output-on-failure -j "$(nproc)" \
  -R '^(image_tests|image_allocation_tests|watermark_tests|layers)\.'
