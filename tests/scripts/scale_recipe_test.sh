#!/usr/bin/env bash
# Runs the GNU parallel recipes of docs/scale.md exactly as written there,
# with HOSTS=: (the remote path, run on this machine), over a few dozen small
# covers, and checks every output: it must be there, be byte for byte what a
# plain `dotveil-cli embed` of its cover gives, and carry the mark (which the
# doc's own check also says, by its exit status).
#
#   scale_recipe_test.sh SOURCE_DIR DOTVEIL_CLI
set -euo pipefail
source_dir="$1"
cli="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
command -v parallel >/dev/null || { echo "scale_recipe_test: GNU parallel is missing (scripts/setup-deps.sh --test)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/dotveil-scale-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home" "$work/run/covers/more"
ln -s "$cli" "$work/bin/dotveil-cli"

# The code block after a marker line in the doc.
block() {
  awk -v marker="<!-- $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$source_dir/docs/scale.md"
}
recipe="$(block scale-recipe)"
check="$(block scale-check)"
[ -n "$recipe" ] && [ -n "$check" ] || { echo "scale_recipe_test: the recipes are not found in docs/scale.md" >&2; exit 1; }

# Smooth covers with a little noise, of odd sizes (a name with a space and
# one in a subfolder among them), and a 16 x 16 watermark of noise, which
# each holds at least once (so that extract can give its verdict).
/usr/bin/python3 - "$work/run" <<'EOF'
import random, struct, sys
root = sys.argv[1]
def bmp(path, w, h, pixel):
    stride = (3 * w + 3) // 4 * 4
    rows = b"".join(bytes(b for x in range(w) for b in pixel(x, y)) + bytes(stride - 3 * w)
                    for y in reversed(range(h)))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(rows), 0, 0, 0, 0)
    open(path, "wb").write(head + info + rows)
rnd = random.Random(18)
names = []
for i in range(30):
    w, h = rnd.randrange(64, 170), rnd.randrange(64, 150)
    name = f"covers/{'more/' if i % 7 == 3 else ''}cover {i:02d}.bmp" if i % 10 == 5 else \
           f"covers/{'more/' if i % 7 == 3 else ''}c{i:02d}.bmp"
    bmp(f"{root}/{name}", w, h, lambda x, y, w=w, h=h: (
        (x * 255 // w + rnd.randrange(8)) % 256, (y * 255 // h + rnd.randrange(8)) % 256, (x + y) % 256))
    names.append(name)
bits = [[rnd.random() < 0.5 for x in range(16)] for y in range(16)]
bmp(f"{root}/mark.bmp", 16, 16, lambda x, y: (255,) * 3 if bits[y][x] else (0,) * 3)
open(f"{root}/covers.txt", "w").write("\n".join(names) + "\n")
EOF

cd "$work/run"
run() {
  HOME="$work/home" PATH="$work/bin:$PATH" PARALLEL="--will-cite" HOSTS=":" bash -euo pipefail -c "$1"
}
# parallel warns that --transfer means nothing without a remote login: that is what : is.
run "$recipe" 2> "$work/recipe.err" || { cat "$work/recipe.err" >&2; echo "scale_recipe_test: the recipe failed" >&2; exit 1; }

failures=0
count=0
while IFS= read -r cover; do
  count=$((count + 1))
  out="${cover%.*}.marked.png"
  if [ ! -f "$out" ]; then
    echo "scale_recipe_test: no output for $cover" >&2
    failures=$((failures + 1))
    continue
  fi
  "$cli" embed "$cover" mark.bmp "$work/plain.png"
  cmp -s "$out" "$work/plain.png" || { echo "scale_recipe_test: $out differs from a plain embed" >&2; failures=$((failures + 1)); }
  "$cli" extract "$out" "$work/plane.bmp" --mark mark.bmp > /dev/null ||
    { echo "scale_recipe_test: no mark found in $out" >&2; failures=$((failures + 1)); }
done < covers.txt
[ "$count" -eq 30 ] || { echo "scale_recipe_test: $count covers listed, 30 made" >&2; exit 1; }
[ "$(awk 'NR > 1 && $7 == 0' marked.log | wc -l)" -eq 30 ] || { echo "scale_recipe_test: marked.log lacks a job" >&2; failures=$((failures + 1)); }

run "$check" 2> "$work/check.err" || { cat "$work/check.err" >&2; echo "scale_recipe_test: the doc's check failed" >&2; failures=$((failures + 1)); }

# And the check says so when a file carries another mark (the first cover as its watermark).
second="$(sed -n 2p covers.txt)"
"$cli" embed "$second" "$(head -n 1 covers.txt)" "${second%.*}.marked.png"
if run "$check" 2> /dev/null; then
  echo "scale_recipe_test: the doc's check passed a file with another mark" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "scale_recipe_test: $count covers marked and checked through GNU parallel"
