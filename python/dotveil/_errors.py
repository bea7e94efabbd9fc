"""The exceptions of dotveil.

The library reports a failure by its kind and one English line; the
extension module raises the class of its kind with that line.
"""

from __future__ import annotations


class Error(Exception):
    """Every failure dotveil reports is an instance of this class."""


class LoadError(Error, OSError):
    """A picture file could not be read: missing, unreadable, not a picture
    of a known kind, damaged, truncated or too large (the message says which)."""


class SaveError(Error, OSError):
    """A picture could not be written. An existing file is left as it was,
    and nothing is left behind."""


class UsageError(Error, ValueError):
    """An argument the functions cannot take (an empty image, an unknown option value)."""


class OutOfMemoryError(Error, MemoryError):
    """The core could not get the memory the work needs; nothing was changed."""


# Shown as dotveil.LoadError and so on, where users name them.
for _class in (Error, LoadError, SaveError, UsageError, OutOfMemoryError):
    _class.__module__ = "dotveil"
del _class
