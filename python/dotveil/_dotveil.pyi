# The extension module under dotveil/__init__.py, over libdotveil; call the package's functions instead.
from typing import Any, Dict, Optional, Sequence

import numpy as np
import numpy.typing as npt

VERSION: str
def load(path: bytes, allow_truncated: bool, max_pixels: int) -> npt.NDArray[np.uint8]: ...
def save(path: bytes, image: Any, format: str, fast: bool, palette: int, dpi: int) -> None: ...
def embed(cover: Any, watermark: Any) -> npt.NDArray[np.uint8]: ...
def embed_text(cover: Any, text: bytes, level: str) -> npt.NDArray[np.uint8]: ...
def reveal(image: Any) -> npt.NDArray[np.uint8]: ...
def capacity(cover: Any) -> Dict[str, Any]: ...
def extract(
    image: Any,
    mark: Optional[Any],
    fold_width: int,
    fold_height: int,
    target: str,
    policy: str,
    max_errors: float,
    max_false_alarm: float,
) -> Dict[str, Any]: ...
def extract_combined(
    images: Sequence[Any],
    mark: Optional[Any],
    target: str,
    policy: str,
    max_errors: float,
    max_false_alarm: float,
) -> Dict[str, Any]: ...

MAX_COMBINED_COPIES: int
