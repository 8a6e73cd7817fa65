"""Debian's Chromium, headless, driven through chromedriver (python3-selenium), for the browser
tests of the front panel and of the box's web UI.

    driver, profile = chromium(width=1500, height=1400)
    ...
    close(driver, profile)
"""

import os
import shutil
import tempfile

import pytest

try:  # a missing driver fails the browser tests, not the collection of every test
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    webdriver = None

CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]


def chromium(width=1500, height=1400, phone=False, spki=None):
    """A headless Chromium of the given window size (with phone, a phone's screen of that many
    CSS pixels) and its throwaway profile directory. spki: the base64 SHA-256 of the one
    self-signed certificate's public key that it takes (the box's web UI)."""
    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not binary or not driver or webdriver is None:
        pytest.fail("chromium, chromedriver and python3-selenium are needed (tools/install-deps installs them)")
    opts = webdriver.ChromeOptions()
    opts.binary_location = binary
    flags = CHROMIUM_FLAGS + ["--window-size=%d,%d" % (width, height)]
    if spki:
        flags.append("--ignore-certificate-errors-spki-list=" + spki)
    for flag in flags:
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    profile = tempfile.mkdtemp(prefix="chromium-")
    opts.add_argument("--user-data-dir=" + profile)
    if phone:
        opts.add_experimental_option("mobileEmulation", {"deviceMetrics": {"width": width, "height": height,
                                                                          "pixelRatio": 3}})
    return webdriver.Chrome(service=Service(driver), options=opts), profile


def close(driver, profile):
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)
