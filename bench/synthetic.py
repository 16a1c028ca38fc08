"""Deterministic test pictures: a photo-like scene and uniform noise."""

import numpy as np


def photo_like(side, channels=3, seed=0):
    """Smooth shading, textured patches and hard-edged shapes, like a photograph's mix."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side].astype(np.float32) / side
    image = np.empty((side, side, channels), np.float32)
    for k in range(channels):
        fx, fy, phase = rng.uniform(0.5, 3.0), rng.uniform(0.5, 3.0), rng.uniform(0, 6.3)
        image[:, :, k] = 110 + 70 * np.sin(2 * np.pi * fx * x + phase) * np.cos(2 * np.pi * fy * y)
    # Textured patches: grass, fabric, foliage.
    for _ in range(12):
        top, left = rng.integers(0, side, 2)
        height, width = rng.integers(side // 16, side // 4, 2)
        patch = image[top : top + height, left : left + width]
        patch += rng.normal(0, rng.uniform(4, 30), patch.shape).astype(np.float32)
    # Hard edges: flat objects in front of the scene.
    for _ in range(20):
        cy, cx = rng.uniform(0, 1, 2)
        radius = rng.uniform(0.02, 0.15)
        inside = (y - cy) ** 2 + (x - cx) ** 2 < radius**2
        image[inside] = rng.uniform(0, 255, channels)
    return np.clip(image, 0, 255).astype(np.uint8)


def noise(side, channels=3, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (side, side, channels), dtype=np.uint8)


def slide_like(side, seed=0):
    """A scanned slide: mostly white glass, a few irregular pinkish tissue pieces with grain and
    dark purple nuclei, drawn at full size without a float copy of the whole picture."""
    from PIL import Image, ImageDraw

    rng = np.random.default_rng(seed)
    canvas = Image.new("RGB", (side, side), (255, 255, 255))
    draw = ImageDraw.Draw(canvas)
    pieces = []
    for _ in range(6):
        cy, cx = rng.uniform(0.2, 0.8, 2) * side
        radius = rng.uniform(0.05, 0.13) * side
        angles = np.linspace(0, 2 * np.pi, 64, endpoint=False)
        wobble = (
            1
            + 0.25 * np.sin(angles * rng.integers(2, 6) + rng.uniform(0, 6.3))
            + rng.uniform(-0.08, 0.08, 64)
        )
        outline = [(cx + radius * w * np.cos(a), cy + radius * w * np.sin(a)) for a, w in zip(angles, wobble)]
        draw.polygon(outline, fill=tuple(int(v) for v in rng.integers((215, 150, 185), (240, 185, 215))))
        pieces.append((cy, cx, radius))
    nucleus = max(2, side // 2048)
    for cy, cx, radius in pieces:
        for y, x in rng.normal((cy, cx), radius / 2.5, (int(radius**2 / 150), 2)):
            draw.ellipse((x - nucleus, y - nucleus, x + nucleus, y + nucleus), fill=(110, 60, 140))
    pixels = np.array(canvas)
    # Grain on the tissue only: the glass stays one colour, as a slide's background nearly does.
    for top in range(0, side, 1024):
        band = pixels[top : top + 1024]
        tissue = band.min(axis=2) < 250
        grain = rng.integers(-6, 7, (int(tissue.sum()), 1), dtype=np.int16)
        band[tissue] = np.clip(band[tissue] + grain, 0, 255).astype(np.uint8)
    return pixels
