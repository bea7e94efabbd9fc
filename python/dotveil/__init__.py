"""Dotveil: hide a picture or a text in a cover image by ordered-dither
halftoning, and read it back -- numpy arrays in, numpy arrays out.

Images are ``numpy.ndarray`` of shape ``(height, width, 3)`` and dtype
``uint8``, red, green and blue, row 0 at the top. An array whose pixels are
packed (``a.strides[1:] == (3, 1)``: a C-contiguous array, or a crop of one
along its rows and columns) is read in place; any other layout is copied
once. Anything that is not uint8 or not H x W x 3 raises ``TypeError``.

Every figure comes from the same core functions that ``dotveil-cli`` calls,
so the results are the command line's to the byte. The core releases the
GIL while it works, and uses all processors for the large steps.

Failures raise subclasses of :class:`Error`: :class:`LoadError` and
:class:`SaveError` (both also ``OSError``), :class:`UsageError` (also
``ValueError``) and :class:`OutOfMemoryError` (also ``MemoryError``).

Example::

    import dotveil
    cover = dotveil.load("cover.bmp")
    marked = dotveil.embed(cover, dotveil.load("watermark.bmp"))
    dotveil.save("marked.png", marked)
    found = dotveil.extract(dotveil.load("marked.png"), mark=dotveil.load("watermark.bmp"))
    print(found.decision, found.bit_error_rate)
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

from . import _dotveil
from ._errors import Error, LoadError, OutOfMemoryError, SaveError, UsageError

__all__ = [
    "Capacity",
    "Error",
    "Extraction",
    "LoadError",
    "OutOfMemoryError",
    "Registration",
    "SaveError",
    "UsageError",
    "capacity",
    "embed",
    "embed_text",
    "extract",
    "load",
    "reveal",
    "save",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: The largest image :func:`load` reads by default, in pixels (as the command line).
DEFAULT_MAX_PIXELS = 1_000_000_000
#: The highest resolution :func:`save` writes, in dots per inch (as the command line).
MAX_DPI = 100_000


def _path(path: PathLike, what: str = "path") -> str:
    try:
        name = os.fsdecode(os.fspath(path))
    except TypeError:
        raise TypeError(f"{what} must be a file name (str, bytes or os.PathLike), not {type(path).__name__}") from None
    if not name:
        raise UsageError(f"{what} is empty")
    if "\0" in name:
        raise UsageError(f"{what} holds a NUL character")
    return name


def _flag(value: Any, what: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be True or False, not {value!r}")
    return bool(value)


def load(path: PathLike, *, allow_truncated: bool = False, max_pixels: Optional[int] = DEFAULT_MAX_PIXELS) -> np.ndarray:
    """Read a picture file into a new ``(height, width, 3)`` uint8 array.

    The kind is told by the file's first bytes, never by its name: an 8- or
    24-bit bitmap, PNG, JPEG (its EXIF orientation applied), TIFF or WebP.
    Only regular files are read. The array owns the reader's buffer: nothing
    is copied after the decode.

    Args:
        path: the file.
        allow_truncated: read a bitmap that lacks some of its pixels (they
            read as black) instead of refusing it.
        max_pixels: refuse a picture that declares more pixels than this,
            before anything of it is allocated; ``None`` for no limit but the
            core's 32-bit sizes.

    Raises:
        LoadError: the file cannot be opened, is not a picture of a known
            kind, is truncated or too large (see its ``kind``).
        OutOfMemoryError: the pixels cannot be held.
    """
    name = _path(path)
    if max_pixels is None:
        limit = 0
    elif isinstance(max_pixels, (int, np.integer)) and not isinstance(max_pixels, bool) and max_pixels >= 1:
        limit = int(max_pixels)
    else:
        raise UsageError(f"max_pixels must be a whole number from 1, or None, not {max_pixels!r}")
    return _dotveil.load(name, _flag(allow_truncated, "allow_truncated"), min(limit, 2**63 - 1))


def save(
    path: PathLike,
    image: np.ndarray,
    *,
    format: Optional[str] = None,
    fast: bool = False,
    palette: bool = False,
    dpi: Optional[int] = None,
    writer: str = "parallel",
) -> str:
    """Write an image as a PNG or a 24-bit bitmap file, atomically.

    Without ``format``, the name decides as "Save As ..." does: the extension
    ``bmp`` in any case gives a bitmap, a name without an extension gets
    ``.bmp`` appended, and every other extension gives PNG. An existing file
    is replaced only once the new one is complete; a failed save leaves it as
    it was, and nothing behind.

    Args:
        path: the file to write.
        image: ``(height, width, 3)`` uint8.
        format: ``"png"`` or ``"bmp"`` to write that under the name as given.
        fast: PNG at zlib level 1 with unfiltered rows (larger, much faster).
        palette: a 4-bit indexed PNG of the colours used; a picture of more
            than 16 colours fails (a halftone has at most 8).
        dpi: the physical resolution written into the file, 1 to 100000.
        writer: ``"parallel"`` (the command line's default: all processors)
            or ``"libpng"`` (libpng's defaults, the window's bytes).

    Returns:
        The path written (with ``.bmp`` when the rule appended it).

    Raises:
        SaveError: the file cannot be written (see its ``stage``).
        UsageError: an option value it cannot take.
        TypeError: the image is not an H x W x 3 uint8 array.
    """
    name = _path(path)
    if format not in (None, "png", "bmp"):
        raise UsageError(f"format must be 'png', 'bmp' or None, not {format!r}")
    if writer not in ("parallel", "libpng"):
        raise UsageError(f"writer must be 'parallel' or 'libpng', not {writer!r}")
    palette = _flag(palette, "palette")
    if palette and writer == "libpng":
        raise UsageError("palette=True is written by the parallel writer, not by writer='libpng'")
    if dpi is None:
        resolution = 0
    elif isinstance(dpi, (int, np.integer)) and not isinstance(dpi, bool) and 1 <= dpi <= MAX_DPI:
        resolution = int(dpi)
    else:
        raise UsageError(f"dpi must be a whole number from 1 to {MAX_DPI}, or None, not {dpi!r}")
    return _dotveil.save(name, image, format or "", _flag(fast, "fast"), palette, resolution, writer == "libpng")


def embed(cover: np.ndarray, watermark: np.ndarray) -> np.ndarray:
    """Hide ``watermark`` in ``cover`` and return the halftone, a new array.

    The watermark's grey levels, thresholded at half scale and tiled from the
    top-left, give one bit per 4 x 4 block of the cover; each block is
    halftoned with the dither matrix its bit selects, so every channel of the
    result is 0 or 255. The same bytes as ``dotveil-cli embed``. Neither
    input is changed.

    Raises:
        TypeError: an input is not an H x W x 3 uint8 array.
        UsageError: an input is empty.
        OutOfMemoryError: the result cannot be held.
    """
    return _dotveil.embed(cover, watermark)


def reveal(image: np.ndarray) -> np.ndarray:
    """Lay the Detect checkerboard over a whole image, as ``dotveil-cli reveal``.

    Every pixel whose x + y is even turns dark blue, RGB(10, 36, 106); every
    other keeps its colour, so the blocks of a hidden watermark show bright
    and dark. Returns a new array; the input is not changed.
    """
    return _dotveil.reveal(image)


@dataclass(frozen=True)
class Capacity:
    """How well a cover will carry a mark, before embedding.

    Attributes:
        counts: ``(block_rows, block_columns)`` uint8: for every 4 x 4 block,
            how many of its 48 channel samples come out differently under bit
            0 and bit 1 (a partial block counts the samples it has).
        histogram: 49 int64: blocks per count 0..48.
        blocks, blocks_with_bit: all blocks, and those whose count is above 0.
        share_with_bit: ``blocks_with_bit / blocks``.
        longest_text: per error-correction level ("L", "M", "Q", "H"), the
            longest text in bytes of UTF-8 that :func:`embed_text` fits
            (tiled at least twice each way); 0 when the cover is too small.
    """

    block_columns: int
    block_rows: int
    blocks: int
    blocks_with_bit: int
    share_with_bit: float
    counts: np.ndarray = field(repr=False)
    histogram: np.ndarray = field(repr=False)
    longest_text: Dict[str, int] = field(default_factory=dict)


def capacity(cover: np.ndarray) -> Capacity:
    """Measure how well ``cover`` will carry a mark (``dotveil-cli capacity``)."""
    return Capacity(**_dotveil.capacity(cover))
