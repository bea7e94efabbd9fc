# The extension module under dotveil/__init__.py; call the package's functions instead.
from typing import Any, Dict, Optional

import numpy as np

MAX_FOLD_PIXELS: int
VERSION: str

def load(path: bytes, allow_truncated: bool, max_pixels: int) -> np.ndarray: ...
def save(path: bytes, image: Any, format: str, fast: bool, palette: bool, dpi: int, libpng: bool) -> bytes: ...
def embed(cover: Any, watermark: Any) -> np.ndarray: ...
def embed_text(cover: Any, text: bytes, level: str) -> np.ndarray: ...
def reveal(image: Any) -> np.ndarray: ...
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
