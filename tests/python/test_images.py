"""Loading, saving, embedding, reveal and capacity: the same bytes and figures
as dotveil-cli, on the samples and on odd sizes."""

import os
import re

import numpy as np
import pytest

import dotveil
from conftest import logo, saved, scene

# (cover width, height, watermark width, height): one pixel, sizes that leave
# partial blocks on both sides, a watermark larger than the cover.
ODD_SIZES = [
    (1, 1, 1, 1),
    (5, 3, 2, 7),
    (37, 23, 9, 5),
    (203, 101, 64, 33),
    (17, 211, 300, 300),
]


def sample_pair(samples):
    return dotveil.load(samples / "cover.bmp"), dotveil.load(samples / "watermark.bmp")


def write_inputs(tmp_path, cover, watermark):
    return saved(tmp_path / "cover.png", cover), saved(tmp_path / "mark.png", watermark)


def test_the_version_is_the_command_line_s(cli):
    assert dotveil.__version__ in cli("--version").stdout.decode()


def test_load_gives_the_pixels_the_command_line_reads(samples, tmp_path, cli):
    # reveal of a picture keeps its odd pixels as they are: a reader of the
    # command line's own output for every input format it takes.
    cover = dotveil.load(samples / "cover.bmp")
    assert cover.shape == (480, 640, 3) and cover.dtype == np.uint8 and cover.flags.c_contiguous
    cli("reveal", samples / "cover.bmp", tmp_path / "revealed.png")
    revealed = dotveil.load(tmp_path / "revealed.png")
    odd = (np.add.outer(np.arange(480), np.arange(640)) % 2) == 1
    assert np.array_equal(revealed[odd], cover[odd])


@pytest.mark.parametrize("size", ["samples"] + ODD_SIZES, ids=str)
def test_embed_equals_the_command_line(size, samples, tmp_path, cli):
    if size == "samples":
        cover, watermark = sample_pair(samples)
        cover_file, mark_file = samples / "cover.bmp", samples / "watermark.bmp"
    else:
        cw, ch, mw, mh = size
        cover, watermark = scene(cw, ch), logo(mw, mh)
        cover_file, mark_file = write_inputs(tmp_path, cover, watermark)
    marked = dotveil.embed(cover, watermark)
    assert marked.shape == cover.shape and set(np.unique(marked)) <= {0, 255}
    for name in ("out.png", "out.bmp"):
        cli("embed", cover_file, mark_file, tmp_path / f"cli-{name}")
        written = saved(tmp_path / name, marked)
        assert open(written, "rb").read() == open(tmp_path / f"cli-{name}", "rb").read(), name
    assert np.array_equal(dotveil.load(tmp_path / "out.png"), marked)


@pytest.mark.parametrize("size", [(640, 480), (1, 1), (37, 23), (203, 101)], ids=str)
def test_reveal_equals_the_command_line(size, tmp_path, cli):
    image = scene(*size, seed=5)
    path = saved(tmp_path / "in.png", image)
    cli("reveal", path, tmp_path / "cli.png")
    assert np.array_equal(dotveil.reveal(image), dotveil.load(tmp_path / "cli.png"))


def capacity_figures(text):
    """blocks, with a bit, the histogram and the longest texts from capacity's lines."""
    blocks, with_bit = map(int, re.search(r"blocks: (\d+), with a bit: (\d+)", text).groups())
    histogram = {int(c): int(n) for c, n in re.findall(r"^ +(\d+): (\d+) blocks?\b", text, re.M)}
    longest = {lvl: int(n) for lvl, n in re.findall(r"^  ([LMQH]): (\d+)", text, re.M)}
    versions = {lvl: int(v or 0) for lvl, v in re.findall(r"^  ([LMQH]): \d+ \((?:version (\d+)|the cover is too small)\)", text, re.M)}
    return blocks, with_bit, histogram, longest, versions


@pytest.mark.parametrize("size", [(640, 480), (3, 2), (250, 199), (400, 401)], ids=str)
def test_capacity_equals_the_command_line(size, tmp_path, cli):
    cover = scene(*size, seed=7)
    # Flat patches at both ends carry nothing: counts of 0 must be there too.
    cover[: size[1] // 3, : size[0] // 3] = 255
    cover[-(size[1] // 4):, -(size[0] // 4):] = 3
    path = saved(tmp_path / "cover.png", cover)
    printed = cli("capacity", path, tmp_path / "heat.png").stdout.decode()
    blocks, with_bit, histogram, longest, versions = capacity_figures(printed)
    measured = dotveil.capacity(cover)
    assert (measured.blocks, measured.blocks_with_bit) == (blocks, with_bit)
    assert {c: int(n) for c, n in enumerate(measured.histogram) if n} == histogram
    assert measured.longest_text == longest and len(longest) == 4
    assert measured.text_version == versions and len(versions) == 4
    assert np.array_equal(measured.heat_map, dotveil.load(tmp_path / "heat.png"))
    assert measured.counts.shape == (measured.block_rows, measured.block_columns)
    assert np.bincount(measured.counts.ravel(), minlength=49).tolist() == measured.histogram.tolist()


# Each save option against the command line's switch for it.
SAVE_OPTIONS = [
    ({}, []),
    ({"fast": True}, ["--fast"]),
    ({"palette": True}, ["--palette"]),
    ({"palette": True, "fast": True}, ["--palette", "--fast"]),
    ({"dpi": 300}, ["--dpi", "300"]),
    ({"format": "bmp"}, ["--format", "bmp"]),
    ({"format": "png", "dpi": 72}, ["--format", "png", "--dpi", "72"]),
]


@pytest.mark.parametrize("options, switches", SAVE_OPTIONS, ids=lambda v: str(v))
def test_save_options_equal_the_command_line(options, switches, samples, tmp_path, cli):
    cover, watermark = sample_pair(samples)
    marked = dotveil.embed(cover[:101, :203], watermark)
    source = saved(tmp_path / "marked.png", marked)
    # reveal writes its input's pixels again through the same writer: with the
    # halftone's 8 colours and every pixel kept or turned blue, the palette fits.
    cli("reveal", *switches, source, tmp_path / "cli.out")
    ours = saved(tmp_path / "ours.out", dotveil.reveal(marked), **options)
    assert open(ours, "rb").read() == open(tmp_path / "cli.out", "rb").read()


@pytest.mark.parametrize(
    "name, written, signature",
    [
        ("a.png", "a.png", b"\x89PNG"),
        ("a.BMP", "a.BMP", b"BM"),
        ("a.bmp.png", "a.bmp.png", b"\x89PNG"),
        ("noext", "noext.bmp", b"BM"),
        ("a.jpg", "a.jpg", b"\x89PNG"),  # every other extension is PNG data under the name as given
    ],
)
def test_save_names_as_save_as_does(name, written, signature, tmp_path):
    dotveil.save(tmp_path / name, scene(9, 7))
    assert os.listdir(tmp_path) == [written]
    path = tmp_path / written
    assert open(path, "rb").read(len(signature)) == signature
    assert np.array_equal(dotveil.load(path), scene(9, 7))


@pytest.mark.parametrize("size", [(64, 64), (203, 101)], ids=str)
def test_a_colourful_picture_is_saved_as_the_command_line_saves_it(size, tmp_path, cli):
    # More than 16 colours: truecolour, where a halftone gets a palette.
    picture = scene(*size, seed=17)
    dotveil.save(tmp_path / "ours.png", picture, palette=False)
    cli("reveal", tmp_path / "ours.png", tmp_path / "revealed.png")
    dotveil.save(tmp_path / "ours-revealed.png", dotveil.reveal(picture))
    assert (tmp_path / "ours-revealed.png").read_bytes() == (tmp_path / "revealed.png").read_bytes()


def test_a_failed_save_leaves_the_old_file_and_nothing_else(tmp_path):
    target = tmp_path / "keep.png"
    target.write_bytes(b"old")
    colourful = scene(64, 64)  # far more than 16 colours
    with pytest.raises(dotveil.SaveError, match="16 colours") as caught:
        dotveil.save(target, colourful, palette=True)
    assert isinstance(caught.value, OSError)
    assert target.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["keep.png"]
    with pytest.raises(dotveil.SaveError, match="folder.png.*cannot create the file"):
        dotveil.save(tmp_path / "no" / "such" / "folder.png", colourful)


def bad_file(tmp_path, kind):
    path = tmp_path / kind
    if kind == "missing":
        return path
    if kind == "folder":
        path.mkdir()
        return path
    data = {
        "empty": b"",
        "text": b"not a picture at all\n",
        # A bitmap header for 100 x 100 at 24 bits and no rows after it.
        "truncated": b"BM" + (54).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
        + (40).to_bytes(4, "little") + (100).to_bytes(4, "little") + (100).to_bytes(4, "little")
        + (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24),
    }.get(kind)
    if data is None:
        # A PNG cut in the middle of its image data, and a bitmap within its headers.
        whole = open(saved(tmp_path / "whole.png", scene(64, 64), format="png"), "rb").read()
        data = whole[: len(whole) // 2] if kind == "png_cut" else bytes(whole[:0]) + b"BM" + bytes(20)
    path.write_bytes(data)
    return path


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("missing", "cannot be opened for reading"),
        ("folder", "cannot be opened for reading"),
        ("empty", "not a bitmap, PNG, JPEG, TIFF or WebP file"),
        ("text", "not a bitmap, PNG, JPEG, TIFF or WebP file"),
        ("truncated", "shorter than the image its header declares"),
        ("png_cut", "not a usable"),
        ("bmp_header_cut", "not a usable"),
    ],
)
def test_files_that_do_not_load_raise_load_error(kind, expected, tmp_path):
    path = bad_file(tmp_path, kind)
    with pytest.raises(dotveil.LoadError, match=expected) as caught:
        dotveil.load(path)
    assert kind in str(caught.value)  # the file is named
    assert isinstance(caught.value, dotveil.Error) and isinstance(caught.value, OSError)


def test_load_limits(tmp_path):
    path = bad_file(tmp_path, "truncated")
    image = dotveil.load(path, allow_truncated=True)  # the missing rows read as black
    assert image.shape == (100, 100, 3) and not image.any()
    small = saved(tmp_path / "small.png", scene(20, 10))
    with pytest.raises(dotveil.LoadError, match="larger than the pixel limit"):
        dotveil.load(small, max_pixels=199)
    assert dotveil.load(small, max_pixels=200).shape == (10, 20, 3)


def test_file_names_need_not_be_utf8(tmp_path):
    name = os.fsencode(tmp_path) + b"/caf\xe9.png"
    dotveil.save(name, scene(9, 7))
    assert os.listdir(os.fsencode(tmp_path)) == [b"caf\xe9.png"]
    assert np.array_equal(dotveil.load(name), scene(9, 7))
    with pytest.raises(dotveil.LoadError, match="missing.png"):
        dotveil.load(os.fsencode(tmp_path) + b"/\xff-missing.png")
