#!/usr/bin/env bash
# Builds the page (web/) into web/dist/, or serves it.
#
#   scripts/web.sh              build web/dist/ (installing emscripten if missing)
#   scripts/web.sh serve [PORT] build, then serve web/dist/ on http://localhost:PORT/ (default 8080)
#   scripts/web.sh deps         only build the libraries the page's core needs
#
# The core's libraries are compiled for WebAssembly from Debian's own sources
# (fetched with apt-get source into a cache of this script's, without touching
# the system's package lists) and kept there, keyed by their version and the
# compiler's: a second build, or CI on the same machine, reuses them.
# DOTVEIL_WEB_CACHE moves that cache (default ~/.cache/dotveil-web);
# DOTVEIL_WEB_BUILD the page's own build folder (default build-web/),
# DOTVEIL_WEB_DIST the folder of the built page (default web/dist/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${DOTVEIL_WEB_CACHE:-${HOME:-/tmp}/.cache/dotveil-web}"
build="${DOTVEIL_WEB_BUILD:-$root/build-web}"
dist="${DOTVEIL_WEB_DIST:-$root/web/dist}"
jobs="${DOTVEIL_WEB_JOBS:-$(nproc)}"
[ "$jobs" -gt 6 ] && jobs=6
name="${0##*/}"

command="${1:-build}"
case "$command" in
  build|serve|deps) ;;
  *) echo "usage: $0 [build | serve [PORT] | deps]" >&2; exit 2 ;;
esac

DOTVEIL_SETUP_FOR="${DOTVEIL_SETUP_FOR:-$0}" "$root/scripts/setup-deps.sh" --web
# Debian's emscripten runs its optimiser with the system's acorn.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# Each library: the Debian source package and the release it comes from.
# ZXing-C++ comes from the next release: this one's is not served by the mirrors here.
libraries=(
  "zlib bookworm"
  "libpng1.6 bookworm"
  "libjpeg-turbo bookworm"
  "libwebp bookworm"
  "tiff bookworm"
  "kissfft bookworm"
  "qrencode bookworm"
  "zxing-cpp trixie"
)

compiler="$(emcc --version | sed -n '1s/[^0-9.]//gp')"
prefix="$cache/prefix-emcc$compiler"
mkdir -p "$cache/src" "$cache/apt/lists/partial" "$prefix"

# A private source list, so the system's apt configuration stays as it is.
apt_private=(-o "Dir::Etc::SourceList=$cache/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$cache/apt/lists" -o Debug::NoDropPrivs=1 -o APT::Sandbox::User=root)
fetch_sources() {
  if [ ! -s "$cache/apt/sources.list" ] || [ -z "$(ls "$cache/apt/lists" 2>/dev/null | grep -v partial)" ]; then
    cat >"$cache/apt/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
EOF
    echo "$name: reading Debian's source lists"
    apt-get "${apt_private[@]}" update -q >"$cache/apt/update.log" 2>&1 ||
      { echo "$name: apt-get update failed; see $cache/apt/update.log" >&2; exit 1; }
  fi
}

# The folder of the unpacked source of package $1 from release $2, fetched once.
source_dir() {
  local package="$1" suite="$2" version dir orig
  mkdir -p "$cache/src/.ask"
  version="$(cd "$cache/src/.ask" && apt-get "${apt_private[@]}" source --print-uris "$package/$suite" 2>&1 |
    sed -n "s/^Selected version '\(.*\)' (.*/\1/p" | head -n 1)"
  [ -n "$version" ] || { echo "$name: no source of $package in $suite" >&2; exit 1; }
  dir="$cache/src/${package}_${version#*:}"
  if [ ! -f "$dir/.unpacked" ]; then
    echo "$name: fetching the source of $package ($suite)" >&2
    rm -rf "$dir" && mkdir -p "$dir.tmp"
    (cd "$dir.tmp" && apt-get "${apt_private[@]}" source -q --download-only "$package/$suite" >/dev/null 2>&1) || true
    orig="$(ls "$dir.tmp"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1)"
    [ -n "$orig" ] || { echo "$name: the source of $package could not be fetched" >&2; exit 1; }
    mkdir -p "$dir"
    # Debian's patches when its packaging was fetched too, else the release as it is.
    if ls "$dir.tmp"/*.debian.tar.* >/dev/null 2>&1 && (cd "$dir.tmp" && dpkg-source -x --no-check ./*.dsc unpacked >/dev/null 2>&1); then
      cp -a "$dir.tmp/unpacked/." "$dir/"
    else
      tar -xf "$orig" -C "$dir" --strip-components=1
    fi
    rm -rf "$dir.tmp"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# Options of each library's own CMake build: the static library, no tools,
# tests or vector code, and the others found in the same prefix.
options_for() {
  case "$1" in
    zlib) echo "" ;;
    libpng1.6) echo "-DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_HARDWARE_OPTIMIZATIONS=OFF" ;;
    libjpeg-turbo) echo "-DENABLE_SHARED=OFF -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DREQUIRE_SIMD=OFF" ;;
    libwebp) echo "-DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF
      -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF
      -DWEBP_BUILD_EXTRAS=OFF -DWEBP_ENABLE_SIMD=OFF -DWEBP_USE_THREAD=OFF" ;;
    tiff) echo "-Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF -Djbig=OFF -Dlerc=OFF
      -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dlibdeflate=OFF -Djpeg=ON -Dzlib=ON -Dold-jpeg=OFF -Djpeg12=OFF" ;;
    kissfft) echo "-DKISSFFT_DATATYPE=float -DKISSFFT_STATIC=ON -DKISSFFT_TEST=OFF -DKISSFFT_TOOLS=OFF
      -DKISSFFT_PKGCONFIG=OFF -DKISSFFT_OPENMP=OFF" ;;
    qrencode) echo "-DWITH_TOOLS=NO -DWITH_TESTS=NO -DBUILD_TESTING=OFF" ;;
    zxing-cpp) echo "-DZXING_READERS=ON -DZXING_WRITERS=OFF -DZXING_EXAMPLES=OFF -DZXING_BLACKBOX_TESTS=OFF
      -DZXING_UNIT_TESTS=OFF -DZXING_C_API=OFF -DZXING_DEPENDENCIES=LOCAL" ;;
  esac
}

# ZXing-C++ uses coroutines where the compiler has them, but emscripten's C++
# library has no <coroutine> header yet: its other path then.
cxx_flags_for() {
  case "$1" in
    zxing-cpp) echo "-U__cpp_impl_coroutine" ;;
  esac
}

# What runs the test programs a configure step builds: emcmake's default passes
# node a flag this node refuses, and node's own fetch cannot load a wasm file
# by its path. The C++ libraries throw as the core does, with WebAssembly's
# own exceptions (the core catches std::bad_alloc and the reader's failures).
emulator="/usr/bin/node;--no-experimental-fetch"

build_library() {
  local package="$1" suite="$2" dir stamp
  dir="$(source_dir "$package" "$suite")"
  stamp="$prefix/.built-$(basename "$dir")"
  [ -f "$stamp" ] && return 0
  echo "$name: building $(basename "$dir") for WebAssembly"
  local out="$cache/build/$(basename "$dir")"
  rm -rf "$out" && mkdir -p "$cache/build"
  # Debian's zlib source lacks the resource files its CMake build lists: its own configure then.
  if [ "$package" = zlib ]; then
    if ! { cp -a "$dir" "$out" && cd "$out" && CFLAGS=-O2 emconfigure ./configure --static --prefix="$prefix" &&
           emmake make -j "$jobs" libz.a && emmake make install; } >"$out.log" 2>&1; then
      echo "$name: building $package failed; see $out.log" >&2
      exit 1
    fi
    cd "$root"
    touch "$stamp"
    return 0
  fi
  # shellcheck disable=SC2046
  if ! { emcmake cmake -S "$dir" -B "$out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
           -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF \
           -DCMAKE_POLICY_DEFAULT_CMP0077=NEW -DCMAKE_C_FLAGS="-O2" -DCMAKE_CXX_FLAGS="-O2 -fwasm-exceptions $(cxx_flags_for "$package")" \
           -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
           $(options_for "$package") &&
         cmake --build "$out" -j "$jobs" && cmake --install "$out"; } >"$out.log" 2>&1; then
    echo "$name: building $package failed; see $out.log" >&2
    exit 1
  fi
  touch "$stamp"
}

# Libraries that look for none of the others in the prefix (their configure
# logs find nothing there), so they build beside the rest; the rest build one
# after another in the order above, as each finds the ones before it.
standalone=" kissfft zxing-cpp "

build_dependencies() {
  fetch_sources
  # Every source first, one apt-get at a time.
  for entry in "${libraries[@]}"; do
    # shellcheck disable=SC2086
    source_dir $entry >/dev/null
  done
  # Two lanes side by side: a configure step runs its test programs one at a
  # time, which leaves a processor to the other lane.
  local pids=() failed=0 entry
  for lane in chained standalone; do
    (
      for entry in "${libraries[@]}"; do
        if [[ "$standalone" == *" ${entry%% *} "* ]]; then [ "$lane" = standalone ] || continue
        else [ "$lane" = chained ] || continue; fi
        # shellcheck disable=SC2086
        build_library $entry
      done
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" -eq 0 ] || exit 1
}

build_page() {
  build_dependencies
  mkdir -p "$build"
  emcmake cmake -S "$root/web" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDOTVEIL_WEB_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
  cmake --build "$build" -j "$jobs"
  rm -rf "$dist"
  cmake --install "$build" --prefix "$dist" >/dev/null
  # The service worker's store is named after the files it keeps.
  local hash
  hash="$(cd "$dist" && find . -type f ! -name sw.js -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)"
  sed -i "s/@FILES_HASH@/$hash/" "$dist/sw.js"
}

case "$command" in
  deps) build_dependencies ;;
  build) build_page ;;
  serve)
    build_page
    port="${2:-8080}"
    echo "$name: serving $dist on http://localhost:$port/ (Ctrl+C stops)"
    exec /usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory "$dist"
    ;;
esac
