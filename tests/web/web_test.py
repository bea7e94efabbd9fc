#!/usr/bin/python3
"""The page (web/dist/) in headless Chromium: marking against dotveil-cli's
pixels, checking marked, unmarked, turned and photographed copies, the
camera, hostile files, and that nothing goes over the network once loaded.

Environment: DOTVEIL_CLI (the native dotveil-cli), DOTVEIL_WEB_DIST (the
built page; without it the test is skipped with status 77).
"""

import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLES = os.path.join(ROOT, "samples")
COVER = os.path.join(SAMPLES, "cover.bmp")
WATERMARK = os.path.join(SAMPLES, "watermark.bmp")
DIST = os.environ.get("DOTVEIL_WEB_DIST", "")
CLI = os.environ.get("DOTVEIL_CLI", os.path.join(ROOT, "build", "cli", "dotveil-cli"))
# Markup and a script of another kind: the text must come back as these very characters.
TEXT = "copy 0042 for 山田 <b>&amp;</b>"

if not DIST or not os.path.isfile(os.path.join(DIST, "index.html")):
    print("web_test: no built page (scripts/web.sh builds web/dist/); skipped")
    sys.exit(77)

from PIL import Image  # noqa: E402


def cli(*args):
    return subprocess.run([CLI, *args], check=False, capture_output=True)


def pixels(data):
    image = Image.open(io.BytesIO(data) if isinstance(data, bytes) else data)
    return image.size, image.convert("RGB").tobytes()


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_declaring(width, height, rows=b""):
    """A PNG that declares width x height pixels and holds what rows gives."""
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(rows)) + png_chunk(b"IEND", b""))


def write_y4m(path, image, frames=3):
    """A YUV 4:2:0 file Chromium's fake camera plays, of one picture."""
    width, height = image.size
    width -= width % 2
    height -= height % 2
    ycc = image.convert("RGB").crop((0, 0, width, height)).convert("YCbCr")
    y, cb, cr = ycc.split()
    half = (width // 2, height // 2)
    planes = y.tobytes() + cb.resize(half, Image.BOX).tobytes() + cr.resize(half, Image.BOX).tobytes()
    with open(path, "wb") as out:
        out.write(f"YUV4MPEG2 W{width} H{height} F10:1 Ip A1:1 C420jpeg\n".encode())
        for _ in range(frames):
            out.write(b"FRAME\n" + planes)


class Fixtures:
    """The copies every test reads, made once: by dotveil-cli, and attacked with PIL."""

    def __init__(self, folder):
        self.folder = folder
        self.marked = self.path("marked.png")
        self.text = self.path("text.png")
        self.rotated = self.path("rotated.jpg")
        for args in (("embed", COVER, WATERMARK, self.marked), ("embed", "--text", TEXT, COVER, self.text)):
            result = cli(*args)
            assert result.returncode == 0, result.stderr
        # Enlarged 1.5 x, turned 7 degrees (as a print photographed askew) and saved as JPEG.
        marked = Image.open(self.marked).convert("RGB")
        turned = marked.resize((960, 720), Image.BICUBIC).rotate(7, resample=Image.BICUBIC, expand=True,
                                                                   fillcolor=(255, 255, 255))
        turned.save(self.rotated, quality=92)
        # The text's copy as the camera sees it, a little smaller, on a white table.
        photo = Image.new("RGB", (720, 560), (255, 255, 255))
        photo.paste(Image.open(self.text).convert("RGB"), (40, 40))
        self.camera = self.path("camera.y4m")
        write_y4m(self.camera, photo)

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)
        return self.path(name)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="dotveil-web-test-")
        cls.files = Fixtures(cls.scratch.name)
        cls.server = harness.serve(DIST)
        cls.url = cls.server.__enter__()
        cls.browser_context = harness.browser(fake_video=cls.files.camera)
        cls.driver = cls.browser_context.__enter__()
        harness.open_page(cls.driver, cls.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser_context.__exit__(None, None, None)
        cls.server.__exit__(None, None, None)
        cls.scratch.cleanup()

    def setUp(self):
        self.driver.refresh()
        harness.open_page(self.driver, self.url)

    # -- helpers -----------------------------------------------------------

    def status(self, element_id):
        return harness.text_of(self.driver, element_id)

    def load(self, element_id, path, expect=None):
        """Chooses a file for the Mark panel and waits for its line: one with
        `expect` in it, or (without) a refusal."""
        self.driver.execute_script("const s = document.getElementById('mark-status'); s.textContent = ''; s.className = 'status';")
        harness.choose(self.driver, element_id, path)
        return harness.wait_for(self.driver, lambda d: (expect and expect in self.status("mark-status")) or
                                self.error("mark-status"), what=f"{element_id} to load")

    def error(self, element_id):
        classes = self.driver.find_element("id", element_id).get_attribute("class")
        return "error" in classes.split()

    def embed(self):
        self.driver.find_element("id", "embed").click()
        harness.wait_for(self.driver, lambda d: self.status("mark-status").startswith("Embedded") or
                         self.error("mark-status"), what="the embedding")
        self.assertFalse(self.error("mark-status"), self.status("mark-status"))
        return harness.download_bytes(self.driver)

    def check(self, path, done=("Mark found", "Mark not found", "Too little", "Text found", "No text found")):
        self.driver.execute_script("const v = document.getElementById('verdict'); v.textContent = ''; v.className = 'verdict';")
        harness.choose(self.driver, "check-file", path)
        harness.wait_for(self.driver, lambda d: any(self.status("verdict").startswith(w) for w in done) or
                         self.error("verdict"), what=f"the check of {os.path.basename(path)}")
        return self.status("verdict")

    def use_mark(self):
        harness.choose(self.driver, "check-mark", WATERMARK)
        harness.wait_for(self.driver, lambda d: "Watermark to check for" in self.status("verdict"),
                         what="the mark to load")

    # -- Mark --------------------------------------------------------------

    def test_download_has_the_command_lines_pixels(self):
        # The same pixels as dotveil-cli embed, and with libpng's defaults the very bytes.
        cases = [("a watermark picture", None, ("embed", COVER, WATERMARK)),
                 ("a text", TEXT, ("embed", "--text", TEXT, COVER))]
        for name, text, args in cases:
            with self.subTest(name):
                self.driver.refresh()
                harness.open_page(self.driver, self.url)
                self.load("cover", COVER, "Cover: 640 × 480")
                if text is None:
                    self.load("watermark", WATERMARK, "Watermark: 64 × 64")
                else:
                    self.driver.find_element("id", "text").send_keys(text)
                page = self.embed()
                expected = self.files.path("expected.png")
                self.assertEqual(cli(*args, expected).returncode, 0)
                self.assertEqual(pixels(page), pixels(expected))
                self.assertEqual(cli(*args[:1], "--png-writer", "libpng", *args[1:], expected).returncode, 0)
                with open(expected, "rb") as data:
                    self.assertEqual(page, data.read())

    def test_text_too_long_is_refused_with_its_limit(self):
        self.load("cover", COVER, "Cover:")
        self.driver.find_element("id", "text").send_keys("x" * 400)
        self.driver.find_element("id", "embed").click()
        harness.wait_for(self.driver, lambda d: self.error("mark-status"), what="the refusal")
        self.assertIn("at most 230 characters", self.status("mark-status"))
        self.assertIsNone(harness.download_bytes(self.driver))

    def test_failed_cover_load_keeps_the_cover_before(self):
        self.load("cover", COVER, "Cover: 640 × 480")
        self.load("cover", self.files.write("junk.png", b"\x89PNG\r\n\x1a\n" + b"\0" * 40))
        self.assertTrue(self.error("mark-status"))
        self.load("watermark", WATERMARK, "Watermark:")
        page = self.embed()
        self.assertEqual(pixels(page)[0], (640, 480))

    # -- Check -------------------------------------------------------------

    def test_checks_agree_with_the_command_line(self):
        self.use_mark()
        cases = [("marked", self.files.marked, "Mark found"),
                 ("unmarked", COVER, "Mark not found"),
                 ("turned JPEG", self.files.rotated, "Mark found")]
        for name, path, verdict in cases:
            with self.subTest(name):
                self.assertEqual(self.check(path), verdict)
                page = self.driver.execute_script("return window.dotveilLastCheck")
                figures = json.loads(cli("extract", path, "--mark", WATERMARK, "--json").stdout)
                self.assertEqual(page["decision"], figures["decision"])
                self.assertEqual(page["bitErrorRate"], figures["bit_error_rate"])
                self.assertEqual(page["blocksWithBit"], figures["blocks_with_bit"])
                # The same figure to the last digit: the shifts the bound samples are
                # drawn alike whatever the C++ library (libc++ here, libstdc++ native).
                p = figures["false_alarm_probability"]
                self.assertEqual(page["statistic"]["falseAlarmProbability"], p)
                self.assertEqual(self.status("false-alarm"), f"False-alarm probability: at most {float(f'{p:.4g}'):g}")
                registration = self.status("registration")
                if figures["registration"] is None:
                    self.assertIsNone(page["registration"])
                    self.assertTrue(registration.startswith("Read as it is"), registration)
                else:
                    for key in ("scale", "angle", "anisotropy", "shear"):
                        self.assertAlmostEqual(page["registration"][key], figures["registration"][key], places=6)
                    self.assertEqual(page["registration"]["orientation"], figures["registration"]["orientation"])
                    self.assertIn("1.50× the size, turned 7.0° anticlockwise", registration)
        # The fold is shown beside the original.
        self.assertTrue(self.driver.execute_script(
            "return !document.getElementById('folded-figure').hidden && !document.getElementById('original-figure').hidden"))

    def test_text_is_read_and_shown_as_text(self):
        self.assertEqual(self.check(self.files.text), "Text found")
        self.assertEqual(self.status("found-text"), TEXT)
        # Not markup: the element holds one text node and no element.
        self.assertEqual(self.driver.execute_script("return document.getElementById('found-text').children.length"), 0)
        self.assertEqual(self.check(COVER), "No text found")
        self.assertEqual(self.status("found-text"), "")

    def test_camera_reads_the_text(self):
        self.driver.find_element("id", "camera").click()
        harness.wait_for(self.driver, lambda d: self.status("verdict") == "Text found", timeout=90,
                         what="the camera to read the text")
        self.assertEqual(self.status("found-text"), TEXT)
        # Found: the camera is stopped.
        self.assertEqual(self.driver.find_element("id", "camera").get_attribute("aria-pressed"), "false")

    def test_hostile_files_give_a_message_and_the_page_goes_on(self):
        rows = b"".join(b"\0" + b"\x80" * 3 * 8 for _ in range(8))
        with open(COVER, "rb") as cover:
            bitmap16 = bytearray(cover.read(54 + 3 * 16))
        bitmap16[28:30] = struct.pack("<H", 16)
        cases = [
            ("not a picture", b"GIF87a\0\0" + bytes(range(64)), "not a picture this page can read"),
            ("a PNG cut short", png_declaring(64, 64, rows)[:-30], "cannot be read"),
            ("a 16-bit bitmap", bytes(bitmap16), "Only 8- and 24-bit bitmaps"),
            ("a 30000 x 30000 bomb", png_declaring(30000, 30000, b"\0" * 1000), "too large for this page"),
            # A kind only the browser decodes.
            ("a 30000 x 30000 GIF", b"GIF89a" + struct.pack("<HHBBB", 30000, 30000, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
             + b"\x2c" + struct.pack("<HHHHB", 0, 0, 30000, 30000, 0) + b"\x02\x02\x4c\x01\x00\x3b",
             "too large for this page"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                path = self.files.write(f"hostile-{len(data)}.bin", data)
                verdict = self.check(path)
                self.assertTrue(self.error("verdict"), verdict)
                self.assertIn(message, verdict)
                # And as a cover.
                self.load("cover", path)
                self.assertIn(message, self.status("mark-status"))
        # The core still answers.
        self.assertEqual(self.check(self.files.text), "Text found")

    # -- Loading -----------------------------------------------------------

    def test_no_request_after_loading_and_offline_once_loaded(self):
        self.driver.execute_async_script("navigator.serviceWorker.ready.then(() => arguments[0]())")
        harness.network_requests(self.driver)  # what loading fetched
        self.load("cover", COVER, "Cover:")
        self.driver.find_element("id", "text").send_keys(TEXT)
        self.embed()
        self.check(self.files.text)
        self.use_mark()
        self.check(self.files.rotated)
        sent = [url for url in harness.network_requests(self.driver) if not url.startswith(("blob:", "data:"))]
        self.assertEqual(sent, [])
        # With the server gone, the page still opens and checks, from its service worker.
        with harness.browser() as other:
            with harness.serve(DIST) as url:
                harness.open_page(other, url)
                other.execute_async_script("navigator.serviceWorker.ready.then(() => arguments[0]())")
            other.refresh()
            harness.open_page(other, url)
            harness.choose(other, "check-file", self.files.text)
            harness.wait_for(other, lambda d: harness.text_of(d, "found-text") == TEXT, what="the offline check")

    def test_phone_width_labels_and_keys(self):
        with harness.browser() as other:
            other.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                  {"width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
            harness.open_page(other, self.url)
            harness.choose(other, "cover", COVER)
            harness.wait_for(other, lambda d: "Cover" in harness.text_of(d, "mark-status"))
            other.find_element("id", "text").send_keys(TEXT)
            # Nothing wider than the phone: no sideways scrolling.
            self.assertLessEqual(other.execute_script("return document.documentElement.scrollWidth"), 360)
            # Every control has a label or a name of its own.
            unnamed = other.execute_script("""
                return [...document.querySelectorAll('input, button, a.button')].filter((e) =>
                  !(e.labels && e.labels.length) && !e.textContent.trim() && !e.getAttribute('aria-label')).map((e) => e.id)""")
            self.assertEqual(unnamed, [])
            # Embed from the keyboard, and the download then takes the focus in turn.
            other.execute_script("document.getElementById('embed').focus()")
            other.switch_to.active_element.send_keys("\n")
            harness.wait_for(other, lambda d: harness.text_of(d, "mark-status").startswith("Embedded"))
            self.assertEqual(other.execute_script("return document.getElementById('download').tabIndex"), 0)

    def test_japanese_browser_gets_japanese(self):
        with harness.browser(language="ja") as other:
            harness.open_page(other, self.url)
            self.assertEqual(other.execute_script("return document.documentElement.lang"), "ja")
            self.assertEqual(harness.text_of(other, "embed"), "埋め込む")
            harness.choose(other, "check-file", self.files.text)
            harness.wait_for(other, lambda d: harness.text_of(d, "verdict") == "文字が見つかりました",
                             what="the Japanese verdict")


if __name__ == "__main__":
    unittest.main(verbosity=2)
