"""The part of the canvas that --crop, --window or --canvas ask for."""

import argparse
import dataclasses
from typing import Optional, Tuple


@dataclasses.dataclass(frozen=True)
class WindowChoice:
    crop: Optional[Tuple[int, int]]  # (width, height) of the centred image
    window: Optional[Tuple[int, int, int, int]]  # (width, height, left, top) on the canvas
    canvas: bool


def window_choice(args: argparse.Namespace) -> WindowChoice:
    return WindowChoice(args.crop, args.window, args.canvas)
