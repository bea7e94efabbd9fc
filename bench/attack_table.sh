#!/bin/sh
# The attack table (AttackTable.cpp) over Debian's natural photographs: the
# sample pictures python3-skimage ships, unpacked from its package into the
# bench folder (not installed). Usage: bench/attack_table.sh BUILD_DIR
# [--jobs N] [--classes 0,1,...] [--covers N]; files go under
# $DOTVEIL_BENCH_DIR (default: the system's temporary folder).
set -eu
build=${1:?usage: attack_table.sh BUILD_DIR [options]}
shift
dir=${DOTVEIL_BENCH_DIR:-${TMPDIR:-/tmp}}/dotveil-attack-table
photos=$dir/photos/usr/lib/python3/dist-packages/skimage/data
if [ ! -f "$photos/astronaut.png" ]; then
  mkdir -p "$dir/deb"
  (cd "$dir/deb" && apt-get download python3-skimage)
  dpkg -x "$dir"/deb/python3-skimage_*.deb "$dir/photos"
fi
exec "$build/bench/dotveil_attack_table" "$build/cli/dotveil-cli" "$photos" "$dir/work" "$@"
