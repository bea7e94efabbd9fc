"""Shared fixtures: the command line to compare with, the samples, and
pictures made here with every parameter in code.

Run by tests/python/run.sh, which installs the package into a throw-away
virtual environment and names the command line in DOTVEIL_CLI.
"""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import dotveil

SOURCE_DIR = Path(os.environ.get("DOTVEIL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SAMPLES = SOURCE_DIR / "samples"


@pytest.fixture(scope="session")
def cli():
    """Runs dotveil-cli with the arguments; returns the finished process."""
    path = os.environ.get("DOTVEIL_CLI")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("DOTVEIL_CLI must name the dotveil-cli built from this tree (tests/python/run.sh sets it)")

    def run(*args, expect=0):
        done = subprocess.run([path, *map(str, args)], capture_output=True)
        assert done.returncode == expect, (args, done.returncode, done.stderr.decode(errors="replace"))
        return done

    return run


@pytest.fixture(scope="session")
def cli_json(cli):
    """extract --json by the command line, as a dict."""

    def run(*args, expect=None):
        done = subprocess.run([os.environ["DOTVEIL_CLI"], "extract", "--json", *map(str, args)], capture_output=True)
        if expect is not None:
            assert done.returncode == expect, done.stderr
        assert done.returncode in (0, 3), done.stderr
        return json.loads(done.stdout)

    return run


def scene(width, height, seed=1):
    """A cover with smooth gradients, edges and noise: the kinds of content a photograph has."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    r = 128 + 100 * np.sin(x / 9.0 + seed) * np.cos(y / 13.0)
    g = 255 * (x + y) / max(1, width + height - 2)
    b = np.where((x // 16 + y // 16) % 2 == 0, 60.0, 190.0)
    picture = np.stack([r, g, b], axis=-1) + rng.normal(0, 12, (height, width, 3))
    return np.clip(picture, 0, 255).astype(np.uint8)


def logo(width, height, seed=2):
    """A watermark of blocky black and white shapes."""
    rng = np.random.default_rng(seed)
    cells = rng.integers(0, 2, ((height + 3) // 4, (width + 3) // 4), dtype=np.uint8) * 255
    plane = np.kron(cells, np.ones((4, 4), dtype=np.uint8))[:height, :width]
    return np.repeat(plane[:, :, None], 3, axis=2)


@pytest.fixture(scope="session")
def samples():
    return SAMPLES


def saved(path, image, **options):
    """dotveil.save, then the path, for the command line to read."""
    dotveil.save(path, image, **options)
    return path
