#!/usr/bin/env python3
"""Writes the seed corpora of the JPEG, TIFF and WebP readers: small files of
the forms each reader takes, plus a few damaged or hostile ones, into
corpus-jpeg/, corpus-tiff/ and corpus-webp/ beside this script. Needs Pillow
(Debian's python3-pil), and cjpeg (libjpeg-turbo-progs) for the JPEG seeds
with restart markers and arithmetic coding. Run from anywhere."""

import io
import os
import shutil
import struct
import subprocess

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def picture(width, height, mode="RGB"):
    im = Image.new("RGB", (width, height))
    im.putdata([((x * 31 + y * 7) & 255, (x * 5 + y * 57) & 255, (x * y + 11) & 255)
                for y in range(height) for x in range(width)])
    return im.convert(mode) if mode != "RGB" else im


def saved(im, fmt, **options):
    out = io.BytesIO()
    im.save(out, fmt, **options)
    return out.getvalue()


def write(folder, name, data):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def exif_orientation(value):
    # One IFD, little-endian, with the orientation tag.
    return b"Exif\0\0II*\0" + struct.pack("<IHHHII", 8, 1, 0x0112, 3, 1, value) + b"\0\0\0\0"


def jpeg_with_size(data, width, height):
    at = data.index(b"\xff\xc0") if b"\xff\xc0" in data else data.index(b"\xff\xc2")
    return data[:at + 5] + struct.pack(">HH", height, width) + data[at + 9:]


def jpegs():
    rgb = picture(13, 11)
    write("corpus-jpeg", "rgb420_13x11.jpg", saved(rgb, "JPEG", quality=80))
    write("corpus-jpeg", "rgb444_13x11.jpg", saved(rgb, "JPEG", quality=95, subsampling=0))
    write("corpus-jpeg", "grey_9x7.jpg", saved(picture(9, 7, "L"), "JPEG"))
    write("corpus-jpeg", "progressive_17x9.jpg", saved(picture(17, 9), "JPEG", progressive=True))
    write("corpus-jpeg", "optimized_13x11.jpg", saved(rgb, "JPEG", optimize=True))
    write("corpus-jpeg", "cmyk_9x7.jpg", saved(picture(9, 7, "CMYK"), "JPEG"))
    write("corpus-jpeg", "exif6_13x11.jpg", saved(rgb, "JPEG", exif=exif_orientation(6)))
    write("corpus-jpeg", "exif3_13x11.jpg", saved(rgb, "JPEG", exif=exif_orientation(3)))
    base = saved(picture(37, 29), "JPEG", quality=70)
    # Restart markers and arithmetic coding, which Pillow does not write.
    if shutil.which("cjpeg"):
        ppm = saved(picture(37, 29), "PPM")
        for name, options in (("restarts_37x29.jpg", ["-restart", "2B"]), ("arithmetic_37x29.jpg", ["-arithmetic"])):
            made = subprocess.run(["cjpeg", "-quality", "70"] + options, input=ppm, capture_output=True, check=True)
            write("corpus-jpeg", name, made.stdout)
    write("corpus-jpeg", "damaged_cut_in_scan.jpg", base[:len(base) - 60])
    write("corpus-jpeg", "declares_gigapixels.jpg", jpeg_with_size(base, 65000, 65000))
    write("corpus-jpeg", "declares_large_in_tiny.jpg", jpeg_with_size(base, 20000, 20000))


def tiffs():
    rgb = picture(13, 11)
    write("corpus-tiff", "rgb_13x11.tif", saved(rgb, "TIFF"))
    write("corpus-tiff", "rgb_lzw_13x11.tif", saved(rgb, "TIFF", compression="tiff_lzw"))
    write("corpus-tiff", "rgb_deflate_13x11.tif", saved(rgb, "TIFF", compression="tiff_adobe_deflate"))
    write("corpus-tiff", "rgb_packbits_13x11.tif", saved(rgb, "TIFF", compression="packbits"))
    write("corpus-tiff", "rgb_jpeg_16x16.tif", saved(picture(16, 16), "TIFF", compression="jpeg"))
    write("corpus-tiff", "rgb_tiled_37x29.tif", saved(picture(37, 29), "TIFF", tile=(16, 16)))
    write("corpus-tiff", "rgba_9x7.tif", saved(picture(9, 7, "RGBA"), "TIFF"))
    write("corpus-tiff", "grey_9x7.tif", saved(picture(9, 7, "L"), "TIFF"))
    write("corpus-tiff", "grey16_9x7.tif", saved(picture(9, 7, "L").convert("I;16"), "TIFF"))
    write("corpus-tiff", "palette_13x11.tif", saved(picture(13, 11, "P"), "TIFF"))
    write("corpus-tiff", "bilevel_g4_37x29.tif", saved(picture(37, 29, "1"), "TIFF", compression="group4"))
    write("corpus-tiff", "cmyk_9x7.tif", saved(picture(9, 7, "CMYK"), "TIFF"))
    write("corpus-tiff", "orientation6_13x11.tif", saved(rgb, "TIFF", tiffinfo={274: 6}))
    pages = saved(rgb, "TIFF", save_all=True, append_images=[picture(7, 5)])
    write("corpus-tiff", "two_pages_13x11.tif", pages)
    big = bytearray(saved(picture(9, 7, "L"), "TIFF"))
    write("corpus-tiff", "damaged_cut.tif", bytes(big[:len(big) // 2]))
    write("corpus-tiff", "big_endian_header_only.tif", b"MM\0*\0\0\0\x08\0\0")


def webps():
    rgb = picture(13, 11)
    write("corpus-webp", "lossless_13x11.webp", saved(rgb, "WEBP", lossless=True))
    write("corpus-webp", "lossy_13x11.webp", saved(rgb, "WEBP", quality=80))
    write("corpus-webp", "lossless_alpha_9x7.webp", saved(picture(9, 7, "RGBA"), "WEBP", lossless=True))
    write("corpus-webp", "lossy_alpha_9x7.webp", saved(picture(9, 7, "RGBA"), "WEBP", quality=80))
    write("corpus-webp", "animated_9x7.webp",
          saved(picture(9, 7), "WEBP", save_all=True, append_images=[picture(9, 7, "L").convert("RGB")]))
    lossy = saved(picture(37, 29), "WEBP", quality=50)
    write("corpus-webp", "damaged_cut.webp", lossy[:len(lossy) // 2])


if __name__ == "__main__":
    jpegs()
    tiffs()
    webps()
