"""What tavok encode will do: one image built whole or by streaming construction, or a batch of
images into a folder, decided once from the command line."""

import argparse
import dataclasses
import enum
import os
from typing import Any, List, Optional, Tuple

from tavok_cli.chunked_inputs import (
    check_image,
    has_tifffile,
    is_store,
    is_tiff,
    is_zarr,
    open_chunked,
    read_whole,
)
from tavok_cli.errors import CliError, UsageError
from tavok_cli.options import DEFAULT_STREAM_ABOVE, TreeOptions
from tavok_cli.outputs import check_pixel_limit
from tavok_cli.plans.tree_options import tree_options
from tavok_cli.trees import BLOCK_FILE_SUFFIX
from tavok_tools.files.file_kinds import is_zarr_store
from tavok_tools.files.images import image_format, is_image_file, read_image
from tavok_tools.files.storage import is_url
from tavok_tools.trees.block_files import COMPRESSED_SUFFIX


class EncodeMode(enum.Enum):
    WHOLE = "whole"  # IMAGE OUT, the image in memory and its tree built in one piece
    STREAMED = "streamed"  # IMAGE OUT, piece by piece, here or on a Dask cluster
    BATCH = "batch"  # -o DIR, each image whole, in threads of this process or on a Dask cluster


@dataclasses.dataclass(frozen=True)
class EncodePlan:
    prog: str
    mode: EncodeMode
    sources: Tuple[str, ...]  # in a batch on a Dask cluster, as its workers find them
    output: str  # the block file, or the folder or URL of a batch's block files
    tree: TreeOptions
    jobs: int  # the images of a batch encoded at once in this process
    dask: Optional[str]  # the address of the cluster that encodes, instead of this process
    map: Optional[str]
    max_pixels: int
    progress: Optional[bool]
    compress: bool  # the block files written compressed: --compress, or a single OUT named *.bimz
    # A single image, opened by the plan to see its size: its chunked store when it is
    # streamed from one, otherwise its pixels in memory, and the note on their conversion.
    image: Any = None
    conversion: Optional[str] = None


def plan_encode(args: argparse.Namespace) -> EncodePlan:
    """What the command line asks for, refused before anything is written when it cannot be done."""
    mode, image, conversion = _choose(args)
    if mode is EncodeMode.BATCH:
        _refuse_in_a_batch(args)
        sources, output = tuple(args.inputs), args.output_dir
        if args.dask is not None:
            sources, output = tuple(map(_absolute, sources)), _absolute(output)
    else:
        sources, output = (args.inputs[0],), args.inputs[1]
    plan = EncodePlan(
        args.prog,
        mode,
        sources,
        output,
        tree_options(args),
        args.jobs,
        args.dask,
        args.map,
        args.max_pixels,
        args.progress,
        args.compress or (mode is not EncodeMode.BATCH and output.endswith(COMPRESSED_SUFFIX)),
        image,
        conversion,
    )
    if image is not None:
        _refuse_for_the_image(plan)
    return plan


def _choose(args: argparse.Namespace) -> Tuple[EncodeMode, Any, Optional[str]]:
    """Whole, streamed or a batch, with the single image opened to see its size: its store
    when it is streamed from one, otherwise its pixels, and the note on their conversion."""
    source = args.inputs[0]
    streaming_asked = args.stream or args.dask is not None
    local_tiff = is_tiff(source) and not is_url(source)
    _refuse_folders(args.inputs if args.output_dir is not None or len(args.inputs) != 2 else args.inputs[:1])
    # One IMAGE streamed into one OUT takes --dask and URLs for its pieces, not for a batch.
    one_image_streamed = (
        args.output_dir is None
        and len(args.inputs) == 2
        and (args.stream or args.dask is not None or is_store(source) or local_tiff)
    )
    if _asks_for_a_batch(args) and not one_image_streamed:
        return EncodeMode.BATCH, None, None
    _check_single_names(args)
    above = DEFAULT_STREAM_ABOVE if args.stream_above is None else args.stream_above

    def streams(rows: int, columns: int) -> bool:
        return streaming_asked or rows * columns > above

    # A TIFF is opened as a store to learn its size without reading its pixels.
    store = None
    if is_store(source) or (is_tiff(source) and (streaming_asked or has_tifffile())):
        store = open_chunked(source)
    if store is not None:
        # A chunked store is read a chunk at a time whatever its size, which costs a fraction of
        # reading it whole; --stream-above, when given, and --lossless (which only a one-piece
        # build keeps) choose the whole image instead.
        chunked = is_store(source) or bool(getattr(store, "tiled", False))
        by_default = chunked and args.stream_above is None and not args.lossless
        streamed = by_default or streams(*store.shape[:2])
        if is_store(source) or streamed:
            check_image(source, store)
            if streamed:
                return EncodeMode.STREAMED, store, None
            return EncodeMode.WHOLE, read_whole(source, store), None
    # A TIFF small enough is read whole by Pillow, with the conversions of other images.
    image = read_image(source, max_pixels=args.max_pixels)
    mode = EncodeMode.STREAMED if streams(*image.pixels.shape[:2]) else EncodeMode.WHOLE
    return mode, image.pixels, image.conversion


def _asks_for_a_batch(args: argparse.Namespace) -> bool:
    """Whether the command line asks for a batch: a folder, a Dask cluster or a URL."""
    locations = [*args.inputs, args.output_dir or ""]
    return args.output_dir is not None or args.dask is not None or any(map(is_url, locations))


def _check_single_names(args: argparse.Namespace) -> None:
    """Refuses IMAGE OUT that names no single image and block file, before any is read."""
    if len(args.inputs) != 2:
        raise UsageError("give IMAGE and OUT, or several images with --output-dir DIR")
    output = args.inputs[1]
    if not output.endswith((BLOCK_FILE_SUFFIX, COMPRESSED_SUFFIX)) and is_image_file(output):
        # Most likely two images meant for -o, or IMAGE and OUT swapped: never overwrite the
        # second with a block file.
        raise UsageError(
            f"OUT {output} has the name of an image; give IMAGE first and OUT second, or encode "
            "several images with --output-dir DIR"
        )
    if args.map is not None:
        image_format(args.map)


def _refuse_folders(inputs: List[str]) -> None:
    """A local folder that is no Zarr store holds images, but is none: say how to name them."""
    for location in inputs:
        if not is_url(location) and os.path.isdir(location) and not is_zarr_store(location):
            folder = location.rstrip("/" + os.sep) or location
            raise UsageError(
                f"{location} is a folder, neither an image file nor a Zarr store: encode the images "
                f"in it with -o OUTDIR, naming them, such as tavok encode -o OUTDIR {folder}/*.png "
                "(the shell expands the glob; quote it to have tavok expand it)"
            )


def _refuse_in_a_batch(args: argparse.Namespace) -> None:
    if args.stream or args.stream_above is not None or any(map(is_zarr, args.inputs)):
        raise UsageError(
            "Zarr stores, --stream and --stream-above work with a single IMAGE and OUT, not with -o"
        )
    if args.output_dir is None:
        raise UsageError(
            "give IMAGE and OUT (the block file), or several images with --output-dir DIR (the folder "
            "or URL of the block files)"
        )
    if args.map is not None:
        raise UsageError("--map works with a single IMAGE and OUT, not with -o")
    if args.output_dir.startswith("memory://"):
        raise CliError(
            f"-o {args.output_dir}: the memory file system lives only as long as this command, so "
            "nothing would be left to read; give a folder or the URL of lasting storage"
        )


def _refuse_for_the_image(plan: EncodePlan) -> None:
    """Refuses, before anything is written, what the single image's size or mode rules out."""
    if plan.map is not None:
        rows, columns = plan.image.shape[:2]
        check_pixel_limit(rows, columns, plan.max_pixels)
    if plan.mode is EncodeMode.STREAMED and plan.tree.exact:
        raise CliError(
            f"--lossless cannot encode {plan.sources[0]} by streaming construction, which splits "
            "blocks by their intensity spread only; leave out --lossless, or encode the image whole "
            "(without --stream or --dask, and with --stream-above above its pixel count)"
        )


def _absolute(location: str) -> str:
    # Workers may run in other folders than the command: they get local paths in full.
    return location if is_url(location) else os.path.abspath(location)
