#!/usr/bin/env bash
# Remakes docs/phone-photo.png, the README's phone photo read back: a text
# hidden in the sample cover, a phone's photo of its print by the camera
# model (tools/cameracopy, shot 1 of its "phone" range: tilted 4.9 degrees,
# defocused, on a table), read by extract --text --json, and the print's
# corners that extract reports drawn over the photo, made small.
#
#   scripts/readme-photo.sh [OUTPUT]     (DOTVEIL_BUILD_DIR: the build, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${DOTVEIL_BUILD_DIR:-$root/build}"
output="${1:-$root/docs/phone-photo.png}"

DOTVEIL_SETUP_FOR="$0" "$root/scripts/setup-deps.sh" --test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j 4 --target dotveil-cli dotveil_camera_copy

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/cli/dotveil-cli" embed --text 'copy 17 for the archive' "$root/samples/cover.bmp" "$work/text.png"
"$build/tools/cameracopy/dotveil_camera_copy" "$work/text.png" "$work/photo.jpg" 1 phone >"$work/truth.json"
"$build/cli/dotveil-cli" extract --text --json "$work/photo.jpg" >"$work/read.json"

/usr/bin/python3 - "$work/photo.jpg" "$work/read.json" "$output" <<'PY'
import json
import sys

from PIL import Image, ImageDraw

photo, read, output = sys.argv[1:]
found = json.load(open(read))
assert found["text"] == "copy 17 for the archive", found["text"]
corners = found["print_corners"]
image = Image.open(photo).convert("RGB")
# 560 pixels wide: the corners scaled with it (pixel centres at whole numbers).
scale = 560 / image.width
small = image.resize((560, round(image.height * scale)), Image.LANCZOS)
draw = ImageDraw.Draw(small)
points = [((x + 0.5) * scale - 0.5, (y + 0.5) * scale - 0.5) for x, y in corners]
draw.line(points + points[:1], fill=(255, 64, 0), width=3)
for (x, y), name in zip(points, ("top-left", "top-right", "bottom-right", "bottom-left")):
    draw.ellipse((x - 5, y - 5, x + 5, y + 5), outline=(255, 64, 0), width=2)
label = f"{found['text']!r}: print {100 * found['print_coverage']:.0f} % of the frame, {found['registration_model']} map"
draw.rectangle((4, 4, 12 + draw.textlength(label), 22), fill=(0, 0, 0))
draw.text((8, 8), label, fill=(255, 255, 255))
# A palette of 96 colours keeps the file small.
small.quantize(colors=96, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE).save(output, optimize=True)
PY
echo "$output"
