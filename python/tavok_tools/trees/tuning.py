"""The colour threshold that meets a block file size or a PSNR, found by bisection on real builds."""

from __future__ import annotations

import dataclasses
from typing import Callable, Optional, Tuple

import numpy as np
import numpy.typing as npt

from tavok_tools.trees.encoding import DEFAULT_BLOCKS_PER_BLOCK, DEFAULT_PIXELS_PER_BLOCK, Encoded, encode

# Thresholds closer than this are not told apart; a photo's file size hardly changes within it.
TOLERANCE = 1e-4


class TargetError(ValueError):
    """No threshold meets the target; the message says what the nearest one gives."""


@dataclasses.dataclass(frozen=True)
class Tuned:
    """The threshold found, the tree built with it, and how many trees were built to find it.

    ``note`` says when the result is far from the target: when the whole image became one block,
    or when the file size or PSNR jumps across the target between two thresholds too close to
    tell apart (a cliff), by how much; None otherwise.
    """

    threshold: float
    encoded: Encoded
    builds: int
    note: Optional[str] = None


def single_precision(value: float) -> float:
    """The threshold as the tree sees it: ``tavok.bim`` narrows it to a single-precision float."""
    return float(np.float32(value))


def single_block_threshold(channels: int) -> float:
    """The threshold from which every image of ``channels`` channels is one block: the top block's
    spread never passes 1/sqrt(channels), computed in single precision as the tree computes it."""
    count = np.float32(max(1, channels))
    return float(np.sqrt(count) / count)


def _bisect(
    evaluate: Callable[[float], Encoded],
    meets: Callable[[Encoded], bool],
    good: float,
    bad: float,
    best: Encoded,
    missed: Encoded,
) -> Tuple[Encoded, Encoded]:
    """The trial that meets the target nearest to it, and the nearest one that misses."""
    while abs(good - bad) > TOLERANCE:
        middle = single_precision((good + bad) / 2)
        if middle in (good, bad):
            break
        trial = evaluate(middle)
        if meets(trial):
            good, best = middle, trial
        else:
            bad, missed = middle, trial
    return best, missed


def _is_single_block(encoded: Encoded) -> bool:
    nodes = encoded.stats["nodes"]
    return nodes["internal"] == 0 and nodes["pixel"] == 0


# A result further than this from its target, next to one on the other side, is past a cliff.
_CLIFF_SIZE_FRACTION = 0.1
_CLIFF_PSNR_DB = 1.0


def _note(best: Encoded, missed: Optional[Encoded], target_size: Optional[int]) -> Optional[str]:
    notes = []
    if _is_single_block(best):
        notes.append(f"at threshold {best.color_threshold:.9g} the whole image is a single block")
    if missed is not None:
        between = f"between thresholds {missed.color_threshold:.9g} and {best.color_threshold:.9g}"
        if target_size is not None and best.file_bytes < (1 - _CLIFF_SIZE_FRACTION) * target_size:
            notes.append(
                f"the file size jumps from {missed.file_bytes} to {best.file_bytes} bytes {between}, "
                f"{target_size - best.file_bytes} bytes below the target"
            )
        if target_size is None and best.psnr - missed.psnr > _CLIFF_PSNR_DB:
            notes.append(f"the PSNR jumps from {missed.psnr:.2f} to {best.psnr:.2f} dB {between}")
    return "; ".join(notes) if notes else None


def tune(
    pixels: npt.NDArray[np.uint8],
    target_size: Optional[int] = None,
    target_psnr: Optional[float] = None,
    pixels_per_block: int = DEFAULT_PIXELS_PER_BLOCK,
    blocks_per_block: int = DEFAULT_BLOCKS_PER_BLOCK,
) -> Tuned:
    """Find the threshold for a block file size or a PSNR.

    With ``target_size`` it is the smallest threshold whose block file has at most that many
    bytes (the best quality that fits); with ``target_psnr`` the largest whose rendering still
    reaches that many dB (the smallest file that is good enough). A larger threshold never gives
    a larger file, and in practice never a better PSNR, so the search halves the interval between
    a threshold that meets the target and one that misses it. Each trial is a build measured in
    memory: nothing is saved or rendered.

    Raises
    ------
    TargetError
        When no threshold meets the target.

    Examples
    --------
    >>> import numpy as np
    >>> image = np.random.default_rng(0).integers(0, 256, (64, 64, 1), dtype=np.uint8)
    >>> tuned = tune(image, target_psnr=30)
    >>> tuned.encoded.psnr >= 30, tuned.threshold > 0
    (True, True)
    """
    if (target_size is None) == (target_psnr is None):
        raise ValueError("give exactly one of target_size and target_psnr")
    builds = 0

    def evaluate(threshold: float) -> Encoded:
        nonlocal builds
        builds += 1
        return encode(pixels, pixels_per_block, blocks_per_block, threshold)

    highest = single_block_threshold(pixels.shape[2])
    lowest_trial, highest_trial = evaluate(0.0), evaluate(highest)
    missed: Optional[Encoded] = None
    if target_size is not None:
        size = target_size

        def fits(trial: Encoded) -> bool:
            return trial.file_bytes <= size

        if fits(lowest_trial):
            best = lowest_trial
        elif not fits(highest_trial):
            raise TargetError(
                "no threshold gives a file that small: with every block one colour "
                f"it has {highest_trial.file_bytes} bytes"
            )
        else:
            best, missed = _bisect(evaluate, fits, highest, 0.0, highest_trial, lowest_trial)
    else:
        assert target_psnr is not None
        quality = target_psnr

        def reaches(trial: Encoded) -> bool:
            return trial.psnr >= quality

        if reaches(highest_trial):
            best = highest_trial
        elif not reaches(lowest_trial):
            raise TargetError(f"no threshold reaches that PSNR: threshold 0 gives {lowest_trial.psnr:.2f} dB")
        else:
            best, missed = _bisect(evaluate, reaches, 0.0, highest, lowest_trial, highest_trial)
    return Tuned(best.color_threshold, best, builds, _note(best, missed, target_size))
