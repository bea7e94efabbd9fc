"""extract_combined against dotveil-cli extract IMAGE... --combine --json, key
for key, with a mark and with a text; and the calls it refuses."""

import numpy as np
import pytest

import dotveil
from conftest import saved, scene


def noisy(image, sigma, seed):
    rng = np.random.default_rng(seed)
    return np.clip(image + rng.normal(0, sigma, image.shape), 0, 255).astype(np.uint8)


def test_mark_combined_equals_the_command_line(samples, tmp_path, cli_json):
    mark = dotveil.load(samples / "watermark.bmp")
    marked = dotveil.embed(dotveil.load(samples / "cover.bmp"), mark)
    # Three shots, framed apart, each with its own noise.
    shots = [noisy(marked, 120, 1), noisy(marked[5:, 3:], 120, 2), noisy(marked[:-4, 7:], 120, 3)]
    names = [str(saved(tmp_path / f"shot{k}.png", s)) for k, s in enumerate(shots)]
    found = dotveil.extract_combined(shots, mark=mark, max_false_alarm=1e-4)
    assert found.to_dict(names) == cli_json(*names, "--combine", "--mark", samples / "watermark.bmp",
                                            "--max-false-alarm", "1e-4")
    assert len(found.copies) == 3 and all(c.combined for c in found.copies)
    assert found.folded.shape == found.mark_size[::-1]
    assert found.copies[1].alone.plane.dtype == np.int32


def test_text_combined_equals_the_command_line(tmp_path, cli_json):
    text = "two copies, one text"
    marked = dotveil.embed_text(scene(400, 300), text)
    copies = [marked, np.ascontiguousarray(marked[9:-2, 6:-11])]
    names = [str(saved(tmp_path / f"copy{k}.png", c)) for k, c in enumerate(copies)]
    found = dotveil.extract_combined(copies, text=True)
    assert found.text == text and found.found and not found.conflict
    assert found.to_dict(names) == cli_json(*names, "--combine", "--text")
    side = 21 + 4 * found.version
    assert found.folded.shape == (side, side)

    other = dotveil.embed_text(scene(400, 300), "another print's text")
    disagree = dotveil.extract_combined([marked, other], text=True)
    assert disagree.text is None and disagree.conflict and not disagree.found


@pytest.mark.parametrize(
    "count, options, error, message",
    [
        (1, {"text": True}, dotveil.UsageError, "2 to 8"),
        (9, {"text": True}, dotveil.UsageError, "2 to 8"),
        (2, {}, dotveil.UsageError, "needs mark or text"),
        (2, {"text": True, "mark": np.zeros((8, 8, 3), np.uint8)}, dotveil.UsageError, "cannot be given with mark"),
        (2, {"text": True, "register": "sometimes"}, dotveil.UsageError, "register"),
        (2, {"text": "yes"}, TypeError, "text"),
    ],
)
def test_combined_calls_refused(count, options, error, message):
    image = scene(64, 64)
    with pytest.raises(error, match=message):
        dotveil.extract_combined([image] * count, **options)
    with pytest.raises(TypeError):
        dotveil.extract_combined(image, text=True)
