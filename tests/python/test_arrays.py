"""What the functions take: every layout numpy can give gets the result of its
packed copy; anything that is not an H x W x 3 uint8 image gets a clear error,
never a crash."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from PIL import Image

import dotveil
from conftest import logo, scene

BASE = scene(41, 29)
WATERMARK = logo(16, 12)

# Each function with the image argument in place; the watermark, when there
# is one, stays packed so that only the image's layout varies.
CALLS = {
    "embed": lambda a: dotveil.embed(a, WATERMARK),
    "embed-watermark": lambda a: dotveil.embed(scene(41, 29, seed=3), a),
    "reveal": dotveil.reveal,
    "capacity": lambda a: dotveil.capacity(a).counts,
    "extract": lambda a: dotveil.extract(a, mark=WATERMARK).folded,
    "extract-mark": lambda a: dotveil.extract(dotveil.embed(BASE, WATERMARK), mark=a).folded,
}

# Layouts that hold the same picture as `BASE` (built from it or from a larger array).
LAYOUTS = {
    "fortran": lambda: np.asfortranarray(BASE),
    "crop-of-larger": lambda: np.pad(BASE, ((2, 3), (5, 1), (0, 0)))[2:-3, 5:-1],
    "every-other-column": lambda: np.repeat(BASE, 2, axis=1)[:, ::2],
    "flipped-twice": lambda: BASE[::-1][::-1],
    "upside-down": lambda: np.ascontiguousarray(BASE[::-1])[::-1],
    "channels-last-view": lambda: np.ascontiguousarray(BASE.transpose(2, 0, 1)).transpose(1, 2, 0),
    "read-only": lambda: np.frombuffer(BASE.tobytes(), dtype=np.uint8).reshape(BASE.shape),
    "pil-image": lambda: Image.fromarray(BASE),
}


@pytest.mark.parametrize("layout", LAYOUTS, ids=str)
@pytest.mark.parametrize("call", CALLS, ids=str)
def test_every_layout_gives_the_packed_result(call, layout):
    image = LAYOUTS[layout]()
    assert np.array_equal(np.asarray(image), BASE)
    before = np.array(image, copy=True)
    expected = CALLS[call](BASE)
    result = CALLS[call](image)
    assert np.array_equal(result, expected)
    assert np.array_equal(np.asarray(image), before)  # the input is never written


BAD_ARRAYS = [
    ("float", BASE.astype(np.float64), TypeError, "uint8"),
    ("int16", BASE.astype(np.int16), TypeError, "uint8"),
    ("bool", BASE > 127, TypeError, "uint8"),
    ("2-D", BASE[:, :, 0], TypeError, "grey"),
    ("4 channels", np.dstack([BASE, BASE[:, :, :1]]), TypeError, "alpha"),
    ("1 channel", BASE[:, :, :1], TypeError, r"\(29, 41, 1\)"),
    ("4-D", BASE[None], TypeError, "shape"),
    ("no rows", BASE[:0], dotveil.UsageError, "empty"),
    ("no columns", BASE[:, :0], dotveil.UsageError, "empty"),
    ("not an array", object(), TypeError, "object"),
    ("ragged lists", [[1, 2, 3], [4, 5]], TypeError, "array"),
    ("lists of ints", BASE.tolist(), TypeError, "int64"),
    ("string", "cover.png", TypeError, "uint8|array"),
]


@pytest.mark.parametrize("name, value, error, message", BAD_ARRAYS, ids=[b[0] for b in BAD_ARRAYS])
@pytest.mark.parametrize("call", ["embed", "embed-watermark", "reveal", "capacity", "extract", "save"])
def test_bad_arrays_are_refused_clearly(call, name, value, error, message, tmp_path):
    run = {
        "embed": lambda: dotveil.embed(value, WATERMARK),
        "embed-watermark": lambda: dotveil.embed(BASE, value),
        "reveal": lambda: dotveil.reveal(value),
        "capacity": lambda: dotveil.capacity(value),
        "extract": lambda: dotveil.extract(value),
        "save": lambda: dotveil.save(tmp_path / "x.png", value),
    }[call]
    with pytest.raises(error, match=message):
        run()
    assert not (tmp_path / "x.png").exists()


def test_the_error_classes():
    assert issubclass(dotveil.UsageError, ValueError)
    assert issubclass(dotveil.OutOfMemoryError, MemoryError)
    assert issubclass(dotveil.LoadError, OSError) and issubclass(dotveil.SaveError, OSError)
    for cls in (dotveil.UsageError, dotveil.OutOfMemoryError, dotveil.LoadError, dotveil.SaveError):
        assert issubclass(cls, dotveil.Error)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: dotveil.save("x.png", BASE, dpi=0), "dpi"),
        (lambda: dotveil.save("x.png", BASE, dpi=100_001), "dpi"),
        (lambda: dotveil.save("x.png", BASE, format="gif"), "format"),
        (lambda: dotveil.save("", BASE), "empty"),
        (lambda: dotveil.load("a\0b"), "NUL"),
        (lambda: dotveil.load("x.png", max_pixels=0), "max_pixels"),
    ],
)
def test_bad_options_are_usage_errors(call, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(dotveil.UsageError, match=message):
        call()
    assert not (tmp_path / "x.png").exists()


def test_running_out_of_memory_is_an_exception(tmp_path):
    # In a child whose address space is capped just above what it holds: the
    # core's buffers cannot be had, and that must come back as
    # OutOfMemoryError with the process alive.
    script = textwrap.dedent(
        """
        import resource, numpy as np, dotveil
        cover = np.full((3000, 3000, 3), 128, np.uint8)
        mark = np.zeros((8, 8, 3), np.uint8)
        dotveil.embed(cover[:8, :8], mark)  # the thread pool and the module, before the cap
        with open("/proc/self/statm") as f:
            held = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (held + (16 << 20), resource.RLIM_INFINITY))
        for call in (lambda: dotveil.embed(cover, mark), lambda: dotveil.reveal(cover)):
            try:
                call()
            except dotveil.OutOfMemoryError as e:
                assert isinstance(e, MemoryError)
                print("out of memory")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n").count("out of memory") == 2


def test_calls_from_many_threads_at_once_agree_with_one():
    # The GIL is let go while the core works, so these really overlap on the
    # core's thread pool.
    cover = np.ascontiguousarray(np.tile(scene(160, 120), (3, 3, 1)))
    marked = dotveil.embed(cover, WATERMARK)
    expected = dotveil.extract(marked, mark=WATERMARK).to_dict()
    results = []

    def work():
        for _ in range(3):
            results.append(np.array_equal(dotveil.embed(cover, WATERMARK), marked))
            results.append(dotveil.extract(marked, mark=WATERMARK).to_dict() == expected)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True] * 24
