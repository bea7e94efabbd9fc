#!/usr/bin/env bash
# Installs the Debian packages Dotveil needs, when any of them is missing. Safe to run again.
#
#   scripts/setup-deps.sh           what building, packaging and running need
#   scripts/setup-deps.sh --test    also the tests, sanitizers, fuzzer, benchmarks and screenshots
#   scripts/setup-deps.sh --web     also the page's compiler (scripts/web.sh) and its browser tests
#   scripts/setup-deps.sh --list    print the packages instead (with --test: both sets)
#
# As root it runs apt-get itself, otherwise through sudo; without sudo, or when sudo
# does not let the user in, it says what to run as root and exits with status 1.
# The other scripts run it with DOTVEIL_SETUP_FOR set to their own $0, so its
# messages name the script the user ran.
set -euo pipefail

usage() {
  echo "usage: $0 [--test] [--web] [--list]" >&2
  exit 2
}

# Build and run: the compiler, CMake, Qt, libpng, the command line's parser and
# its scan and photo readers (JPEG, TIFF, WebP), the FFT that finds a copy's
# grid, the QR encoder and reader for texts, the Japanese font the window's text
# needs and Qt's Japanese translation, xdg-open for the about box's link;
# dpkg-dev and file for scripts/package.sh; Python's headers, venv, numpy,
# pybind11, setuptools and wheel for the Python package (python/).
packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgl-dev qt6-translations-l10n
  libpng-dev zlib1g-dev
  libjpeg62-turbo-dev libtiff-dev libwebp-dev
  libkissfft-dev
  libqrencode-dev libzxing-dev
  libcli11-dev
  fonts-ipafont-gothic
  xdg-utils
  dpkg-dev file
  python3-dev python3-venv python3-numpy python3-pybind11 pybind11-dev python3-setuptools python3-wheel
)

# Tests and their tools: GoogleTest, Google Benchmark, hyperfine, GNU time and pigz (the
# command line's benchmark: its timing and its peak memory; pigz the PNG
# benchmark's reference), clang for the
# fuzzer, a virtual X server for the screenshot, the desktop-file and AppStream
# validators, cjpeg/djpeg for lossy copies, lintian for the package, GNU
# parallel for the many-machines recipe, Python's PIL (numpy is above) as independent
# decoders and attack models in tests, pytest for the Python package's tests
# and matplotlib for its documentation's plot.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine time pigz
  parallel python3-pil python3-pytest python3-matplotlib
  clang libclang-rt-dev
  xvfb xauth
  desktop-file-utils appstream
  libjpeg-turbo-progs
  lintian
)

# The page (web/): Debian's emscripten, whose optimiser needs acorn; dpkg-dev
# (above) unpacks the libraries' sources; Chromium, its driver and Selenium
# run the page's tests and benchmark in a real browser.
web_packages=(
  emscripten node-acorn
  chromium chromium-driver python3-selenium
)

with_tests=0
with_web=0
list_only=0
for arg in "$@"; do
  case "$arg" in
    --test) with_tests=1 ;;
    --web) with_web=1 ;;
    --list) list_only=1 ;;
    *) usage ;;
  esac
done
if [ "$with_tests" -eq 1 ]; then
  packages+=("${test_packages[@]}")
fi
if [ "$with_web" -eq 1 ]; then
  packages+=("${web_packages[@]}")
fi

if [ "$list_only" -eq 1 ]; then
  echo "${packages[*]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# The script the user ran: messages begin with its name and end by asking to run it again.
caller="${DOTVEIL_SETUP_FOR:-$0}"
name="${caller##*/}"

as_root_instead() {
  echo "$name: these packages are missing: ${missing[*]}" >&2
  echo "$name: $1; as root (for example after 'su -'), run:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  echo "then run $caller again." >&2
  exit 1
}

# sudo drops the caller's environment, so the setting goes on its command line.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    as_root_instead "sudo is not installed"
  fi
  # Asks for the password once, up front; refused (not in sudoers, wrong password), the
  # user gets the same way out as without sudo rather than sudo's refusal alone.
  if ! sudo -v; then
    as_root_instead "sudo does not let you install packages here"
  fi
  as_root=(sudo "${as_root[@]}")
fi

# apt-get's and dpkg's own output (thousands of lines of unpacking on a fresh machine)
# goes to a log; the user sees one line per step, and the log's path when one fails.
log="$(mktemp "${TMPDIR:-/tmp}/dotveil-setup-deps.XXXXXX")"
step() {
  local what="$1"
  shift
  echo "$name: $what"
  if ! "${as_root[@]}" "$@" </dev/null >>"$log" 2>&1; then
    local reason
    reason="$(grep -m 1 '^E: ' "$log" || true)"
    echo "$name: $what failed${reason:+ ($reason)}; apt-get's output is in $log" >&2
    exit 1
  fi
}
if [ "${#missing[@]}" -eq 1 ]; then
  echo "$name: 1 package to install: ${missing[*]}"
else
  echo "$name: ${#missing[@]} packages to install: ${missing[*]}"
fi
step "updating the package lists" apt-get update -q
step "installing the packages" apt-get install -y -q "${missing[@]}"
rm -f "$log"
