"""extract and embed_text against dotveil-cli extract --json, field for field,
on clean, cropped and attacked copies (each attack written down here)."""

import io

import numpy as np
import pytest
from PIL import Image

import dotveil
from conftest import logo, saved, scene


def jpeg(image, quality):
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, format="JPEG", quality=quality)
    return np.asarray(Image.open(io.BytesIO(buffer.getvalue())).convert("RGB"))


def rescale(image, factor):
    h, w = image.shape[:2]
    return np.asarray(Image.fromarray(image).resize((round(w * factor), round(h * factor)), Image.BICUBIC))


def rotate(image, degrees):
    return np.asarray(Image.fromarray(image).rotate(degrees, resample=Image.BICUBIC, fillcolor=(255, 255, 255)))


# The copies: (name, what is done to the marked sample).
ATTACKS = [
    ("clean", lambda m: m),
    ("cropped", lambda m: m[3:-5, 7:-2]),
    ("jpeg80", lambda m: jpeg(m, 80)),
    ("rescaled1.5", lambda m: rescale(m, 1.5)),
    ("rotated3", lambda m: rotate(m, 3)),
    ("unmarked", None),
]


@pytest.fixture(scope="module")
def marked(samples):
    cover = dotveil.load(samples / "cover.bmp")
    watermark = dotveil.load(samples / "watermark.bmp")
    return cover, watermark, dotveil.embed(cover, watermark)


def copy_of(marked, attack):
    cover, _, image = marked
    return np.ascontiguousarray(cover if attack is None else attack(image))


@pytest.mark.parametrize("name, attack", ATTACKS, ids=[a[0] for a in ATTACKS])
@pytest.mark.parametrize(
    "how",
    [
        {"mark": True},
        {"mark": True, "register": "never"},
        {"mark_size": (64, 64)},
        {},
    ],
    ids=["mark", "mark-never", "size", "blind"],
)
def test_extract_equals_the_command_line(name, attack, how, marked, samples, tmp_path, cli_json):
    copy = copy_of(marked, attack)
    path = saved(tmp_path / "copy.png", copy)
    switches, options = [], {}
    if how.get("mark"):
        switches += ["--mark", samples / "watermark.bmp"]
        options["mark"] = marked[1]
    if "mark_size" in how:
        switches += ["--mark-size", "64x64"]
        options["mark_size"] = how["mark_size"]
    if "register" in how:
        switches += ["--register", how["register"]]
        options["register"] = how["register"]
    found = dotveil.extract(copy, **options)
    assert found.to_dict() == cli_json(*switches, path)
    assert found.plane.size == found.blocks and found.plane.dtype == np.int32
    if found.mark_size is not None:
        assert found.folded.shape == found.mark_size[::-1]
    if how.get("mark") and name in ("clean", "cropped", "jpeg80"):
        assert found.decision == "found" and found.found
    if how.get("mark") and name == "unmarked":
        assert found.decision != "found" and not found.found
    # A registered copy gives where the print lies; a picture never marked
    # shows no halftone once registration has looked for one.
    if found.registration is not None:
        assert found.registration_model == found.registration.model
        assert any(c["outcome"] == "kept" for c in found.registration_candidates)
    if name == "rotated3" and how.get("mark") and how.get("register") != "never":
        assert found.print_corners is not None and len(found.print_corners) == 4
        assert 0.5 < found.print_coverage <= 1.0
    if name == "unmarked" and how.get("register") != "never":
        assert not found.halftone and found.print_corners is None


def test_round_trip_through_a_file(marked, samples, tmp_path, cli):
    cover, watermark, image = marked
    path = saved(tmp_path / "marked.png", image)
    cli("embed", samples / "cover.bmp", samples / "watermark.bmp", tmp_path / "cli.png")
    assert open(path, "rb").read() == open(tmp_path / "cli.png", "rb").read()
    found = dotveil.extract(dotveil.load(path), mark=watermark)
    assert found.decision == "found" and found.bit_error_rate == 0.0
    # The fold is the watermark's own bit plane.
    grey = watermark.astype(np.int32).sum(axis=2) // 3 >= 128
    assert np.array_equal(found.folded > 0, grey)


def test_thresholds_decide(marked):
    cover, watermark, image = marked
    # Anything passes bounds of 1.
    assert dotveil.extract(cover, mark=watermark, max_errors=1.0, max_false_alarm=1.0).decision == "found"
    # Against a mark that differs in an 8 x 8 corner, 64 of its 4096 pixels disagree.
    other = watermark.copy()
    other[:8, :8] = 255 - other[:8, :8]
    found = dotveil.extract(image, mark=other)
    assert found.decision == "found" and found.bit_error_rate == 64 / 4096
    assert dotveil.extract(image, mark=other, max_errors=0.01, register="never").decision == "not found"
    below = 10 ** (found.log10_false_alarm - 1)
    assert dotveil.extract(image, mark=other, max_false_alarm=below).decision == "not found"


@pytest.mark.parametrize(
    "text, ecc, size",
    [
        ("hello", None, (640, 480)),
        ("こんにちは、世界", "H", (640, 480)),
        ("x" * 30, "l", (250, 250)),
        (b"\x00\xffbytes", "Q", (301, 203)),
    ],
    ids=["ascii", "japanese-H", "lower-l", "bytes"],
)
def test_text_equals_the_command_line(text, ecc, size, tmp_path, cli, cli_json):
    cover = scene(*size, seed=11)
    cover_path = saved(tmp_path / "cover.png", cover)
    marked = dotveil.embed_text(cover, text, ecc=ecc)
    if isinstance(text, str):
        switches = ["--text", text] + (["--ecc", ecc] if ecc else [])
        cli("embed", *switches, cover_path, tmp_path / "cli.png")
        ours = saved(tmp_path / "ours.png", marked)
        assert open(ours, "rb").read() == open(tmp_path / "cli.png", "rb").read()
    path = saved(tmp_path / "marked.png", marked)
    found = dotveil.extract(marked, text=True)
    expected = text.encode() if isinstance(text, str) else text
    assert found.text_bytes == expected and found.found
    if isinstance(text, str):
        assert found.text == text
        assert found.to_dict() == cli_json("--text", path)


def test_no_text_is_read_from_a_picture_mark(marked):
    found = dotveil.extract(marked[2], text=True)
    assert found.text is None and found.text_bytes is None and not found.found
    assert "text" in found.to_dict()


@pytest.mark.parametrize(
    "text, ecc, side, message",
    [
        ("", None, 300, "empty"),
        ("x" * 3000, None, 300, "too long"),
        ("x" * 200, "H", 300, "at most 34 bytes fit at level H"),
        ("hi", None, 40, "too small"),
        ("hi", "Z", 300, "ecc"),
    ],
)
def test_texts_refused(text, ecc, side, message):
    with pytest.raises(dotveil.UsageError, match=message):
        dotveil.embed_text(scene(side, side), text, ecc=ecc)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"mark": "M", "mark_size": (4, 4)}, "together"),
        ({"text": True, "mark_size": (4, 4)}, "text"),
        ({"register": "sometimes"}, "register"),
        ({"max_errors": 1.5}, "max_errors"),
        ({"max_false_alarm": float("nan")}, "max_false_alarm"),
        ({"mark_size": (0, 4)}, "mark_size"),
        ({"mark_size": (4096, 4096)}, "pixels"),
        ({"mark_size": (4.5, 4)}, "mark_size"),
    ],
)
def test_extract_options_refused(options, message):
    if options.get("mark") == "M":
        options["mark"] = logo(8, 8)
    with pytest.raises(dotveil.UsageError, match=message):
        dotveil.extract(scene(20, 20), **options)


@pytest.mark.parametrize("width, height", [(1, 1), (5, 3), (37, 23), (203, 101), (64, 257)])
@pytest.mark.parametrize("how", ["mark", "size", "text", "blind"])
def test_odd_sizes_equal_the_command_line(width, height, how, tmp_path, cli_json):
    watermark = logo(9, 7)
    copy = dotveil.embed(scene(width, height, seed=13), watermark)
    path = saved(tmp_path / "copy.png", copy)
    mark_path = saved(tmp_path / "mark.png", watermark)
    switches, options = {
        "mark": (["--mark", mark_path], {"mark": watermark}),
        "size": (["--mark-size", "9x7"], {"mark_size": (9, 7)}),
        "text": (["--text"], {"text": True}),
        "blind": ([], {}),
    }[how]
    found = dotveil.extract(copy, **options)
    assert found.to_dict() == cli_json(*switches, path)
    assert found.plane.size == found.blocks
