"""tavok encode of a large image by streaming construction: piece by piece, here or on a Dask
cluster, so that neither the image nor its tree is ever held whole."""

import contextlib
import os
from typing import Any, Iterator

from tavok_cli.commands.encode_batch import connect
from tavok_cli.errors import CliError, describe_error
from tavok_cli.outputs import write_block_map
from tavok_cli.plans.encode import EncodePlan
from tavok_cli.progress import ProgressBar
from tavok_cli.trees import open_tree
from tavok_tools.files.storage import is_url
from tavok_tools.large.large_images import EncodedFile, encode_large
from tavok_tools.trees.canvas import image_window


@contextlib.contextmanager
def _executor(address: Any) -> Iterator[Any]:
    """The Dask client at address, or None for this process's threads."""
    if address is None:
        yield None
    else:
        with connect(address) as client:
            yield client


def encode_streamed(plan: EncodePlan) -> EncodedFile:
    """Writes the block file of the plan's image (a chunked store or pixels in memory), with the
    block map when --map asks for it; a progress bar counts the pieces."""
    location, options = plan.sources[0], plan.tree
    progress = ProgressBar(0, enabled=plan.progress)

    def show(done: int, pieces: int) -> None:
        if done == 0:
            progress.total = pieces
            progress.start()
        else:
            progress.advance(1)

    try:
        # The cluster is reached first, so that an unreachable one leaves no folder behind.
        with _executor(plan.dask) as executor:
            if not is_url(plan.output):
                os.makedirs(os.path.dirname(os.path.abspath(plan.output)), exist_ok=True)
            encoded = encode_large(
                plan.image,
                plan.output,
                options.pixels_per_block,
                options.blocks_per_block,
                options.threshold,
                executor=executor,
                progress=show,
                compress=plan.compress,
            )
    except CliError:
        raise
    except Exception as error:  # a store's failure to read a part comes in its own kind of error
        raise CliError(f"cannot encode {location}: {describe_error(error)}") from None
    finally:
        progress.finish()
    if plan.map is not None:
        block_file = open_tree(plan.output)
        rows, columns, _ = encoded.shape
        write_block_map(block_file, image_window(block_file, rows, columns), None, plan.map, plan.max_pixels)
    return encoded
