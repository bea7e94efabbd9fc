#!/usr/bin/env bash
# The Debian package python3-dotveil: the Python package dotveil (python/) for
# Debian's python3, its module built by scripts/package.sh in the same release
# build as the programs (DOTVEIL_BUILD_PYTHON), put together with dpkg-deb. The
# module links libdotveil, which the dotveil package holds.
#
#   scripts/package-python.sh BUILD
#       build BUILD/python-package/python3-dotveil_<version>_<arch>.deb and print its path
#       (after cpack, which made BUILD/package/dotveil_*.deb)
#   scripts/package-python.sh --check DEB CLI LIBDIR
#       unpack DEB into a throw-away root, import it from there with /usr/bin/python3 and
#       the libdotveil in LIBDIR (the unpacked dotveil's), embed the samples and compare
#       with the bytes of the command line CLI, and lint it
#
# Install the result with: sudo apt install ./build-package/python-package/python3-dotveil_*.deb
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

fail() {
  echo "python package: $*" >&2
  exit 1
}

if [ "${1:-}" = "--check" ]; then
  [ $# -eq 4 ] || fail "usage: $0 --check DEB CLI LIBDIR"
  deb="$2"
  cli="$3"
  libdir="$4"
  dest="$(mktemp -d)"
  trap 'rm -rf "$dest"' EXIT
  version="$(dpkg-deb -f "$deb" Version)"
  arch="$(dpkg-deb -f "$deb" Architecture)"
  [ "$(basename "$deb")" = "python3-dotveil_${version}_${arch}.deb" ] || fail "unexpected name $(basename "$deb")"
  depends="$(dpkg-deb -f "$deb" Depends)"
  for needed in python3-numpy "python3 (<<" "dotveil (>= $version)"; do
    grep -qF "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
  done
  dpkg -x "$deb" "$dest/root"
  site="$dest/root/usr/lib/python3/dist-packages"
  for f in __init__.py _errors.py py.typed _dotveil.pyi; do
    [ -e "$site/dotveil/$f" ] || fail "not in the package: /usr/lib/python3/dist-packages/dotveil/$f"
  done
  module=("$site"/dotveil/_dotveil.cpython-*.so)
  if readelf -d "${module[0]}" | grep -qE "RPATH|RUNPATH"; then fail "the module names a library folder of its own"; fi
  if LD_LIBRARY_PATH="$libdir" ldd "${module[0]}" | grep -q "not found"; then
    fail "the module lacks libraries: $(LD_LIBRARY_PATH="$libdir" ldd "${module[0]}")"
  fi
  "$cli" embed "$root/samples/cover.bmp" "$root/samples/watermark.bmp" "$dest/cli.png"
  (cd "$dest" && LD_LIBRARY_PATH="$libdir" PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 - "$root/samples" "$site" <<'PY') ||
import sys
import dotveil
samples, site = sys.argv[1], sys.argv[2]
assert dotveil.__file__.startswith(site), dotveil.__file__
cover = dotveil.load(samples + "/cover.bmp")
watermark = dotveil.load(samples + "/watermark.bmp")
dotveil.save("python.png", dotveil.embed(cover, watermark))
found = dotveil.extract(dotveil.load("python.png"), mark=watermark)
assert found.decision == "found", found
PY
    fail "the unpacked package does not embed and extract"
  cmp -s "$dest/cli.png" "$dest/python.png" || fail "the package's embed differs from dotveil-cli's"
  lintian --fail-on error --display-level ">=warning" "$deb"
  echo "python package check: $(basename "$deb") imports, embeds as dotveil-cli does, and passes lintian without errors"
  exit 0
fi

[ $# -eq 1 ] || fail "usage: $0 BUILD | --check DEB CLI LIBDIR"
build="$(cd "$1" && pwd)"
built=("$build"/python/_dotveil.cpython-*.so)
[ -f "${built[0]}" ] || fail "no module in $build/python (configure with -DDOTVEIL_BUILD_PYTHON=ON and build it)"
[ ${#built[@]} -eq 1 ] || fail "more than one module in $build/python: ${built[*]}"
module="$(basename "${built[0]}")"
# cpython-311-x86_64-linux-gnu: the one Python the module was built for.
abi="${module#_dotveil.cpython-}"
abi="${abi%%-*}"
python_major="${abi:0:1}"
python_minor="${abi:1}"
python_next="$python_major.$((python_minor + 1))"
version="$(sed -n 's/^project(Dotveil VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || fail "no project version in $root/CMakeLists.txt"
arch="$(dpkg --print-architecture)"
maintainer="$(sed -n 's/^DOTVEIL_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")"
[ -n "$maintainer" ] || fail "no maintainer in $build/CMakeCache.txt"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stage="$work/root"
site="$stage/usr/lib/python3/dist-packages/dotveil"
docs="$stage/usr/share/doc/python3-dotveil"
install -d -m 755 "$site" "$docs" "$stage/DEBIAN"
install -m 644 "$root"/python/dotveil/*.py "$root"/python/dotveil/*.pyi "$root/python/dotveil/py.typed" "$site/"
install -m 644 "${built[0]}" "$site/$module"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$site/$module"
install -m 644 "$build/doc/copyright" "$docs/copyright"
install -m 644 "$build/doc/changelog.gz" "$docs/changelog.gz"

# The libraries the module links, as Debian names them: libdotveil by the
# shlibs file of the dotveil package just built, the others by the system's.
mains=("$build"/package/dotveil_*.deb)
[ -f "${mains[0]}" ] || fail "no dotveil package in $build/package (run cpack first)"
mkdir -p "$work/shlibs/debian" "$work/dotveil-control"
printf 'Source: dotveil\n\nPackage: python3-dotveil\nArchitecture: any\n' >"$work/shlibs/debian/control"
dpkg-deb -e "${mains[0]}" "$work/dotveil-control"
[ -f "$work/dotveil-control/shlibs" ] || fail "${mains[0]} has no shlibs file for libdotveil"
cp "$work/dotveil-control/shlibs" "$work/shlibs/debian/shlibs.local"
shlibs="$(cd "$work/shlibs" && dpkg-shlibdeps -O -l"$build/lib" "$site/$module" 2>"$work/shlibdeps.log" |
  sed -n 's/^shlibs:Depends=//p')" || fail "dpkg-shlibdeps failed: $(cat "$work/shlibdeps.log")"
[ -n "$shlibs" ] || fail "dpkg-shlibdeps found no libraries for $module: $(cat "$work/shlibdeps.log")"

cat >"$stage/DEBIAN/control" <<CONTROL
Package: python3-dotveil
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: python3 (>= $python_major.$python_minor~), python3 (<< $python_next), python3-numpy, $shlibs
Section: python
Priority: optional
Homepage: $(sed -n 's/.*<url type="homepage">\([^<]*\)<.*/\1/p' "$root/res/desktop/io.github.dotveil.Dotveil.metainfo.xml")
Description: hide a picture or a text in an image by halftoning (Python 3)
 The dotveil module hides a picture or a text in a cover image by
 ordered-dither halftoning, and reads it back, on numpy arrays: load and
 save pictures, embed a watermark or a text, extract it from a copy that
 was cropped, rescaled, rotated, compressed or printed and scanned, with a
 false-alarm bound, the Detect overlay and the capacity of a cover.
 .
 It is built from the same core as the dotveil-cli command line and gives
 the same figures and the same bytes.
CONTROL
# Byte-compiled on installation, as Debian's own Python packages are, and the
# compiled files removed again before the package is.
cat >"$stage/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = configure ] && command -v py3compile >/dev/null 2>&1; then
	py3compile -p python3-dotveil
fi
SCRIPT
cat >"$stage/DEBIAN/prerm" <<'SCRIPT'
#!/bin/sh
set -e
rm -rf /usr/lib/python3/dist-packages/dotveil/__pycache__
SCRIPT
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
chmod 755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm"

out="$build/python-package"
rm -rf "$out"
mkdir -p "$out"
deb="$out/python3-dotveil_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
