"""Dotveil: hide a picture or a text in a cover image by ordered-dither
halftoning, and read it back -- numpy arrays in, numpy arrays out.

Images are ``numpy.ndarray`` of shape ``(height, width, 3)`` and dtype
``uint8``, red, green and blue, row 0 at the top. An array whose pixels are
packed (``a.strides[1:] == (3, 1)``: a C-contiguous array, or a crop of one
along its rows and columns) is read in place; any other layout is copied
once. Anything that is not uint8 or not H x W x 3 raises ``TypeError``.

The package binds the public library libdotveil (include/dotveil/), whose
functions call the same core functions as ``dotveil-cli``, so the results
are the command line's to the byte. The GIL is released while the library
works, and the core uses all processors for the large steps.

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
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _dotveil
from ._errors import Error, LoadError, OutOfMemoryError, SaveError, UsageError

#: The release of the library the module runs with (as ``dotveil-cli --version`` tells it).
__version__: str = _dotveil.VERSION

__all__ = [
    "Capacity",
    "CombinedCopy",
    "CombinedExtraction",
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
    "extract_combined",
    "load",
    "reveal",
    "save",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: What the functions return: (height, width, 3) uint8.
Image = npt.NDArray[np.uint8]
#: What they take: such an array in any layout, or anything numpy.asarray makes one of.
ImageLike = npt.ArrayLike

#: The largest image :func:`load` reads by default, in pixels (as the command line).
DEFAULT_MAX_PIXELS = 1_000_000_000
#: The highest resolution :func:`save` writes, in dots per inch (as the command line).
MAX_DPI = 100_000
#: The most copies :func:`extract_combined` reads together.
MAX_COMBINED_COPIES: int = _dotveil.MAX_COMBINED_COPIES


def _path(path: PathLike, what: str = "path") -> bytes:
    """The file name as the system takes it (any bytes but NUL, not only UTF-8)."""
    try:
        name = os.fsencode(os.fspath(path))
    except TypeError:
        raise TypeError(f"{what} must be a file name (str, bytes or os.PathLike), not {type(path).__name__}") from None
    if not name:
        raise UsageError(f"{what} is empty")
    if b"\0" in name:
        raise UsageError(f"{what} holds a NUL character")
    return name


def _flag(value: Any, what: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be True or False, not {value!r}")
    return bool(value)


def load(path: PathLike, *, allow_truncated: bool = False, max_pixels: Optional[int] = DEFAULT_MAX_PIXELS) -> Image:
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
    image: ImageLike,
    *,
    format: Optional[str] = None,
    fast: bool = False,
    palette: Optional[bool] = None,
    dpi: Optional[int] = None,
) -> None:
    """Write an image as a PNG or a 24-bit bitmap file, atomically.

    Without ``format``, the name decides as "Save As ..." does: the extension
    ``bmp`` in any case gives a bitmap, a name without an extension gets
    ``.bmp`` appended (``"marked"`` is written as ``marked.bmp``), and every
    other extension gives PNG. An existing file is replaced only once the new
    one is complete; a failed save leaves it as it was, and nothing behind.
    PNG is written by the parallel encoder, as ``dotveil-cli`` writes it.

    Args:
        path: the file to write.
        image: ``(height, width, 3)`` uint8.
        format: ``"png"`` or ``"bmp"`` to write that under the name as given.
        fast: PNG at zlib level 1 with unfiltered rows (larger, much faster).
        palette: ``None``, as ``dotveil-cli`` writes PNG: indexed colour when
            the picture has at most 16 colours (a halftone has at most 8),
            else truecolour. ``True``: indexed or fail; ``False``: truecolour.
        dpi: the physical resolution written into the file, 1 to 100000.

    Raises:
        SaveError: the file cannot be written.
        UsageError: an option value it cannot take.
        TypeError: the image is not an H x W x 3 uint8 array.
    """
    name = _path(path)
    if format not in (None, "png", "bmp"):
        raise UsageError(f"format must be 'png', 'bmp' or None, not {format!r}")
    if dpi is None:
        resolution = 0
    elif isinstance(dpi, (int, np.integer)) and not isinstance(dpi, bool) and 1 <= dpi <= MAX_DPI:
        resolution = int(dpi)
    else:
        raise UsageError(f"dpi must be a whole number from 1 to {MAX_DPI}, or None, not {dpi!r}")
    fast = _flag(fast, "fast")
    colours = -1 if palette is None else int(_flag(palette, "palette"))
    _dotveil.save(name, image, format or "", fast, colours, resolution)


def embed(cover: ImageLike, watermark: ImageLike) -> Image:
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


def reveal(image: ImageLike) -> Image:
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
        text_version: per level, the QR version of that longest text (0: none).
        heat_map: ``(block_rows, block_columns, 3)`` uint8, the counts as
            ``dotveil-cli capacity`` draws them: black where a block carries
            nothing, then dark red through yellow to white.
    """

    block_columns: int
    block_rows: int
    blocks: int
    blocks_with_bit: int
    share_with_bit: float
    counts: npt.NDArray[np.uint8] = field(repr=False)
    histogram: npt.NDArray[np.int64] = field(repr=False)
    longest_text: Dict[str, int] = field(default_factory=dict)
    text_version: Dict[str, int] = field(default_factory=dict)
    heat_map: Optional[Image] = field(default=None, repr=False)


def capacity(cover: ImageLike) -> Capacity:
    """Measure how well ``cover`` will carry a mark (``dotveil-cli capacity``)."""
    return Capacity(**_dotveil.capacity(cover))


_ECC_LEVELS = ("L", "M", "Q", "H")


def embed_text(cover: ImageLike, text: Union[str, bytes], *, ecc: Optional[str] = None) -> Image:
    """Hide a text in ``cover`` as a QR symbol, as ``dotveil-cli embed --text``.

    The text (its UTF-8 bytes; ``bytes`` are taken as they are) becomes the
    smallest QR symbol that holds it at the error-correction level, one
    module per 4 x 4 block with a quiet zone of 2 modules, and that symbol is
    embedded as the watermark. :func:`extract` with ``text=True`` reads it
    back.

    Args:
        cover: ``(height, width, 3)`` uint8.
        text: the text, not empty.
        ecc: ``"L"``, ``"M"``, ``"Q"`` or ``"H"`` (about 7, 15, 25, 30 % of the
            symbol may be lost); by default the highest whose symbol still
            repeats 4 times each way over the cover, and at least M when it
            repeats twice.

    Raises:
        UsageError: an empty text, an unknown level, or a text that does not
            repeat twice each way over the cover even at L
            (:func:`capacity` tells the longest beforehand).
    """
    if isinstance(text, str):
        data = text.encode("utf-8")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise TypeError(f"text must be str or bytes, not {type(text).__name__}")
    if not data:
        raise UsageError("the text is empty")
    if ecc is None:
        level = ""
    elif isinstance(ecc, str) and ecc.upper() in _ECC_LEVELS:
        level = ecc.upper()
    else:
        raise UsageError(f"ecc must be 'L', 'M', 'Q', 'H' or None, not {ecc!r}")
    return _dotveil.embed_text(cover, data, level)


@dataclass(frozen=True)
class Registration:
    """How a rescaled, rotated or printed and scanned copy was put back onto
    the embedding's grid (the ``registration`` object of ``extract --json``).

    Attributes:
        scale: copy pixels per embedding pixel.
        angle: degrees, clockwise as the picture is viewed, in (-45, 45].
        anisotropy: horizontal over vertical scale.
        shear: horizontal shift per vertical embedding pixel.
        orientation: the turn or mirror on top of that, e.g. ``"identity"``.
        translation: where the embedding's pixel (0, 0) lies in the copy.
        line_strength_db: how far the halftone's lines stood out of the spectrum.
        residual_px: the fit's residual, in pixels.
        candidates: the candidates decoded.
        orientations_searched: 8 when a lattice was found.
        model: ``"affine"``, ``"projective"`` (a perspective) or ``"mesh"``
            (a perspective and a coarse mesh for bending).
        worst_residual_px: the worst region's miss from the map, in pixels.
    """

    scale: float
    angle: float
    anisotropy: float
    shear: float
    orientation: str
    translation: Tuple[float, float]
    line_strength_db: float
    residual_px: float
    candidates: int
    orientations_searched: int
    model: str = "affine"
    worst_residual_px: float = 0.0

    def to_dict(self) -> Dict[str, Any]:
        """The fields as ``extract --json`` prints them (translation as a list)."""
        return {
            "scale": self.scale,
            "angle": self.angle,
            "anisotropy": self.anisotropy,
            "shear": self.shear,
            "orientation": self.orientation,
            "translation": list(self.translation),
            "line_strength_db": self.line_strength_db,
            "residual_px": self.residual_px,
            "candidates": self.candidates,
            "orientations_searched": self.orientations_searched,
            "model": self.model,
            "worst_residual_px": self.worst_residual_px,
        }


@dataclass(frozen=True)
class Extraction:
    """What :func:`extract` read: the fields of ``dotveil-cli extract --json``,
    plus the decoded plane and the fold as arrays.

    Attributes:
        decision: ``"found"``, ``"not found"`` or ``"undecided"`` (too little
            of the picture carries a bit to decide); ``None`` without a mark.
        bit_error_rate: the folded plane against the mark's own bit plane
            (an undecided pixel counts as an error); ``None`` without a mark.
        block_error_rate: per block, over the blocks that carry a bit.
        false_alarm_probability: at most how likely a picture without this
            mark would agree with it as well, after every alignment tried
            (may be 0.0 below what a float holds: see ``log10_false_alarm``).
        blocks, blocks_with_bit: the blocks of the grid found, and those that
            carry a bit.
        offset: ``(dx, dy)``: pixel (dx, dy) starts a block.
        mark_size: ``(width, height)`` of the fold, ``None`` when not folded.
        registration: a :class:`Registration` when the copy was registered
            and that decode kept, else ``None``.
        text: with ``text=True``, the text read (``None`` when none was);
            ``text_bytes`` holds its exact bytes.
        version, ecc: the QR symbol's version and level, with a text.
        plane: ``(block_rows, block_columns)`` int32, every block's evidence:
            positive for bit 1, negative for 0, 0 where no bit can be told; its
            size is the confidence (``numpy.sign(plane)`` gives the bits).
        folded: ``mark_size[::-1]`` int64, the fold's evidence per mark pixel
            (the same signs), or ``None``.
        period: without mark, size or text, the tile period found, or ``None``.
        alignments: how many alignments the false-alarm bound allows for.
        log10_false_alarm: the false-alarm bound's logarithm (with a mark),
            which holds where the probability itself is below what a float
            holds.
        registration_model: ``"none"`` when not registered, else the
            registration's ``model``.
        print_corners: a registered copy's print: its four corners in the
            copy, ``((x, y), ...)``, top-left, top-right, bottom-right,
            bottom-left of the picture; ``None`` when not registered.
        print_coverage: the share of the copy's area the print covers (0..1).
        halftone: False when the picture shows no halftone at all (never
            marked, or a photo with no print in it).
        registration_candidates: every registered candidate decoded, as
            dicts (model, scale, angle, anisotropy, shear, orientation,
            refined, residual_px, worst_residual_px, vote, score,
            bit_error_rate, outcome); ``outcome`` is ``"kept"``,
            ``"outscored"``, ``"plain-better"``, ``"plain-repeats-better"``
            or ``"no-text"``.
        candidates_not_decoded: those the search found but did not decode.
        unreadable_scale: with a mark not found, the scale the copy was seen
            at when that is below about 0.6, where the halftone's detail is
            past the copy's Nyquist frequency; else ``None``.
        equivalent_forms: with a mark, the forms of it this halftone cannot
            tell from the mark itself: its inverse mirrored left-right (a flip
            swaps the bit), so a mark that is its own mirror image is also
            found in copies marked with its inverse.
    """

    decision: Optional[str]
    bit_error_rate: Optional[float]
    block_error_rate: Optional[float]
    false_alarm_probability: Optional[float]
    blocks: int
    blocks_with_bit: int
    offset: Tuple[int, int]
    mark_size: Optional[Tuple[int, int]]
    registration: Optional[Registration]
    text: Optional[str]
    text_bytes: Optional[bytes]
    version: Optional[int]
    ecc: Optional[str]
    plane: npt.NDArray[np.int32] = field(repr=False)
    folded: Optional[npt.NDArray[np.int64]] = field(repr=False)
    period: Optional[Tuple[int, int]] = None
    alignments: float = 0.0
    log10_false_alarm: Optional[float] = None
    text_asked: bool = field(default=False, repr=False)
    equivalent_forms: Tuple[str, ...] = ()
    registration_model: str = "none"
    print_corners: Optional[Tuple[Tuple[float, float], ...]] = None
    print_coverage: Optional[float] = None
    halftone: bool = True
    registration_candidates: Tuple[Dict[str, Any], ...] = field(default=(), repr=False)
    candidates_not_decoded: int = 0
    unreadable_scale: Optional[float] = None

    @property
    def found(self) -> bool:
        """True when a mark was given and found (or, with ``text=True``, a text read)."""
        if self.text_asked:
            return self.text is not None
        return self.decision == "found"

    def to_dict(self) -> Dict[str, Any]:
        """The object ``dotveil-cli extract --json`` prints, key for key (tuples as lists)."""
        result: Dict[str, Any] = {
            "bit_error_rate": self.bit_error_rate,
            "block_error_rate": self.block_error_rate,
            "false_alarm_probability": self.false_alarm_probability,
            "decision": self.decision,
            "blocks": self.blocks,
            "blocks_with_bit": self.blocks_with_bit,
            "offset": list(self.offset),
            "mark_size": list(self.mark_size) if self.mark_size is not None else None,
            "registration": self.registration.to_dict() if self.registration is not None else None,
            "registration_model": self.registration_model,
            "print_corners": [list(c) for c in self.print_corners] if self.print_corners is not None else None,
            "print_coverage": self.print_coverage,
            "halftone": self.halftone,
            "registration_candidates": [dict(c) for c in self.registration_candidates],
            "candidates_not_decoded": self.candidates_not_decoded,
            "unreadable_scale": self.unreadable_scale,
        }
        if self.text_asked:
            result["text"] = self.text
            result["version"] = self.version
            result["ecc"] = self.ecc
        if self.equivalent_forms:
            result["equivalent_forms"] = list(self.equivalent_forms)
        return result


_REGISTER = ("auto", "always", "never")
# As `extract --json` lists them with a mark.
_EQUIVALENT_FORMS = ("inverse flipped left-right",)


def _rate(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise UsageError(f"{what} must be a number from 0 to 1, not {value!r}")
    rate = float(value)
    if not 0.0 <= rate <= 1.0:  # NaN fails too
        raise UsageError(f"{what} must be a number from 0 to 1, not {value!r}")
    return rate


def extract(
    image: ImageLike,
    *,
    mark: Optional[ImageLike] = None,
    mark_size: Optional[Tuple[int, int]] = None,
    text: bool = False,
    register: str = "auto",
    max_errors: float = 0.05,
    max_false_alarm: float = 1e-6,
) -> Extraction:
    """Read the hidden bit plane back out of ``image``, without the cover,
    as ``dotveil-cli extract --json`` does.

    Every 4 x 4 block votes for the bit whose dither matrix explains its
    samples best (grey levels count, so a copy through JPEG, blur or noise
    still decodes); the block grid is found among its 16 offsets, so a crop
    decodes too.

    Args:
        image: ``(height, width, 3)`` uint8, the marked copy.
        mark: the original watermark picture: the plane is folded to its
            size at its best cyclic shift and a verdict given.
        mark_size: ``(width, height)`` to fold to without the mark (the fold
            may be a cyclic shift of the watermark).
        text: read a text hidden by :func:`embed_text`.
        register: ``"auto"`` registers a rescaled, rotated or scanned copy
            only when it does not decode as it is; ``"always"``; ``"never"``.
        max_errors: with a mark, the folded bit-error rate above which the
            mark counts as not found.
        max_false_alarm: with a mark, the false-alarm probability above which
            the mark counts as not found.

    Without ``mark``, ``mark_size`` or ``text`` the tile period is found from
    the plane itself and the plane folded to it.

    Raises:
        UsageError: options that cannot go together, or out of range.
        TypeError: an array that is not H x W x 3 uint8.
    """
    text = _flag(text, "text")
    if mark is not None and mark_size is not None:
        raise UsageError("mark and mark_size cannot be given together")
    if text and (mark is not None or mark_size is not None):
        raise UsageError("text=True cannot be given with mark or mark_size")
    if register not in _REGISTER:
        raise UsageError(f"register must be 'auto', 'always' or 'never', not {register!r}")
    errors = _rate(max_errors, "max_errors")
    false_alarm = _rate(max_false_alarm, "max_false_alarm")
    width = height = 0
    if mark is not None:
        target = "mark"
    elif mark_size is not None:
        target = "size"
        whole = isinstance(mark_size, (tuple, list)) and len(mark_size) == 2 and all(
            isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in mark_size
        )
        if whole:
            width, height = int(mark_size[0]), int(mark_size[1])
        if not whole or not (1 <= width < 2**31 and 1 <= height < 2**31):
            raise UsageError(f"mark_size must be (width, height), two whole numbers from 1, not {mark_size!r}")
    elif text:
        target = "text"
    else:
        target = "blind"
    found = _dotveil.extract(image, mark, width, height, target, register, errors, false_alarm)
    registration = found.pop("registration")
    raw = found.pop("text")
    return Extraction(
        registration=Registration(**registration) if registration is not None else None,
        text=raw.decode("utf-8", errors="replace") if raw is not None else None,
        text_bytes=raw,
        text_asked=text,
        equivalent_forms=_EQUIVALENT_FORMS if mark is not None else (),
        **found,
    )


def _extraction(found: Dict[str, Any], text_asked: bool, with_mark: bool) -> Extraction:
    registration = found.pop("registration")
    raw = found.pop("text")
    return Extraction(
        registration=Registration(**registration) if registration is not None else None,
        text=raw.decode("utf-8", errors="replace") if raw is not None else None,
        text_bytes=raw,
        text_asked=text_asked,
        equivalent_forms=_EQUIVALENT_FORMS if with_mark else (),
        **found,
    )


@dataclass(frozen=True)
class CombinedCopy:
    """One copy of :func:`extract_combined`.

    Attributes:
        alone: the copy as :func:`extract` reads it alone. With ``text=True``,
            when it reads no text alone, the plane it gave the sum instead (its
            plain or a registered one, with that ``registration``).
        combined: whether its evidence joined the sum.
        support: with ``text=True``, how far its evidence agrees with the
            text read, in standard deviations above chance (0: not measured).
    """

    alone: Extraction
    combined: bool
    support: float = 0.0


@dataclass(frozen=True)
class CombinedExtraction:
    """What :func:`extract_combined` read: the fields of
    ``dotveil-cli extract IMAGE... --combine --json``.

    Attributes:
        decision, bit_error_rate, block_error_rate, false_alarm_probability,
            log10_false_alarm: with a mark, the sum against it (as in
            :class:`Extraction`); ``None`` with a text.
        mark_size: ``(width, height)`` of the sum (with a text: the symbol's,
            when one was read).
        text, text_bytes, version, ecc: with ``text=True``, the text the copies
            give and its symbol; ``None`` when none.
        conflict: with ``text=True``, copies read different texts alone, or
            the sum one a copy read alone contradicts (then no text).
        alignments, log10_alignments: the alignments counted (with a mark,
            those the false-alarm bound allows for: the mark's shifts once,
            every joined copy's grid offsets and registration tries).
        copies: a :class:`CombinedCopy` per copy, in the order given.
        folded: the sum's evidence, ``mark_size[::-1]`` int64 (with a text,
            the symbol upright), or ``None``.
    """

    decision: Optional[str]
    bit_error_rate: Optional[float]
    block_error_rate: Optional[float]
    false_alarm_probability: Optional[float]
    log10_false_alarm: Optional[float]
    mark_size: Optional[Tuple[int, int]]
    text: Optional[str]
    text_bytes: Optional[bytes]
    version: Optional[int]
    ecc: Optional[str]
    conflict: bool
    alignments: float
    log10_alignments: float
    copies: Tuple[CombinedCopy, ...]
    folded: Optional[npt.NDArray[np.int64]] = field(repr=False, default=None)
    text_asked: bool = field(default=False, repr=False)
    equivalent_forms: Tuple[str, ...] = ()

    @property
    def found(self) -> bool:
        """True when the mark was found in the sum (or, with ``text=True``, a text given)."""
        if self.text_asked:
            return self.text is not None
        return self.decision == "found"

    def to_dict(self, images: Optional[Sequence[str]] = None) -> Dict[str, Any]:
        """The object ``extract --combine --json`` prints, key for key (tuples as
        lists); ``images``, the copies' file names, gives each copy's
        ``image`` key too."""
        each = []
        for k, copy in enumerate(self.copies):
            a = copy.alone
            d: Dict[str, Any] = {"image": images[k]} if images is not None else {}
            if self.text_asked:
                d.update(blocks=a.blocks, blocks_with_bit=a.blocks_with_bit, offset=list(a.offset),
                         registration=a.registration.to_dict() if a.registration is not None else None,
                         text=a.text, version=a.version, ecc=a.ecc, support=copy.support)
            else:
                d.update(bit_error_rate=a.bit_error_rate, false_alarm_probability=a.false_alarm_probability,
                         decision=a.decision, blocks=a.blocks, blocks_with_bit=a.blocks_with_bit,
                         offset=list(a.offset),
                         registration=a.registration.to_dict() if a.registration is not None else None,
                         alignments=a.alignments)
            d["combined"] = copy.combined
            each.append(d)
        result: Dict[str, Any] = {
            "bit_error_rate": self.bit_error_rate,
            "block_error_rate": self.block_error_rate,
            "false_alarm_probability": self.false_alarm_probability,
            "decision": self.decision,
            "mark_size": list(self.mark_size) if self.mark_size is not None else None,
        }
        if self.text_asked:
            result.update(text=self.text, version=self.version, ecc=self.ecc, conflict=self.conflict)
        result.update(alignments=self.alignments, log10_alignments=self.log10_alignments, copies=each)
        if self.equivalent_forms:
            result["equivalent_forms"] = list(self.equivalent_forms)
        return result


def extract_combined(
    images: Sequence[ImageLike],
    *,
    mark: Optional[ImageLike] = None,
    text: bool = False,
    register: str = "auto",
    max_errors: float = 0.05,
    max_false_alarm: float = 1e-6,
) -> CombinedExtraction:
    """Read 2 to :data:`MAX_COMBINED_COPIES` copies of one print together (a
    burst of photos, several scans), as ``dotveil-cli extract IMAGE...
    --combine --json`` does.

    Each copy is read and registered as :func:`extract` reads it; their
    evidence is lined up by itself (never by the mark or a text) and added.
    With ``mark``, the sum is judged against it, and the false-alarm bound
    counts every alignment tried in every copy. With ``text=True``, the
    symbol is read from the sum at the sizes the copies agree best at; every
    copy in the sum must carry the text read (one that does not is left out),
    and a copy that reads a text alone must read the same one, or there is no
    text. Copies too damaged to be read alone can be read together.

    Args:
        images: the copies, each ``(height, width, 3)`` uint8.
        mark: the original watermark picture.
        text: read a text hidden by :func:`embed_text` instead.
        register, max_errors, max_false_alarm: as for :func:`extract`.

    Raises:
        UsageError: not 2 to :data:`MAX_COMBINED_COPIES` copies, an empty one,
            neither or both of ``mark`` and ``text`` (blind, a sum would have
            nothing to be judged by), or options out of range.
        TypeError: an array that is not H x W x 3 uint8.
    """
    text = _flag(text, "text")
    if isinstance(images, (str, bytes)) or not isinstance(images, Sequence):
        raise TypeError(f"images must be a sequence of images, not {type(images).__name__}")
    if not 2 <= len(images) <= MAX_COMBINED_COPIES:
        raise UsageError(f"extract_combined wants 2 to {MAX_COMBINED_COPIES} images, not {len(images)}")
    if mark is not None and text:
        raise UsageError("text=True cannot be given with mark")
    if mark is None and not text:
        raise UsageError("extract_combined needs mark or text=True")
    if register not in _REGISTER:
        raise UsageError(f"register must be 'auto', 'always' or 'never', not {register!r}")
    errors = _rate(max_errors, "max_errors")
    false_alarm = _rate(max_false_alarm, "max_false_alarm")
    found = _dotveil.extract_combined(list(images), mark, "text" if text else "mark", register, errors, false_alarm)
    raw = found.pop("text")
    copies = tuple(
        CombinedCopy(alone=_extraction(c["alone"], text, mark is not None), combined=c["combined"], support=c["support"])
        for c in found.pop("copies")
    )
    return CombinedExtraction(
        text=raw.decode("utf-8", errors="replace") if raw is not None else None,
        text_bytes=raw,
        copies=copies,
        text_asked=text,
        equivalent_forms=_EQUIVALENT_FORMS if mark is not None else (),
        **found,
    )
