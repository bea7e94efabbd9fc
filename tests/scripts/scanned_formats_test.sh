#!/usr/bin/env bash
# A marked cover printed and scanned (the scan model of tools/scancopy), then
# handed over as a scanner or a phone would: TIFF, JPEG at quality 75, and a
# JPEG turned a quarter. extract must find the mark in each, through the
# file's own reader and the registration.
set -uo pipefail
root="$1"
cli="$2"
scan="$3"
python=/usr/bin/python3  # Debian's, which has PIL
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

"$cli" embed "$root/samples/cover.bmp" "$root/samples/watermark.bmp" "$work/marked.png" || exit 1
"$scan" "$work/marked.png" "$work/scanned.png" 2 0.7 || exit 1
"$python" - "$work" <<'PY' || exit 1
import sys
from PIL import Image
work = sys.argv[1]
scan = Image.open(f"{work}/scanned.png").convert("RGB")
scan.save(f"{work}/scanned.tif", compression="tiff_lzw")
scan.save(f"{work}/scanned.jpg", quality=75)
scan.transpose(Image.Transpose.ROTATE_90).save(f"{work}/turned.jpg", quality=75)
PY

for copy in scanned.tif scanned.jpg turned.jpg; do
  out="$("$cli" extract "$work/$copy" "$work/plane.png" --mark "$root/samples/watermark.bmp" --json 2>&1)"
  status=$?
  if [ "$status" -ne 0 ] || ! grep -q '"decision": "found"' <<<"$out" || grep -q '"registration": null' <<<"$out"; then
    echo "FAIL: $copy: exit $status: $out" >&2
    failures=$((failures + 1))
  else
    echo "$copy: $(grep -o '"bit_error_rate": [^,]*' <<<"$out")"
  fi
done
# An unmarked scan is not found, whatever its format.
"$scan" "$root/samples/cover.bmp" "$work/plain.png" 2 0.7 || exit 1
"$python" -c "from PIL import Image; Image.open('$work/plain.png').convert('RGB').save('$work/plain.jpg', quality=75)" || exit 1
"$cli" extract "$work/plain.jpg" "$work/plane.png" --mark "$root/samples/watermark.bmp" >/dev/null
status=$?
if [ "$status" -ne 3 ]; then
  echo "FAIL: an unmarked scan gave exit $status, not 3" >&2
  failures=$((failures + 1))
fi
exit "$failures"
