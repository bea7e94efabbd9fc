#!/usr/bin/python3
"""The page's core (WebAssembly, in headless Chromium's worker) against the
native dotveil-cli on the same copies, one thread each: embedding a cover
(read both pictures, embed, write the PNG through libpng) and extracting
against the mark (read the copy, decode, fold, decide), on a copy as
embedded and on one turned and enlarged (registration). The native runs are
pinned to one core; the page's core has one thread. Each figure is the best
of its runs; the goals are the ratios: extract at most 2.5 x, embed at
most 3 x native.

    scripts/web.sh && /usr/bin/python3 bench/web_bench.py [build/cli/dotveil-cli] [RUNS]
"""

import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))

import harness  # noqa: E402
from PIL import Image  # noqa: E402

CLI = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "cli", "dotveil-cli"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
DIST = os.environ.get("DOTVEIL_WEB_DIST", os.path.join(ROOT, "web", "dist"))
WATERMARK = os.path.join(ROOT, "samples", "watermark.bmp")
# The one core the native runs are pinned to.
CPU = os.environ.get("DOTVEIL_BENCH_CPU", "0")


def native_ms(*args):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(["taskset", "-c", CPU, CLI, *args], check=False, capture_output=True)
        best = min(best, (time.perf_counter() - start) * 1000)
    return best


def page_check_ms(driver, path, names):
    best = float("inf")
    for k in range(RUNS):
        # A new name each run: choosing the same file again fires no change.
        copy = f"{path}.{k}{os.path.splitext(path)[1]}"
        if not os.path.exists(copy):
            os.link(path, copy)
        driver.execute_script("window.dotveilLastCheck = null")
        harness.choose(driver, "check-file", copy)
        result = harness.wait_for(driver, lambda d: d.execute_script("return window.dotveilLastCheck"), timeout=300)
        assert result["decision"] == "found", result
        total = result["ms"]["load"] + result["ms"]["check"]
        if total < best:
            best = total
            page_check_ms.parts = result["ms"]
    return best


def page_embed_ms(driver, url, cover):
    best = float("inf")
    for _ in range(RUNS):
        harness.open_page(driver, url)
        harness.choose(driver, "cover", cover)
        harness.wait_for(driver, lambda d: (d.execute_script("return window.dotveilLoads") or {}).get("cover"))
        harness.choose(driver, "watermark", WATERMARK)
        loads = harness.wait_for(driver, lambda d: (d.execute_script("return window.dotveilLoads") or {}).get("watermark")
                                 and d.execute_script("return window.dotveilLoads"))
        driver.execute_script("window.dotveilLastEmbed = null")
        driver.find_element("id", "embed").click()
        done = harness.wait_for(driver, lambda d: d.execute_script("return window.dotveilLastEmbed"), timeout=300)
        best = min(best, loads["cover"]["load"] + loads["watermark"]["load"] + done["ms"]["embed"] + done["ms"]["png"])
    return best


def main():
    with tempfile.TemporaryDirectory(prefix="dotveil-web-bench-") as folder:
        # A photograph-sized cover: the sample cover enlarged to 2400 x 1800.
        cover = os.path.join(folder, "cover.png")
        Image.open(os.path.join(ROOT, "samples", "cover.bmp")).convert("RGB").resize((2400, 1800), Image.BICUBIC).save(cover)
        marked = os.path.join(folder, "marked.png")
        subprocess.run([CLI, "embed", cover, WATERMARK, marked], check=True)
        turned = os.path.join(folder, "turned.jpg")
        image = Image.open(marked).convert("RGB")
        image.resize((3000, 2250), Image.BICUBIC).rotate(5, resample=Image.BICUBIC, expand=True,
                                                         fillcolor=(255, 255, 255)).save(turned, quality=92)
        rows = []
        with harness.serve(DIST) as url, harness.browser() as driver:
            harness.open_page(driver, url)
            usable = driver.execute_script("return window.dotveilUsableMs")
            out = os.path.join(folder, "out.png")
            rows.append(("embed 2400x1800 (PNG via libpng)", page_embed_ms(driver, url, cover),
                         native_ms("embed", "--png-writer", "libpng", cover, WATERMARK, out), 3.0))
            harness.open_page(driver, url)
            harness.choose(driver, "check-mark", WATERMARK)
            harness.wait_for(driver, lambda d: "Watermark to check" in harness.text_of(d, "verdict"))
            for name, copy in (("extract --mark, as embedded", marked),
                               ("extract --mark, turned 5 deg, 1.25x, JPEG", turned)):
                page = page_check_ms(driver, copy, name)
                parts = page_check_ms.parts
                print(f"  {name}: page's reading {parts['load']:.0f} ms, detection {parts['check']:.0f} ms")
                rows.append((name, page, native_ms("extract", copy, "--mark", WATERMARK), 2.5))
        print(f"page usable (first check possible) {usable:.0f} ms after loading began")
        print(f"{'work':44} {'page ms':>9} {'native ms':>10} {'ratio':>6} {'goal':>5}")
        failed = False
        for name, page, native, goal in rows:
            ratio = page / native
            failed |= ratio > goal
            print(f"{name:44} {page:9.0f} {native:10.0f} {ratio:6.2f} {goal:5.1f}{'' if ratio <= goal else '  over'}")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
