"""The exceptions of dotveil, and their English wording.

The core reports a failure as a kind and figures (which reader, errno, a
short detail); this is the one place where the Python package words them.
The extension module calls the factories at the bottom.
"""

from __future__ import annotations

import os
from typing import List, Optional, Tuple


class Error(Exception):
    """Every failure dotveil reports is an instance of this class."""


class LoadError(Error, OSError):
    """A picture file could not be read.

    Attributes:
        path: the file as named.
        kind: the core's result, e.g. ``"DibTruncated"``, ``"DibUnknownFormat"``.
        format: the reader that answered: ``"bmp"``, ``"png"``, ``"jpeg"``,
            ``"tiff"``, ``"webp"`` or ``"unknown"``.
        errno: the system's error number, or 0 (``strerror`` its text, or "").
        detail: a short phrase from the reader, or ``""``.
    """

    def __init__(self, message: str, *, path: str, kind: str, format: str, errno: int, detail: str) -> None:
        Exception.__init__(self, message)
        self.path = path
        self.filename = path
        self.kind = kind
        self.format = format
        self.errno = errno
        self.strerror = os.strerror(errno) if errno else ""
        self.detail = detail

    def __str__(self) -> str:
        return str(self.args[0])


class SaveError(Error, OSError):
    """A picture could not be written. An existing file is left as it was.

    Attributes:
        path: the file as named.
        stage: where the save stopped, e.g. ``"create"``, ``"write"``,
            ``"too_many_colours"``.
        errno: the system's error number, or 0 (``strerror`` its text, or "").
        leftovers: what a failed save made and could not remove again, as
            ``(kind, errno, path)`` tuples (normally none).
    """

    def __init__(self, message: str, *, path: str, stage: str, errno: int,
                 leftovers: List[Tuple[str, int, str]]) -> None:
        Exception.__init__(self, message)
        self.path = path
        self.filename = path
        self.stage = stage
        self.errno = errno
        self.strerror = os.strerror(errno) if errno else ""
        self.leftovers = leftovers

    def __str__(self) -> str:
        return str(self.args[0])


class UsageError(Error, ValueError):
    """An argument the functions cannot take (an empty image, an unknown option value)."""


class OutOfMemoryError(Error, MemoryError):
    """The core could not get the memory the work needs; nothing was changed."""


_LOAD_TEXT = {
    "DibOpenFailed": "cannot be opened for reading",
    "DibUnsupportedDepth": "unsupported colour depth (only 8 and 24 bits per pixel can be read)",
    "DibInvalidImage": "not a usable picture (bad size or header)",
    "DibTruncated": "the file is shorter than the image its header declares",
    "DibTooLarge": "the image is larger than the pixel limit",
    "DibNotRegularFile": "not a regular file (a named pipe, device or socket is never read)",
    "DibReadFailed": "read error",
    "DibUnknownFormat": "not a bitmap, PNG, JPEG, TIFF or WebP file",
}

_SAVE_TEXT = {
    "no_image": "there is no image to save",
    "out_of_memory": "not enough memory to save the image",
    "cancelled": "cancelled",
    "create": "cannot create the file",
    "open_for_writing": "cannot open the file for writing",
    "no_pipe_reader": "no process is reading the named pipe",
    "block_device": "is a block device, which a save never writes over",
    "socket": "is a socket, which cannot be written as a file",
    "write": "write error",
    "set_mode": "cannot set the file mode",
    "replace": "cannot replace the file",
    "png_start": "libpng could not start",
    "png_write": "libpng could not write the image",
    "too_many_colours": "the picture has more than 16 colours, too many for palette=True",
    "flush_folder": "saved, but the folder could not be flushed to disk",
}


def _reason(errno: int) -> str:
    return f": {os.strerror(errno)}" if errno else ""


def load_error(raw: bytes, kind: str, format: str, errno: int, detail: str) -> LoadError:
    path = os.fsdecode(raw)
    text = _LOAD_TEXT.get(kind, "cannot be read")
    if detail:
        text += f": {detail}"
    text += _reason(errno)
    return LoadError(f"{path}: {text}", path=path, kind=kind, format=format, errno=errno, detail=detail)


def save_error(raw: bytes, stage: str, errno: int, raw_leftovers: List[Tuple[str, int, bytes]]) -> SaveError:
    path = os.fsdecode(raw)
    leftovers = [(kind, error, os.fsdecode(left)) for kind, error, left in raw_leftovers]
    text = f"{path}: {_SAVE_TEXT.get(stage, 'cannot save the image')}{_reason(errno)}"
    for kind, error, left in leftovers:
        what = "the temporary file" if kind == "temporary" else "the file made for the link"
        text += f"; {what} {left} could not be removed{_reason(error)}"
    return SaveError(text, path=path, stage=stage, errno=errno, leftovers=leftovers)


def usage_error(message: str) -> UsageError:
    return UsageError(message)


def memory_error(what: Optional[str] = None) -> OutOfMemoryError:
    return OutOfMemoryError(what or "not enough memory for the work")
