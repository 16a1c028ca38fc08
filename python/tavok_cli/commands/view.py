"""tavok view: a local web page to choose the tree parameters of an image by eye, or to pan and
zoom through a block file."""

import argparse
import threading
import webbrowser
from typing import TYPE_CHECKING

from tavok_cli.errors import CliError
from tavok_cli.notes import print_conversion
from tavok_cli.options import add_tree_options, positive_int
from tavok_cli.overwrites import refuse_overwriting_inputs
from tavok_cli.plans.view import ViewPlan, plan_view
from tavok_cli.printable import printable
from tavok_cli.trees import BLOCK_FILE_SUFFIX
from tavok_tools.files.images import read_image

if TYPE_CHECKING:
    from tavok_cli.view.server import Page

_MAX_PORT = 65535


def _port(text: str) -> int:
    value = 0 if text == "0" else positive_int(text)
    if value > _MAX_PORT:
        raise argparse.ArgumentTypeError(f"must lie between 0 and {_MAX_PORT}: {text}")
    return value


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "view",
        help="look at an image's tree or a block file in the web browser",
        description=(
            "Serve one local web page and open it in the browser. For an IMAGE, the page shows the "
            "image, the rendering of its tree and its block map, side by side or overlaid, with "
            "controls for the tree parameters: each change rebuilds the tree in memory and updates "
            "the picture and the figures (file bytes, ratio, blocks of each kind, PSNR). Its save "
            "button writes the block file with the chosen parameters to OUT, and the page shows the "
            "tavok encode command that writes the same file. For a BLOCKFILE (a name ending in "
            f"{BLOCK_FILE_SUFFIX}, or any file that Pillow does not recognise as an image), the page "
            "pans and zooms through its image like a map, with the block outlines on request, and "
            "shows the file's figures. The server listens on 127.0.0.1 only, on a free port; its "
            "address carries a random token that every request must present. Ctrl-C stops it. "
            'Needs the view extra: pip install ".[view]" in a checkout, pip install "tavok[view]" from '
            "a package index."
        ),
        usage="%(prog)s [options] IMAGE [--output-file BLOCKFILE]\n       %(prog)s [options] BLOCKFILE",
    )
    parser.add_argument("input", metavar="IMAGE|BLOCKFILE", help="image to tune, or block file to look at")
    parser.add_argument(
        "--output-file",
        "-o",
        "--output",
        dest="output",
        metavar="BLOCKFILE",
        help=f"for an image: the block file that the save button writes (default: NAME{BLOCK_FILE_SUFFIX} "
        "in the working directory; -o and --output are kept for scripts that spell it so)",
    )
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        metavar="ADDRESS",
        help="IP address to listen on (default: %(default)s, this machine only)",
    )
    parser.add_argument(
        "--port", type=_port, default=0, metavar="N", help="port to listen on (default: a free one)"
    )
    parser.add_argument(
        "--no-browser",
        dest="browser",
        action="store_false",
        help="print the address without opening a browser",
    )
    add_tree_options(parser)
    parser.set_defaults(run=run, prog=parser.prog)


def _page(plan: ViewPlan) -> "Page":
    from tavok_cli.view.block_file_page import open_block_file
    from tavok_cli.view.image_page import ImagePage, lossless_available

    if plan.from_block_file:
        return open_block_file(plan.input)
    if plan.tree.exact and not lossless_available():
        raise CliError("this build of tavok cannot build trees losslessly")
    assert plan.output is not None  # the page of an image has a block file to save
    refuse_overwriting_inputs([("--output-file", plan.output)], [plan.input])
    image = read_image(plan.input)
    print_conversion(plan.prog, plan.input, image.conversion)
    return ImagePage(plan.input, image, plan.output, plan.tree)


def run(args: argparse.Namespace) -> int:
    from tavok_cli.view.server import ViewServer

    plan = plan_view(args)
    page = _page(plan)
    try:
        server = ViewServer(page, plan.host, plan.port)
    except OSError as error:
        raise CliError(f"cannot listen on {plan.host} port {plan.port}: {error.strerror or error}") from None
    with server:
        print(
            f"Serving {printable(plan.input)} at the address below; Ctrl-C stops.\n  {server.url}", flush=True
        )
        if plan.browser:
            # Some browsers keep the call until they close.
            threading.Thread(target=webbrowser.open, args=(server.url,), daemon=True).start()
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            print(f"{plan.prog}: stopped", flush=True)
    return 0
