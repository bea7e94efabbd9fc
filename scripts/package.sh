#!/usr/bin/env bash
# Builds the Debian packages dotveil_<version>_<arch>.deb (the programs and
# libdotveil) and dotveil-dev_<version>_<arch>.deb (the library's header, CMake and
# pkg-config files) with CPack, from a release build with Debian's hardening flags,
# and prints their paths.
#
#   scripts/package.sh            build the package
#   scripts/package.sh --check    and then unpack it into a throw-away root, run the
#                                 installed programs from there, validate the installed
#                                 desktop entry and metainfo, build the library's
#                                 example against the unpacked files, and run
#                                 lintian on both
#
# DOTVEIL_JOBS sets the build's parallel jobs (default: one per processor).
# Install the result with: sudo apt install ./build-package/package/dotveil_*.deb
# (and ./build-package/package/dotveil-dev_*.deb to build programs against the library)
# (and the Python module: ./build-package/python-package/python3-dotveil_*.deb)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_PACKAGE_BUILD_DIR:-$root/build-package}"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

if [ "$check" -eq 1 ]; then
  DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh" --test
else
  DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh"
fi

# The flags Debian builds its own packages with: fortified calls, stack protector,
# full RELRO, bind-now.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DDOTVEIL_BUILD_TESTS=OFF -DDOTVEIL_BUILD_BENCH=OFF -DDOTVEIL_BUILD_FUZZ=OFF -DDOTVEIL_SANITIZE=OFF \
  -DDOTVEIL_BUILD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3 -DCMAKE_MODULE_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j "${DOTVEIL_JOBS:-$(nproc)}"
rm -f "$build"/package/*.deb
(cd "$build" && cpack -G DEB)

debs=("$build"/package/*.deb)
deb=("$build"/package/dotveil_*.deb)
dev=("$build"/package/dotveil-dev_*.deb)
if [ ${#debs[@]} -ne 2 ] || [ ! -f "${deb[0]}" ] || [ ! -f "${dev[0]}" ]; then
  echo "package: expected dotveil and dotveil-dev in $build/package, found: ${debs[*]}" >&2
  exit 1
fi
deb="${deb[0]}"
dev="${dev[0]}"
echo "package: $deb"
echo "package: $dev"
# python3-dotveil, beside it (scripts/package-python.sh).
python_deb="$("$root/scripts/package-python.sh" "$build")"
echo "package: $python_deb"
[ "$check" -eq 1 ] || exit 0

# --check: the package as a user would get it, unpacked where it cannot touch the system.
fail() {
  echo "package check: $*" >&2
  exit 1
}
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg-deb -f "$deb" Architecture)"
[ "$(basename "$deb")" = "dotveil_${version}_${arch}.deb" ] || fail "unexpected name $(basename "$deb")"
[ "$(basename "$dev")" = "dotveil-dev_${version}_${arch}.deb" ] || fail "unexpected name $(basename "$dev")"
dpkg-deb -f "$dev" Depends | grep -qF "dotveil (= $version)" || fail "dotveil-dev does not depend on its dotveil"
dpkg-deb -f "$deb" Depends | grep -q "fonts-ipafont-gothic" || fail "Depends lacks the Japanese font"
dpkg-deb -f "$deb" Depends | grep -q "libqt6widgets6" || fail "Depends lacks the libraries of the programs"

dpkg -x "$deb" "$dest/root"
dpkg -x "$dev" "$dest/root"
usr="$dest/root/usr"
app_id="io.github.dotveil.Dotveil"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
deb_files="$(dpkg-deb -c "$deb")"
dev_files="$(dpkg-deb -c "$dev")"
grep -q "usr/lib/$multiarch/libdotveil\.so\.[0-9]" <<<"$deb_files" || fail "the library is not in dotveil"
for f in include/dotveil/dotveil.h "lib/$multiarch/libdotveil.so" "lib/$multiarch/cmake/Dotveil/DotveilConfig.cmake" \
  "lib/$multiarch/pkgconfig/dotveil.pc"; do
  grep -q " \./usr/$f" <<<"$dev_files" || fail "not in dotveil-dev: /usr/$f"
done
for f in bin/dotveil bin/dotveil-cli \
  "share/applications/$app_id.desktop" "share/metainfo/$app_id.metainfo.xml" \
  "share/icons/hicolor/256x256/apps/$app_id.png" share/man/man1/dotveil.1.gz share/man/man1/dotveil-cli.1.gz \
  share/doc/dotveil/copyright share/doc/dotveil/changelog.gz; do
  [ -e "$usr/$f" ] || fail "not in the package: /usr/$f"
done
for program in "$usr/bin/dotveil" "$usr/bin/dotveil-cli"; do
  if ldd "$program" | grep -q "not found"; then fail "$program lacks libraries: $(ldd "$program")"; fi
done

printed="$("$usr/bin/dotveil-cli" --version)"
grep -qF "$version" <<<"$printed" || fail "dotveil-cli --version printed '$printed', not $version"
# On the samples the package itself installs.
"$usr/bin/dotveil-cli" embed "$usr/share/dotveil/samples/cover.bmp" "$usr/share/dotveil/samples/watermark.bmp" \
  "$dest/result.png"
head -c 8 "$dest/result.png" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || fail "the embed wrote no PNG file"

# The unpacked window starts (Qt's plugins found from there) and stays open until stopped.
set +e
(cd "$dest" && QT_QPA_PLATFORM=offscreen timeout 5 "$usr/bin/dotveil" >"$dest/window.log" 2>&1)
window_status=$?
set -e
[ "$window_status" -eq 124 ] || fail "the window ended by itself with status $window_status: $(cat "$dest/window.log")"

desktop-file-validate "$usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net "$usr/share/metainfo/$app_id.metainfo.xml"

# A program of its own built against the unpacked library, through its pkg-config file.
PKG_CONFIG_PATH="$usr/lib/$multiarch/pkgconfig" pkg-config --exists dotveil || fail "pkg-config does not find dotveil"
# shellcheck disable=SC2046
g++ -std=c++17 "$root/examples/roundtrip.cpp" $(PKG_CONFIG_PATH="$usr/lib/$multiarch/pkgconfig" pkg-config --cflags --libs dotveil) \
  -o "$dest/roundtrip"
LD_LIBRARY_PATH="$usr/lib/$multiarch" "$dest/roundtrip" "$root/samples/cover.bmp" "$root/samples/watermark.bmp" \
  "$dest/roundtrip.png" | grep -q ": found" || fail "the example built against the package did not find its mark"

# Errors fail the check; warnings are printed for the record.
lintian --fail-on error --display-level ">=warning" "$deb" "$dev"
echo "package check: $(basename "$deb") and $(basename "$dev") install, run and pass lintian without errors"
"$root/scripts/package-python.sh" --check "$python_deb" "$usr/bin/dotveil-cli" "$usr/lib/$multiarch"
