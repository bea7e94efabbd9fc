#!/usr/bin/python3
"""extract --combine measured: shots of one marked print, each too damaged to
be found alone (heavy sensor noise, then JPEG, both below in code), read
alone and together; and copies without the mark (unmarked, or marked with
another watermark) combined, which must never be found.

Usage: bench/combine_bench.py DOTVEIL_CLI PHOTO_DIR WORK_DIR [--covers N] [--marks N]
--marks N also reads every set of shots against N more random watermarks
(none of which any shot carries).
PHOTO_DIR holds natural photographs (PNG or JPEG); generated scenes are made
here too. Needs Debian's python3 with numpy and PIL."""

import glob
import io
import json
import os
import subprocess
import sys

import numpy as np
from PIL import Image

# The attack: Gaussian sensor noise of this sigma (grey levels, per channel,
# clipped), then JPEG at this quality with 4:2:0 chroma. Chosen so one shot
# alone lands at a folded bit-error rate of about 0.10 to 0.25.
NOISE_SIGMAS = (340.0, 400.0)
JPEG_QUALITY = 30
SHOTS = 3
COVER_SIDE = 640          # the long side every cover is brought to
MARK_SIZE = (96, 72)      # about 1.5 tiles a mark pixel on such a cover


def shot(rgb, sigma, seed):
    rng = np.random.default_rng(seed)
    noisy = np.clip(rgb.astype(np.float64) + rng.normal(0.0, sigma, rgb.shape), 0, 255).astype(np.uint8)
    out = io.BytesIO()
    Image.fromarray(noisy).save(out, "JPEG", quality=JPEG_QUALITY, subsampling=2)
    return np.asarray(Image.open(io.BytesIO(out.getvalue())).convert("RGB"))


def random_mark(seed):
    rng = np.random.default_rng(seed)
    # 2 x 2 cells, so it is a picture with some structure, not pixel noise.
    cells = rng.integers(0, 2, (MARK_SIZE[1] // 2, MARK_SIZE[0] // 2)).astype(np.uint8) * 255
    m = np.kron(cells, np.ones((2, 2), np.uint8))
    return np.stack([m, m, m], axis=-1)


def scene(kind, seed):
    rng = np.random.default_rng(seed)
    h, w = COVER_SIDE * 3 // 4, COVER_SIDE
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    if kind == 0:
        base = [128 + 90 * np.sin(x / (23 + 7 * c) + y / (31 + 5 * c) + c) for c in range(3)]
    else:
        base = [np.full((h, w), 60.0 + 60 * c) for c in range(3)]
        for _ in range(12):
            cx, cy, r = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(20, 120)
            disc = (x - cx) ** 2 + (y - cy) ** 2 < r * r
            for c in range(3):
                base[c][disc] = rng.uniform(0, 255)
    rgb = np.stack(base, axis=-1) + rng.normal(0, 3, (h, w, 3))
    return np.clip(rgb, 0, 255).astype(np.uint8)


def photo(path):
    im = Image.open(path).convert("RGB")
    s = COVER_SIDE / max(im.size)
    return np.asarray(im.resize((max(64, round(im.size[0] * s)), max(64, round(im.size[1] * s))), Image.LANCZOS))


def run(cli, args):
    r = subprocess.run([cli, "extract", "--json"] + args, capture_output=True, text=True)
    if r.returncode not in (0, 3):
        raise SystemExit("extract failed: " + r.stderr)
    return json.loads(r.stdout)


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    cli, photos, work = sys.argv[1:4]
    covers_wanted = int(sys.argv[sys.argv.index("--covers") + 1]) if "--covers" in sys.argv else 1000
    more_marks = int(sys.argv[sys.argv.index("--marks") + 1]) if "--marks" in sys.argv else 0
    os.makedirs(work, exist_ok=True)
    covers = []
    for path in sorted(glob.glob(os.path.join(photos, "*.png")) + glob.glob(os.path.join(photos, "*.jpg"))):
        im = photo(path)
        if min(im.shape[:2]) >= 128 and im.std() > 10:
            covers.append(("photo " + os.path.basename(path), im))
    covers = covers[:covers_wanted]
    covers += [("scene waves", scene(0, 1)), ("scene discs", scene(1, 2)), ("scene discs 2", scene(1, 3))]

    mark_path, other_path = os.path.join(work, "mark.png"), os.path.join(work, "other.png")
    Image.fromarray(random_mark(5)).save(mark_path)
    Image.fromarray(random_mark(6)).save(other_path)
    strangers = []
    for m in range(more_marks):
        strangers.append(os.path.join(work, "stranger%d.png" % m))
        Image.fromarray(random_mark(100 + m)).save(strangers[-1])

    rows = []
    false_found = combos = 0
    for n, (name, cover) in enumerate(covers):
        cover_path = os.path.join(work, "cover%d.png" % n)
        Image.fromarray(cover).save(cover_path)
        files = {}
        for label, wm in (("marked", mark_path), ("other", other_path)):
            out = os.path.join(work, "%s%d.png" % (label, n))
            subprocess.run([cli, "embed", cover_path, wm, out], check=True)
            files[label] = np.asarray(Image.open(out).convert("RGB"))
        files["unmarked"] = cover
        for sigma in NOISE_SIGMAS:
            paths = {}
            for label, rgb in files.items():
                paths[label] = []
                for k in range(SHOTS):
                    p = os.path.join(work, "%s%d_%d_%d.png" % (label, n, int(sigma), k))
                    Image.fromarray(shot(rgb, sigma, 1000 * n + 10 * k + int(sigma))).save(p)
                    paths[label].append(p)
            singles = [run(cli, [p, "--mark", mark_path]) for p in paths["marked"]]
            together = run(cli, paths["marked"] + ["--combine", "--mark", mark_path])
            rows.append((name, sigma, [s["bit_error_rate"] for s in singles], [s["decision"] for s in singles],
                         together["bit_error_rate"], together["decision"], together["log10_alignments"]))
            # Unrelated: the other mark's shots, the unmarked shots, and a mix.
            for combo in (paths["other"], paths["unmarked"], paths["other"][:2] + paths["unmarked"][:1]):
                r = run(cli, combo + ["--combine", "--mark", mark_path])
                combos += 1
                false_found += r["decision"] == "found"
            for stranger in strangers:
                for combo in (paths["marked"], paths["other"], paths["unmarked"]):
                    r = run(cli, combo + ["--combine", "--mark", stranger])
                    combos += 1
                    false_found += r["decision"] == "found"
            print("%-28s sigma %3d: alone %s (%s) -> combined %.3f %s" % (
                name, sigma, " ".join("%.3f" % b for b in rows[-1][2]),
                ",".join(d for d in rows[-1][3]), rows[-1][4], rows[-1][5]), flush=True)
    hard = [r for r in rows if all(0.10 <= b <= 0.25 for b in r[2]) and all(d != "found" for d in r[3])]
    print("\nsets whose every shot has a bit-error rate of 0.10-0.25 and is not found alone: %d; found combined: %d" %
          (len(hard), sum(r[5] == "found" for r in hard)))
    print("all sets: found alone %d of %d shots; found combined %d of %d sets" % (
        sum(d == "found" for r in rows for d in r[3]), SHOTS * len(rows), sum(r[5] == "found" for r in rows), len(rows)))
    print("unrelated combinations (other mark, unmarked, mixed) called found: %d of %d" % (false_found, combos))


if __name__ == "__main__":
    main()
