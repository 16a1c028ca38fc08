"""The rate-distortion part of bench_formats.py: lossy trees (compressed block files) beside JPEG
4:4:4 and lossy WebP on photos, the bytes of each at equal PSNR, and the plot of the curves."""

import math
from typing import Dict, List, NamedTuple, Sequence, Tuple

import numpy as np
from format_codecs import BLOCKS_PER_BLOCK, PIXELS_PER_BLOCK, jpeg_444, webp_lossy

import tavok_tools

THRESHOLDS = (0.02, 0.05, 0.1, 0.15, 0.2)
QUALITIES = (80, 85, 90, 95, 98)
EQUAL_PSNRS = (38.0, 40.0, 42.0, 44.0)


class RatePoint(NamedTuple):
    setting: str
    bytes: int
    pixels: int
    psnr: float  # of all the photos' samples together
    plain_bytes: int = 0  # the plain block file's, for trees

    @property
    def bits_per_pixel(self) -> float:
        return 8 * self.bytes / self.pixels


def squared_error(image: np.ndarray, decoded: np.ndarray) -> float:
    return float(np.sum((decoded.astype(np.float64) - image) ** 2))


def pooled_psnr(photos: Sequence[np.ndarray], errors: Sequence[float]) -> float:
    """The PSNR of all photos' samples as one set: a photo kept exactly weighs in as no error,
    where an average of PSNRs would be infinite."""
    mean_square = sum(errors) / sum(photo.size for photo in photos)
    return math.inf if mean_square == 0 else 10 * math.log10(255**2 / mean_square)


def pixel_count(photos: Sequence[np.ndarray]) -> int:
    return sum(photo.shape[0] * photo.shape[1] for photo in photos)


def tavok_point(photos: Sequence[np.ndarray], threshold: float) -> RatePoint:
    sizes, plain_sizes, errors = [], [], []
    for photo in photos:
        encoded = tavok_tools.encode(photo, PIXELS_PER_BLOCK, BLOCKS_PER_BLOCK, threshold)
        sizes.append(len(tavok_tools.to_bytes(encoded.tree, encoded.trailer, compress=True)))
        plain_sizes.append(encoded.file_bytes)
        rows, columns, _ = photo.shape
        errors.append(squared_error(photo, tavok_tools.decode(encoded.tree, rows, columns)))
    psnr = pooled_psnr(photos, errors)
    return RatePoint(f"t={threshold}", sum(sizes), pixel_count(photos), psnr, sum(plain_sizes))


def pillow_point(photos: Sequence[np.ndarray], codec, quality: int) -> RatePoint:
    sizes, errors = [], []
    for photo in photos:
        size, decoded = codec(photo, quality)
        sizes.append(size)
        errors.append(squared_error(photo, decoded))
    return RatePoint(f"q={quality}", sum(sizes), pixel_count(photos), pooled_psnr(photos, errors))


def rate_curves(photos: Sequence[np.ndarray]) -> Dict[str, List[RatePoint]]:
    return {
        "tavok (compressed)": [tavok_point(photos, t) for t in THRESHOLDS],
        "JPEG 4:4:4": [pillow_point(photos, jpeg_444, q) for q in QUALITIES],
        "WebP lossy": [pillow_point(photos, webp_lossy, q) for q in QUALITIES],
    }


def rate_table(curves: Dict[str, List[RatePoint]]) -> str:
    lines = [
        "| codec | setting | bytes | bits per pixel | PSNR (dB) |",
        "|---|---|---:|---:|---:|",
    ]
    for name, points in curves.items():
        for point in points:
            lines.append(
                f"| {name} | {point.setting} | {point.bytes} | {point.bits_per_pixel:.3f} | {point.psnr:.2f} |"
            )
    return "\n".join(lines)


def bytes_at(points: Sequence[RatePoint], target: float) -> float:
    """The bytes that the curve reaches at a PSNR, interpolated in log bytes; NaN outside it."""
    ordered = sorted((p.psnr, math.log(p.bytes)) for p in points if math.isfinite(p.psnr))
    psnrs, log_bytes = zip(*ordered)
    if not psnrs[0] <= target <= psnrs[-1]:
        return math.nan
    return math.exp(float(np.interp(target, psnrs, log_bytes)))


def equal_psnr_table(curves: Dict[str, List[RatePoint]]) -> str:
    tavok, jpeg, webp = (curves[name] for name in ("tavok (compressed)", "JPEG 4:4:4", "WebP lossy"))
    lines = [
        "| PSNR (dB) | tavok bytes | JPEG bytes | WebP bytes | tavok / JPEG | tavok / WebP |",
        "|---:|---:|---:|---:|---:|---:|",
    ]

    def cell(value: float, form: str) -> str:
        return "n/a" if math.isnan(value) else format(value, form)

    for target in EQUAL_PSNRS:
        ours, theirs, webps = bytes_at(tavok, target), bytes_at(jpeg, target), bytes_at(webp, target)
        lines.append(
            f"| {target:.0f} | {cell(ours, '.0f')} | {cell(theirs, '.0f')} | {cell(webps, '.0f')} "
            f"| {cell(ours / theirs, '.2f')} | {cell(ours / webps, '.2f')} |"
        )
    return "\n".join(lines)


def halving_check(curves: Dict[str, List[RatePoint]], threshold: float = 0.05) -> Tuple[float, int, int]:
    """The compressed / plain bytes of the photos' trees at a threshold."""
    point = next(p for p in curves["tavok (compressed)"] if p.setting == f"t={threshold}")
    return point.bytes / point.plain_bytes, point.bytes, point.plain_bytes


def plot_curves(curves: Dict[str, List[RatePoint]], path: str, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    figure, axes = pyplot.subplots(figsize=(7, 4.5), dpi=120)
    for name, points in curves.items():
        ordered = sorted((p for p in points if math.isfinite(p.psnr)), key=lambda p: p.bits_per_pixel)
        axes.plot([p.bits_per_pixel for p in ordered], [p.psnr for p in ordered], marker="o", label=name)
    axes.set_xlabel("bits per pixel")
    axes.set_ylabel("PSNR over all photos (dB)")
    axes.set_title(title)
    axes.grid(True, alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path)
    pyplot.close(figure)
