"""A plain, slow reference of tree construction, written for the tests.

Given an image and the block parameters, it returns the exact bytes that the
tree built from them must save as. It follows the algorithm step by step:
a zeroed square canvas with the image centred on it, then every node reads
its whole region again and decides for itself. Nothing is handed between
levels and nothing is skipped, so it is easy to check by reading and too
slow for anything but small images.

Intensities are single-precision and computed in a fixed order (the square
as an exact integer, converted to float32, divided by 255², summed channel by
channel from zero, square root, and at the root a division by the channel
count), because a threshold that sits exactly on a range tells the smallest
rounding difference apart.
"""

import struct

import numpy as np

TAG_INTERNAL = b"I"
TAG_PIXELS = b"B"
TAG_CONSTANT = b"C"

FULL_SCALE_SQUARED = np.float32(255 * 255)


def canvas_side(rows, columns, pixels_per_block, blocks_per_block):
    """Smallest pixels_per_block * blocks_per_block**k that holds the image."""
    side = pixels_per_block
    while side < max(rows, columns):
        side *= blocks_per_block
    return side


def margins(rows, columns, side):
    """Top and left margin; an odd remainder goes to the bottom and right."""
    return (side - rows) // 2, (side - columns) // 2


def make_canvas(image, side):
    rows, columns, channels = image.shape
    top, left = margins(rows, columns, side)
    canvas = np.zeros((side, side, channels), dtype=np.uint8)
    canvas[top : top + rows, left : left + columns, :] = image
    return canvas


def intensities(pixels, divide_by_channels):
    """float32 intensity of every pixel of a (rows, columns, channels) block."""
    channels = pixels.shape[2]
    accumulator = np.zeros(pixels.shape[:2], dtype=np.float32)
    for k in range(channels):
        value = pixels[:, :, k].astype(np.int64)
        square = (value * value).astype(np.float32)
        accumulator = accumulator + square / FULL_SCALE_SQUARED
    intensity = np.sqrt(accumulator)
    if divide_by_channels:
        intensity = intensity / np.float32(channels)
    return intensity


def colour_range(intensity_values):
    return np.float32(np.max(intensity_values) - np.min(intensity_values))


def average_colour(pixels, side):
    """Per-channel sum divided by side*side, remainder dropped."""
    sums = [int(np.sum(pixels[:, :, k], dtype=np.uint64)) for k in range(pixels.shape[2])]
    return bytes(total // (side * side) for total in sums)


def root_range(image, side):
    """Colour range of the root: the image's pixels in the root form, plus the
    black margin (intensity 0) when the image does not fill the canvas."""
    values = intensities(image, divide_by_channels=True).ravel()
    rows, columns, _ = image.shape
    if rows < side or columns < side:
        values = np.append(values, np.float32(0.0))
    return colour_range(values)


def region_range(canvas, row, column, side):
    region = canvas[row : row + side, column : column + side, :]
    return colour_range(intensities(region, divide_by_channels=False))


def node_bytes(canvas, row, column, side, colour_range_value, threshold, pixels_per_block, blocks_per_block):
    """Record of one node followed by the records of all its descendants."""
    region = canvas[row : row + side, column : column + side, :]
    if not colour_range_value > threshold:
        return TAG_CONSTANT + average_colour(region, side)
    if side <= pixels_per_block:
        return TAG_PIXELS + np.ascontiguousarray(region).tobytes()
    child_side = side // blocks_per_block
    records = [TAG_INTERNAL]
    for i in range(blocks_per_block):
        for j in range(blocks_per_block):
            child_row = row + i * child_side
            child_column = column + j * child_side
            records.append(
                node_bytes(
                    canvas,
                    child_row,
                    child_column,
                    child_side,
                    region_range(canvas, child_row, child_column, child_side),
                    threshold,
                    pixels_per_block,
                    blocks_per_block,
                )
            )
    return b"".join(records)


def as_image(arr):
    """The reference takes only valid unsigned byte images; casting and
    validation are tested on their own."""
    image = np.asarray(arr)
    assert image.dtype == np.uint8 and image.ndim == 3 and min(image.shape) > 0
    return image


def block_file_bytes(arr, pixels_per_block, blocks_per_block=2, color_threshold=0.0):
    """The block file of the tree built from arr with these parameters."""
    image = as_image(arr)
    rows, columns, channels = image.shape
    side = canvas_side(rows, columns, pixels_per_block, blocks_per_block)
    canvas = make_canvas(image, side)
    threshold = np.float32(color_threshold)
    stream = node_bytes(
        canvas, 0, 0, side, root_range(image, side), threshold, pixels_per_block, blocks_per_block
    )
    # a constant root reports pixelsPerBlock 0 in the header
    header_ppb = 0 if stream[:1] == TAG_CONSTANT else pixels_per_block
    header = struct.pack("<4I", side, channels, header_ppb, blocks_per_block)
    return header + stream


def all_region_ranges(arr, pixels_per_block, blocks_per_block=2):
    """Colour range of the root and of every aligned region on every level,
    for choosing thresholds that sit exactly on a range."""
    image = as_image(arr)
    rows, columns, _ = image.shape
    side = canvas_side(rows, columns, pixels_per_block, blocks_per_block)
    canvas = make_canvas(image, side)
    ranges = [root_range(image, side)]
    region_side = side
    while region_side > pixels_per_block:
        region_side //= blocks_per_block
        for row in range(0, side, region_side):
            for column in range(0, side, region_side):
                ranges.append(region_range(canvas, row, column, region_side))
    return ranges
