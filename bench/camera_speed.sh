#!/bin/sh
# The registered extract of a phone photo (the camera model's, 4032 x 3024)
# beside the plain extract of a 4032 x 3024 marked picture, on 4 cores, in
# one run, as a ratio; and the same photo through another build's command
# line when OTHER_CLI is set (today's registered time, for the 4 x bound).
#   bench/camera_speed.sh BUILD_DIR [ROUNDS]
# The cover is a photograph from Debian's python3-skimage (see
# attack_table.sh, which unpacks it), enlarged bicubically.
set -eu
build=${1:?usage: camera_speed.sh BUILD_DIR [ROUNDS]}
rounds=${2:-5}
dir=${DOTVEIL_BENCH_DIR:-${TMPDIR:-/tmp}}/dotveil-attack-table
photos=$dir/photos/usr/lib/python3/dist-packages/skimage/data
[ -f "$photos/coffee.png" ] || { echo "camera_speed: run attack_table.sh once first (it unpacks the photographs)" >&2; exit 1; }
cli=$build/cli/dotveil-cli
work=$dir/speed
mkdir -p "$work"
"$build/bench/dotveil_attack_table" --make-speed-files "$photos/coffee.png" "$work" "$cli"
"$cli" embed "$work/cover4032.png" "$work/mark.png" "$work/marked4032.png"
time_of() {
  start=$(date +%s.%N)
  i=0
  while [ $i -lt "$rounds" ]; do taskset -c 0-3 "$@" > /dev/null 2>&1 || true; i=$((i + 1)); done
  end=$(date +%s.%N)
  echo "($end - $start) / $rounds" | bc -l
}
plain=$(time_of "$cli" extract "$work/marked4032.png" --mark "$work/mark.png")
registered=$(time_of "$cli" extract "$work/photo.jpg" --mark "$work/mark.png")
printf 'plain extract 4032x3024: %.3f s\nregistered extract of the photo: %.3f s\nratio: %.2f\n' "$plain" "$registered" "$(echo "$registered / $plain" | bc -l)"
if [ -n "${OTHER_CLI:-}" ]; then
  other=$(time_of "$OTHER_CLI" extract "$work/photo.jpg" --mark "$work/mark.png")
  printf 'the other build, registered: %.3f s (this build %.2f x)\n' "$other" "$(echo "$registered / $other" | bc -l)"
fi
