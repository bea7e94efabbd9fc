#!/usr/bin/env python3
"""Checks that libpng (through its simplified reading interface, by ctypes),
PIL and tests/image/check_png.py all read NAME.png as the pixels of
NAME.bmp, for every NAME given. Prints one line a file; exit status 0 when
every reader agrees.

    png_readers.py FOLDER NAME...
"""
import ctypes
import ctypes.util
import pathlib
import subprocess
import sys

from PIL import Image


class PngImage(ctypes.Structure):
    _fields_ = [("opaque", ctypes.c_void_p), ("version", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("format", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("colormap_entries", ctypes.c_uint32), ("warning_or_error", ctypes.c_uint32),
                ("message", ctypes.c_char * 64)]


PNG_IMAGE_VERSION = 1
PNG_FORMAT_RGB = 2  # PNG_FORMAT_FLAG_COLOR


def with_libpng(path):
    lib = ctypes.CDLL(ctypes.util.find_library("png16") or "libpng16.so.16")
    image = PngImage(version=PNG_IMAGE_VERSION)
    if not lib.png_image_begin_read_from_file(ctypes.byref(image), str(path).encode()):
        raise ValueError(image.message.decode())
    image.format = PNG_FORMAT_RGB
    buffer = ctypes.create_string_buffer(image.width * image.height * 3)
    ok = lib.png_image_finish_read(ctypes.byref(image), None, buffer, 0, None)
    lib.png_image_free(ctypes.byref(image))
    if not ok:
        raise ValueError(image.message.decode())
    return buffer.raw


def main():
    folder, names = pathlib.Path(sys.argv[1]), sys.argv[2:]
    check = pathlib.Path(__file__).resolve().parent.parent / "tests" / "image" / "check_png.py"
    failures = 0
    for name in names:
        with Image.open(folder / f"{name}.bmp") as bmp:
            expected = bmp.convert("RGB").tobytes()
        # check_png.py reads every NAME.png of a folder against NAME.rgb.
        alone = folder / f"readers-{name}"
        alone.mkdir(exist_ok=True)
        (alone / "picture.rgb").write_bytes(expected)
        (alone / "picture.png").write_bytes((folder / f"{name}.png").read_bytes())
        with Image.open(folder / f"{name}.png") as png:
            pil = png.convert("RGB").tobytes()
        results = {"libpng": with_libpng(folder / f"{name}.png") == expected, "PIL": pil == expected,
                   "check_png.py": subprocess.run([sys.executable, str(check), str(alone)]).returncode == 0}
        print(f"{name}.png: " + ", ".join(f"{who} {'same pixels' if same else 'OTHER PIXELS'}"
                                          for who, same in results.items()))
        failures += not all(results.values())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
