#!/usr/bin/python3
"""The worked example of docs/python.md: mark the sample cover and a natural
photograph, attack each marked picture (rotation and rescaling in numpy, JPEG through Pillow), read
each copy back, and plot the folded bit-error rate against the attack's
strength into docs/python_attack.png.

    python3 docs/python_attack.py [OUTPUT.png]

Needs the dotveil package (pip install --no-build-isolation ./python),
numpy, Pillow and matplotlib (Debian: python3-pil, python3-matplotlib).
"""

import io
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt
import numpy as np
from PIL import Image

import dotveil

ROOT = Path(__file__).resolve().parent.parent


def warp(image: np.ndarray, matrix: np.ndarray, size) -> np.ndarray:
    """Resamples `image` bilinearly: output pixel (x, y) comes from input
    matrix @ (x, y, 1). Outside the picture is white, as paper is."""
    height, width = size
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    sx = matrix[0, 0] * x + matrix[0, 1] * y + matrix[0, 2]
    sy = matrix[1, 0] * x + matrix[1, 1] * y + matrix[1, 2]
    x0, y0 = np.floor(sx).astype(int), np.floor(sy).astype(int)
    fx, fy = (sx - x0)[..., None], (sy - y0)[..., None]
    padded = np.pad(image.astype(np.float64), ((1, 2), (1, 2), (0, 0)), constant_values=255)
    h, w = image.shape[:2]

    def at(yy, xx):
        return padded[np.clip(yy, -1, h) + 1, np.clip(xx, -1, w) + 1]

    top = at(y0, x0) * (1 - fx) + at(y0, x0 + 1) * fx
    bottom = at(y0 + 1, x0) * (1 - fx) + at(y0 + 1, x0 + 1) * fx
    return np.clip(np.rint(top * (1 - fy) + bottom * fy), 0, 255).astype(np.uint8)


def rotate(image: np.ndarray, degrees: float) -> np.ndarray:
    """Turned about its centre, the same size, corners filled white."""
    h, w = image.shape[:2]
    a = np.radians(degrees)
    c, s = np.cos(a), np.sin(a)
    cx, cy = (w - 1) / 2, (h - 1) / 2
    matrix = np.array([[c, s, cx - c * cx - s * cy], [-s, c, cy + s * cx - c * cy]])
    return warp(image, matrix, (h, w))


def rescale(image: np.ndarray, factor: float) -> np.ndarray:
    """Enlarged or reduced by `factor` each way."""
    h, w = image.shape[:2]
    size = (round(h * factor), round(w * factor))
    # Pixel centres line up: output x + 0.5 = factor * (input x + 0.5).
    matrix = np.array([[1 / factor, 0, 0.5 / factor - 0.5], [0, 1 / factor, 0.5 / factor - 0.5]])
    return warp(image, matrix, size)


def jpeg(image: np.ndarray, quality: int) -> np.ndarray:
    """Through Pillow's JPEG encoder and back."""
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format="JPEG", quality=quality)
    return np.asarray(Image.open(io.BytesIO(buffer.getvalue())).convert("RGB"))


ATTACKS = {
    "rotation (degrees)": (rotate, [0, 1, 2, 5, 10, 15, 20, 25, 30, 35, 40, 45]),
    "rescale (factor)": (rescale, [0.6, 0.7, 0.8, 0.9, 1.0, 1.25, 1.5, 2.0, 3.0, 4.0]),
    "JPEG (quality)": (jpeg, [95, 75, 50, 30, 20, 10, 5, 2]),
}


def covers():
    """The sample cover (a generated scene) and a natural photograph, the
    portrait that matplotlib ships as sample data."""
    import matplotlib.cbook  # noqa: PLC0415

    photo = matplotlib.cbook.get_sample_data("grace_hopper.jpg", asfileobj=False)
    return {
        "sample scene (640 x 480)": dotveil.load(ROOT / "samples" / "cover.bmp"),
        "photograph (512 x 600)": dotveil.load(photo),
    }


def main() -> None:
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / "python_attack.png"
    watermark = dotveil.load(ROOT / "samples" / "watermark.bmp")

    figure, axes = plt.subplots(1, len(ATTACKS), figsize=(11, 3.6), sharey=True)
    for (label, cover), colour in zip(covers().items(), ("tab:purple", "tab:orange")):
        marked = dotveil.embed(cover, watermark)
        for axis, (name, (attack, strengths)) in zip(axes, ATTACKS.items()):
            rates, found = [], []
            for strength in strengths:
                result = dotveil.extract(attack(marked, strength), mark=watermark)
                rates.append(result.bit_error_rate)
                found.append(result.decision == "found")
                how = "registered" if result.registration else "as it is"
                print(f"{label:25s} {name:20s} {strength:6}: folded BER {result.bit_error_rate:.4f}, "
                      f"{result.decision} ({how})")
            axis.plot(strengths, rates, color=colour, alpha=0.6, zorder=1, label=label)
            for s, r, f in zip(strengths, rates, found):
                axis.scatter([s], [r], marker="o" if f else "x", color=colour, zorder=2)
    for axis, (name, (attack, strengths)) in zip(axes, ATTACKS.items()):
        axis.axhline(0.05, color="0.4", linestyle="--", linewidth=0.8)
        axis.set_xlabel(name)
        if attack is rescale:
            axis.set_xscale("log")
            axis.set_xticks(strengths, [str(s) for s in strengths], fontsize=7)
        if attack is jpeg:
            axis.invert_xaxis()
    axes[0].set_ylabel("folded bit-error rate")
    axes[0].set_ylim(-0.02, 0.6)
    axes[-1].scatter([], [], marker="o", color="0.3", label="found")
    axes[-1].scatter([], [], marker="x", color="0.3", label="not found")
    axes[-1].plot([], [], color="0.4", linestyle="--", linewidth=0.8, label="max_errors 0.05")
    axes[-1].legend(loc="upper left", fontsize=7)
    figure.suptitle("Marked with dotveil.embed (the 64 x 64 sample watermark), attacked, read back with dotveil.extract")
    figure.tight_layout()
    figure.savefig(output, dpi=90)
    print(f"wrote {output}")


if __name__ == "__main__":
    main()
