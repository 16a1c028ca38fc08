"""tavok export: a block file's image as an OME-Zarr image or a Deep Zoom image, for the viewers
and libraries of large images."""

import argparse
import dataclasses

from tavok_cli.errors import CliError, describe_error
from tavok_cli.options import positive_int
from tavok_cli.overwrites import refuse_overwriting_inputs
from tavok_cli.printable import printable
from tavok_cli.trees import open_tree
from tavok_tools.export.deep_zoom import DZI_SUFFIX, to_deep_zoom
from tavok_tools.export.exported import Exported
from tavok_tools.export.ome_metadata import ZARR_FORMATS
from tavok_tools.export.ome_zarr import to_ome_zarr
from tavok_tools.export.tile_files import TILE_FORMATS
from tavok_tools.export.zarr_stores import COMPRESSORS

_ZARR_SUFFIXES = (".ome.zarr", ".zarr")


@dataclasses.dataclass(frozen=True)
class ExportPlan:
    """What one export does, taken from the command's options."""

    block_file: str
    output: str
    deep_zoom: bool
    ome_version: str
    chunks: int
    compressor: str
    tile_size: int
    overlap: int
    tile_format: str
    quality: int
    threads: int
    overwrite: bool


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "export",
        help="write a block file's image as OME-Zarr or Deep Zoom",
        description=(
            "Write the image of a block file (the window its trailer names, not the padded canvas) in a format that "
            "other tools read, chosen by OUT's name. The block file is read once, without loading its tree, on every "
            "CPU; each zoomed-out level is the exact mean of the image pixels under each of its pixels.\n\n"
            "  NAME.ome.zarr, NAME.zarr  OME-Zarr multiscale image, axes c, y, x (napari, ome-zarr, Fiji's readers)\n"
            "  NAME.dzi                  Deep Zoom image and its tiles in NAME_files (OpenSeadragon, Leaflet)"
        ),
    )
    parser.add_argument("block_file", metavar="BLOCKFILE", help="block file to export")
    parser.add_argument("output", metavar="OUT", help="NAME.ome.zarr or NAME.dzi (a path or a URL)")
    parser.add_argument(
        "--ome-version",
        choices=sorted(ZARR_FORMATS),
        default="0.4",
        help="OME-Zarr version: 0.4 in Zarr format 2, 0.5 in Zarr format 3 (default: %(default)s)",
    )
    parser.add_argument(
        "--chunks",
        type=positive_int,
        default=512,
        metavar="N",
        help="OME-Zarr chunk side (default: %(default)s)",
    )
    parser.add_argument(
        "--compressor",
        choices=COMPRESSORS,
        default="zstd",
        help="OME-Zarr chunk compressor (default: %(default)s)",
    )
    parser.add_argument(
        "--tile-size",
        type=positive_int,
        default=254,
        metavar="N",
        help="Deep Zoom tile side (default: %(default)s)",
    )
    parser.add_argument(
        "--overlap", type=int, default=1, metavar="N", help="Deep Zoom tile overlap (default: %(default)s)"
    )
    parser.add_argument(
        "--tile-format",
        choices=TILE_FORMATS,
        default="jpg",
        help="Deep Zoom tile format (default: %(default)s)",
    )
    parser.add_argument(
        "--quality",
        type=positive_int,
        default=90,
        metavar="Q",
        help="JPEG tile quality (default: %(default)s)",
    )
    parser.add_argument(
        "--threads", type=int, default=0, metavar="N", help="threads to use (default: every CPU)"
    )
    parser.add_argument("--overwrite", action="store_true", help="replace OUT when it exists")
    parser.set_defaults(run=run, prog=parser.prog)


def plan_of(args: argparse.Namespace) -> ExportPlan:
    output: str = args.output
    trimmed = output.rstrip("/").lower()
    if not (trimmed.endswith(DZI_SUFFIX) or trimmed.endswith(_ZARR_SUFFIXES)):
        raise CliError(f"cannot tell the format of {output}: name it NAME.ome.zarr or NAME.dzi")
    return ExportPlan(
        block_file=args.block_file,
        output=output,
        deep_zoom=trimmed.endswith(DZI_SUFFIX),
        ome_version=args.ome_version,
        chunks=args.chunks,
        compressor=args.compressor,
        tile_size=args.tile_size,
        overlap=args.overlap,
        tile_format=args.tile_format,
        quality=args.quality,
        threads=args.threads,
        overwrite=args.overwrite,
    )


def export(plan: ExportPlan) -> Exported:
    block_file = open_tree(plan.block_file)
    try:
        if plan.deep_zoom:
            return to_deep_zoom(
                block_file,
                plan.output,
                tile_size=plan.tile_size,
                overlap=plan.overlap,
                tile_format=plan.tile_format,
                quality=plan.quality,
                threads=plan.threads,
                overwrite=plan.overwrite,
            )
        return to_ome_zarr(
            block_file,
            plan.output,
            version=plan.ome_version,
            chunks=plan.chunks,
            compressor=plan.compressor,
            threads=plan.threads,
            overwrite=plan.overwrite,
        )
    except (OSError, ValueError, ImportError) as error:
        raise CliError(f"cannot write {plan.output}: {describe_error(error)}") from None


def describe(plan: ExportPlan, exported: Exported) -> str:
    kind = "Deep Zoom" if plan.deep_zoom else f"OME-Zarr {plan.ome_version}"
    (rows, columns), (top_rows, top_columns) = exported.level_shapes[0], exported.level_shapes[-1]
    return printable(
        f"{plan.block_file} -> {plan.output}: {kind}, {len(exported.level_shapes)} levels from "
        f"{columns}x{rows} to {top_columns}x{top_rows}"
    )


def run(args: argparse.Namespace) -> int:
    plan = plan_of(args)
    refuse_overwriting_inputs([("OUT", plan.output)], [plan.block_file])
    print(describe(plan, export(plan)))
    return 0
