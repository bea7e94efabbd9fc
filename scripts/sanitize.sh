#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_ASAN_BUILD_DIR:-$root/build-asan}"

DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh" --test
# Debug (no NDEBUG, Qt's and GoogleTest's checks kept) at -O1, as the sanitizers
# advise: at -O0 the heaviest tests take ten minutes each. GCC's maybe-uninitialized
# warnings are off here only: with the sanitizers' code it gives them inside the
# standard library's own headers (<regex>); the release build keeps them as errors.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1 -Wno-maybe-uninitialized" -DDOTVEIL_WERROR=ON -DDOTVEIL_SANITIZE=ON -DDOTVEIL_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
# strict_string_checks is left off: the X keyboard library legitimately strndup()s unterminated buffers.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Leaks inside the system's font and display libraries are theirs, not ours.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
# The registration's attacks on small covers only, without the heavy ones: a
# debug build under the sanitizers is tens of times slower.
export DOTVEIL_TEST_QUICK=1
QT_QPA_PLATFORM=offscreen "$root/scripts/ctest.sh" "$build" --output-on-failure -j "$(nproc)"
