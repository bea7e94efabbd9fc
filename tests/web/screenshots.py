#!/usr/bin/python3
"""Takes docs/web-mark.png and docs/web-check.png: each panel of the page on a
phone-sized window (360 CSS pixels wide), after marking the sample cover
with a text and checking the result.

    scripts/web.sh && /usr/bin/python3 tests/web/screenshots.py [build/cli/dotveil-cli]
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "cli", "dotveil-cli")
TEXT = "https://example.org/copy/0042"

with tempfile.TemporaryDirectory() as folder:
    photo = os.path.join(folder, "print.jpg")
    marked = os.path.join(folder, "marked.png")
    subprocess.run([CLI, "embed", "--text", TEXT, os.path.join(ROOT, "samples", "cover.bmp"), marked], check=True)
    from PIL import Image
    Image.open(marked).convert("RGB").resize((800, 600), Image.BICUBIC).rotate(
        4, resample=Image.BICUBIC, expand=True, fillcolor=(235, 235, 230)).save(photo, quality=90)
    with harness.serve(os.path.join(ROOT, "web", "dist")) as url, harness.browser() as driver:
        # A phone: 360 CSS pixels wide, at twice the density.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 360, "height": 2000, "deviceScaleFactor": 2, "mobile": True})
        harness.open_page(driver, url)
        harness.choose(driver, "cover", os.path.join(ROOT, "samples", "cover.bmp"))
        harness.wait_for(driver, lambda d: "Cover" in harness.text_of(d, "mark-status"))
        driver.find_element("id", "text").send_keys(TEXT)
        driver.find_element("id", "embed").click()
        harness.wait_for(driver, lambda d: "Embedded" in harness.text_of(d, "mark-status"))
        driver.find_element("id", "mark-panel").screenshot(os.path.join(ROOT, "docs", "web-mark.png"))
        harness.choose(driver, "check-file", photo)
        harness.wait_for(driver, lambda d: harness.text_of(d, "verdict") == "Text found")
        driver.find_element("id", "check-panel").screenshot(os.path.join(ROOT, "docs", "web-check.png"))
