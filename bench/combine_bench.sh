#!/bin/sh
# extract --combine over natural photographs (the samples python3-skimage and
# matplotlib ship, unpacked from their packages into the bench folder, not
# installed) and generated scenes: bench/combine_bench.py does the work.
# Usage: bench/combine_bench.sh BUILD_DIR [--covers N]; files go under
# $DOTVEIL_BENCH_DIR (default: the system's temporary folder).
set -eu
build=${1:?usage: combine_bench.sh BUILD_DIR [--covers N]}
shift
here=$(dirname "$0")
dir=${DOTVEIL_BENCH_DIR:-${TMPDIR:-/tmp}}/dotveil-combine-bench
photos=$dir/photos
if [ ! -f "$photos/.unpacked" ]; then
  mkdir -p "$dir/deb" "$dir/unpacked" "$photos"
  (cd "$dir/deb" && apt-get download python3-skimage)
  for deb in "$dir"/deb/*.deb; do dpkg -x "$deb" "$dir/unpacked"; done
  # matplotlib's sample photographs, when it is installed.
  find "$dir/unpacked" /usr/share/matplotlib/mpl-data/sample_data \( -path '*skimage/data/*' -o -path '*sample_data/*' \) \
    \( -name '*.png' -o -name '*.jpg' \) -size +40k -exec cp {} "$photos/" \;
  touch "$photos/.unpacked"
fi
exec /usr/bin/python3 "$here/combine_bench.py" "$build/cli/dotveil-cli" "$photos" "$dir/work" "$@"
