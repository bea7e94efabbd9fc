#!/usr/bin/python3
"""extract --combine measured: shots of one marked print, each too damaged to
be found alone (heavy sensor noise, then JPEG, both below in code), read
alone and together; and copies without the mark (unmarked, or marked with
another watermark) combined, which must never be found.
The text row: shots of a print marked with a text (each reading no text
alone), read together with --combine --text and compared byte for byte; and
sets of shots of no text, of a picture mark, of another text, and of two
texts mixed, none of which may give a text that a copy it combined does not
carry.

Usage: bench/combine_bench.py DOTVEIL_CLI PHOTO_DIR WORK_DIR [--covers N] [--marks N] [--texts-only]
--marks N also reads every set of shots against N more random watermarks
(none of which any shot carries); --texts-only runs the text row alone.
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


# The text row: texts of 120 bytes at level M (version 7, a 49-module mark),
# tiled about 3 x 2.4 times on such a cover; its shots' noise is heavier, as
# a symbol with error correction survives more.
TEXT_SIGMAS = (420.0, 500.0)
TEXTS = (
    "The quick brown fox jumps over the lazy dog; several photos of one print read a text none of them reads alone.",
    "A second print entirely, with words of its own and the same length, so its symbol has the same version too!",
)
# Shots of the print enlarged 1.3 x (bicubic) before the noise, so each is
# registered first; the noise is applied at the enlarged size with this share
# of the flat shots' sigma (the enlargement averages some of it away).
ENLARGED = 1.3
ENLARGED_NOISE = 0.8


def text_shot(rgb, sigma, seed, enlarged):
    if enlarged:
        h, w = rgb.shape[:2]
        rgb = np.asarray(Image.fromarray(rgb).resize((round(w * ENLARGED), round(h * ENLARGED)), Image.BICUBIC))
        sigma *= ENLARGED_NOISE
    return shot(rgb, sigma, seed)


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


def text_row(cli, covers, work):
    """--combine --text over every cover: the sets that fail alone, read
    exactly combined; and the texts given where they must not be."""
    mark_path = os.path.join(work, "mark.png")
    sets = hard = exact = 0
    wrong = combos = mixed_read = 0
    for n, (name, cover) in enumerate(covers):
        cover_path = os.path.join(work, "tcover%d.png" % n)
        Image.fromarray(cover).save(cover_path)
        prints = {"unmarked": (cover, None)}
        for label, args, carries in (("ours", ["--text", TEXTS[0], "--ecc", "M"], TEXTS[0]),
                                     ("theirs", ["--text", TEXTS[1], "--ecc", "M"], TEXTS[1]),
                                     ("picture", [mark_path], None)):
            out = os.path.join(work, "t%s%d.png" % (label, n))
            if label == "picture":
                subprocess.run([cli, "embed", cover_path, mark_path, out], check=True)
            elif subprocess.run([cli, "embed"] + args + [cover_path, out], capture_output=True).returncode != 0:
                break  # the text does not fit twice each way (a panorama's short side)
            prints[label] = (np.asarray(Image.open(out).convert("RGB")), carries)
        if len(prints) < 4:
            print("%-28s skipped: the text does not fit this cover" % name, flush=True)
            continue
        for enlarged in (False, True):
            for sigma in TEXT_SIGMAS:
                shots = {}
                for label, (rgb, carries) in prints.items():
                    shots[label] = []
                    for k in range(SHOTS):
                        p = os.path.join(work, "t%s%d_%d_%d_%d.png" % (label, n, int(sigma), int(enlarged), k))
                        Image.fromarray(text_shot(rgb, sigma, 7000 * n + 10 * k + int(sigma) + 3 * enlarged,
                                                  enlarged)).save(p)
                        shots[label].append((p, carries))
                alone = [run(cli, [p, "--text"])["text"] for p, _ in shots["ours"]]
                together = run(cli, [p for p, _ in shots["ours"]] + ["--combine", "--text"])
                sets += 1
                fails_alone = all(t is None for t in alone)
                hard += fails_alone
                exact += fails_alone and together["text"] == TEXTS[0]
                if together["text"] not in (None, TEXTS[0]):
                    wrong += 1
                mixes = [shots["unmarked"], shots["picture"], shots["theirs"],
                         shots["ours"][:2] + shots["theirs"][:1], shots["ours"][:1] + shots["theirs"][:2],
                         shots["ours"][:2] + shots["unmarked"][:1], shots["theirs"][:1] + shots["picture"][:2]]
                for mix in mixes:
                    r = run(cli, [p for p, _ in mix] + ["--combine", "--text"])
                    combos += 1
                    if r["text"] is None:
                        continue
                    joined = [carries for (_, carries), c in zip(mix, r["copies"]) if c["combined"]]
                    if not joined or any(carries != r["text"] for carries in joined):
                        wrong += 1
                    elif len(set(c for _, c in mix)) > 1:
                        mixed_read += 1
                print("%-28s %s sigma %3d: alone %s -> combined %s" % (
                    name, "enlarged" if enlarged else "flat    ", sigma, sum(t is not None for t in alone),
                    "exact" if together["text"] == TEXTS[0] else ("none" if together["text"] is None else "WRONG")),
                    flush=True)
        print("  so far: %d of %d sets fail alone, %d read exactly; %d wrong texts in %d combinations" % (
            hard, sets, exact, wrong, combos), flush=True)
    print("\ntext sets whose every shot reads no text alone: %d of %d; read exactly combined: %d" % (hard, sets, exact))
    print("text combinations of no text, a picture mark, another text, and mixes: %d; a text given that a "
          "combined copy does not carry: %d (mixes read from the copies that carry it: %d)" % (combos, wrong, mixed_read))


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
    if "--texts-only" in sys.argv:
        text_row(cli, covers, work)
        return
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
    text_row(cli, covers, work)


if __name__ == "__main__":
    main()
