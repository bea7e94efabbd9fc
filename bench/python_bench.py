#!/usr/bin/python3
"""dotveil.embed and dotveil.extract on a 4096 x 4096 array against the
core's own time for the same work, measured in the same run.

    bench/python_bench.py [--build DIR] [--side N] [--rounds R] [--repeats K]

The module (over libdotveil) and the core's timer (bench/python_bench.cpp,
on the core entries libdotveil calls) are built in one CMake folder (default
build-python-bench, Release, configured here when it is not there yet), so
both use the very same core objects with the same flags. The script imports the package from python/ with that module, makes
a cover (gradients and noise, every parameter below), a 64 x 64 watermark and
the marked cover, and hands the binary the same three pictures as PNG files.
Then, R times in turn, the binary times K rounds of an embedding and an
extraction, and Python K rounds of the two calls; the first round on either
side is not counted (thread pool, page faults). The medians give the ratios; the
goal is extract within 5 % of the core and embed within 10 %.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent


def build(folder: Path) -> None:
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 6))
    if not (folder / "CMakeCache.txt").exists():
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
             "-DDOTVEIL_BUILD_PYTHON=ON", "-DDOTVEIL_PYTHON_BESIDE=ON", "-DDOTVEIL_BUILD_BENCH=ON",
             "-DDOTVEIL_BUILD_TESTS=OFF",
             "-DDOTVEIL_BUILD_GUI=OFF", f"-DPython_EXECUTABLE={sys.executable}"],
            check=True, stdout=subprocess.DEVNULL,
        )
    subprocess.run(["cmake", "--build", str(folder), "--target", "_dotveil", "dotveil_shared", "dotveil_python_bench",
                    "-j", jobs],
                   check=True, stdout=subprocess.DEVNULL)


def import_dotveil(folder: Path, stage: Path):
    """The package's Python files with the module and libdotveil of `folder`."""
    package = stage / "dotveil"
    shutil.copytree(ROOT / "python" / "dotveil", package)
    for module in (folder / "python").glob("_dotveil*.so"):
        shutil.copy(module, package)
    for library in (folder / "lib").glob("libdotveil.so.[0-9]"):
        shutil.copy(library.resolve(), package / library.name)
    sys.path.insert(0, str(stage))
    import dotveil  # noqa: PLC0415

    return dotveil


def cover_of(side: int) -> np.ndarray:
    rng = np.random.default_rng(4096)
    ramp = np.linspace(0, 255, side, dtype=np.float32)
    picture = np.empty((side, side, 3), np.float32)
    picture[..., 0] = ramp[None, :]
    picture[..., 1] = ramp[:, None]
    picture[..., 2] = (ramp[None, :] + ramp[:, None]) / 2
    picture += rng.normal(0, 10, picture.shape).astype(np.float32)
    return np.clip(picture, 0, 255).astype(np.uint8)


def watermark_of(side: int) -> np.ndarray:
    y, x = np.mgrid[0:side, 0:side]
    ring = ((x - side / 2) ** 2 + (y - side / 2) ** 2) < (side / 3) ** 2
    plane = np.where(ring ^ ((x // 8 + y // 8) % 2 == 0), 255, 0).astype(np.uint8)
    return np.repeat(plane[:, :, None], 3, axis=2)


def timed(calls, repeats: int):
    """Milliseconds of each call, the calls in turn as the binary makes them;
    the first turn is not counted."""
    times = [[] for _ in calls]
    for turn in range(repeats + 1):
        for k, call in enumerate(calls):
            start = time.perf_counter()
            result = call()
            elapsed = (time.perf_counter() - start) * 1000
            del result
            if turn > 0:
                times[k].append(elapsed)
    return times


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build-python-bench")
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    build(args.build)
    binary = args.build / "bench" / "dotveil_python_bench"
    with tempfile.TemporaryDirectory() as work:
        dotveil = import_dotveil(args.build, Path(work))
        cover, watermark = cover_of(args.side), watermark_of(64)
        marked = dotveil.embed(cover, watermark)
        files = [Path(work) / name for name in ("cover.png", "mark.png", "marked.png")]
        for path, image in zip(files, (cover, watermark, marked)):
            dotveil.save(path, image, fast=True)
        assert dotveil.extract(marked, mark=watermark).decision == "found"

        core = {"embed_ms": [], "extract_ms": []}
        python = {"embed_ms": [], "extract_ms": []}
        for _ in range(args.rounds):
            done = subprocess.run([str(binary), *map(str, files), str(args.repeats)], check=True,
                                  capture_output=True, text=True)
            measured = json.loads(done.stdout)
            assert measured["found"] == args.repeats + 1, measured
            for key in core:
                core[key] += measured[key]
            embed, extract = timed([lambda: dotveil.embed(cover, watermark),
                                    lambda: dotveil.extract(marked, mark=watermark)], args.repeats)
            python["embed_ms"] += embed
            python["extract_ms"] += extract

    print(f"{args.side} x {args.side}, {len(os.sched_getaffinity(0))} processors, {args.rounds} x {args.repeats} calls each "
          "(milliseconds: median, min)")
    goals = {"embed_ms": 1.10, "extract_ms": 1.05}
    worst = 0
    for key, goal in goals.items():
        c, p = statistics.median(core[key]), statistics.median(python[key])
        ratio = p / c
        verdict = "within" if ratio <= goal else "OVER"
        worst = max(worst, ratio - goal)
        print(f"  {key[:-3]:8s} core {c:8.2f} ({min(core[key]):.2f})   python {p:8.2f} ({min(python[key]):.2f})   "
              f"ratio {ratio:.3f}  ({verdict} {goal:.2f})")
    return 0 if worst <= 0 else 1


if __name__ == "__main__":
    sys.exit(main())
