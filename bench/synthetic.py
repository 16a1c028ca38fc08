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
