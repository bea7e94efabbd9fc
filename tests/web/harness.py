"""The page in a real browser: Debian's Chromium, headless, driven by Selenium
through chromedriver, over web/dist/ served on a loopback port by a server of
this process. Shared by the page's tests and its benchmark.
"""

import base64
import contextlib
import functools
import http.server
import json
import os
import shutil
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".webmanifest": "application/manifest+json",
                      ".js": "text/javascript"}

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def serve(folder):
    """web/dist/ on http://127.0.0.1:PORT/, for as long as the block runs."""
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


@contextlib.contextmanager
def browser(language="en-US", fake_video=None, width=1280, height=900):
    """A fresh headless Chromium with its own profile; fake_video: a .y4m or
    .mjpeg file the fake camera plays."""
    profile = tempfile.mkdtemp(prefix="dotveil-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", f"--lang={language}",
                 f"--window-size={width},{height}"):
        options.add_argument(flag)
    # The sandbox cannot start as root; everyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if fake_video:
        options.add_argument("--use-fake-device-for-media-stream")
        options.add_argument("--use-fake-ui-for-media-stream")
        options.add_argument(f"--use-file-for-fake-video-capture={fake_video}")
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def open_page(driver, url, timeout=30):
    """Loads the page and waits until its core is ready."""
    driver.get(url)
    WebDriverWait(driver, timeout).until(
        lambda d: d.execute_script("return document.documentElement.dataset.ready === 'true'"))


def choose(driver, element_id, path):
    driver.find_element(By.ID, element_id).send_keys(os.path.abspath(path))


def text_of(driver, element_id):
    return driver.execute_script(f"return document.getElementById('{element_id}').textContent")


def wait_for(driver, condition, timeout=60, what="the page"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition(driver)
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def download_bytes(driver):
    """The bytes the download link holds (a blob: URL, read in the page)."""
    encoded = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const link = document.getElementById('download');
        if (!link.href) { done(null); return; }
        fetch(link.href).then((r) => r.arrayBuffer()).then((buffer) => {
          const bytes = new Uint8Array(buffer);
          let text = '';
          for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          done(btoa(text));
        });
    """)
    return None if encoded is None else base64.b64decode(encoded)


def network_requests(driver):
    """Every request the page made since the last call: (url, timestamp)."""
    requests = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            requests.append(message["params"]["request"]["url"])
    return requests
