"""Screenshots for the format benchmark: headless Chromium's shots of this project's documentation
site (its home page and an API page), or, where Chromium or the site's build is missing, a
synthetic picture of a page of the same kind."""

import os
import shutil
import subprocess
import sys
from typing import List, Optional, Tuple

import numpy as np
from PIL import Image, ImageDraw

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = (("home", "index.html"), ("API page", os.path.join("reference", "tavok_tools", "index.html")))
WINDOW_SIZE = (1280, 2000)
BROWSERS = ("chromium", "chromium-browser", "google-chrome")


def build_site(folder: str) -> Optional[str]:
    """The built site's folder, or None when mkdocs cannot build it."""
    site = os.path.join(folder, "site")
    environment = dict(os.environ, NO_MKDOCS_2_WARNING="1")
    command = [sys.executable, "-m", "mkdocs", "build", "-q", "-d", site]
    done = subprocess.run(command, cwd=PROJECT, capture_output=True, text=True, env=environment)
    return site if done.returncode == 0 else None


def chromium_shot(browser: str, page: str, out: str) -> bool:
    width, height = WINDOW_SIZE
    command = [
        browser,
        "--headless",
        "--no-sandbox",
        f"--screenshot={out}",
        f"--window-size={width},{height}",
        "file://" + page,
    ]
    done = subprocess.run(command, cwd=os.path.dirname(out), capture_output=True, timeout=120)
    return done.returncode == 0 and os.path.exists(out)


def read_rgb(path: str) -> np.ndarray:
    with Image.open(path) as opened:
        return np.ascontiguousarray(np.asarray(opened.convert("RGB")))


def synthetic_page(seed: int) -> np.ndarray:
    """A page like the site's: a coloured header, a navigation column, lines of text and code
    boxes on white."""
    rng = np.random.default_rng(seed)
    width, height = WINDOW_SIZE
    page = Image.new("RGB", WINDOW_SIZE, "white")
    draw = ImageDraw.Draw(page)
    draw.rectangle((0, 0, width, 48), fill=(63, 81, 181))
    draw.text((60, 16), "tavok", fill="white")
    words = ["block", "tree", "image", "file", "window", "threshold", "pixels", "load", "save", "the", "of"]
    for y in range(100, height - 40, 24):
        draw.text((40, y), " ".join(rng.choice(words, 2)), fill=(60, 60, 60))
    y = 100
    while y < height - 120:
        if rng.random() < 0.2:
            box_height = int(rng.integers(60, 160))
            draw.rectangle((290, y, 980, y + box_height), fill=(245, 245, 245))
            for line in range(y + 10, y + box_height - 14, 20):
                draw.text((305, line), " ".join(rng.choice(words, 5)), fill=(124, 77, 255))
            y += box_height + 20
        else:
            draw.text((290, y), " ".join(rng.choice(words, int(rng.integers(6, 14)))), fill=(30, 30, 30))
            y += 26
    return np.asarray(page)


def screenshots(folder: str) -> Tuple[List[Tuple[str, np.ndarray]], Optional[str]]:
    """The screenshots as (name, pixels), and a note when they are synthetic, saying why."""
    browser = next((found for found in map(shutil.which, BROWSERS) if found), None)
    site = build_site(folder) if browser else None
    if browser is None or site is None:
        why = "no Chromium found" if browser is None else "mkdocs could not build the site"
        note = f"{why}: the screenshots are synthetic pages (bench/screenshots.py), not Chromium's"
        return [(f"synthetic page {k + 1}", synthetic_page(k)) for k in range(len(PAGES))], note
    shots = []
    for name, page in PAGES:
        out = os.path.join(folder, f"shot-{len(shots)}.png")
        if not chromium_shot(browser, os.path.join(site, page), out):
            note = f"{browser} could not take the shot of {page}: the screenshots are synthetic pages"
            return [(f"synthetic page {k + 1}", synthetic_page(k)) for k in range(len(PAGES))], note
        shots.append((f"screenshot, {name}", read_rgb(out)))
    return shots, None
