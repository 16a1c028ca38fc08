"""Images larger than memory: block files read where they are looked at, Dask arrays of them,
chunked sources encoded piece by piece into a streamed output, and the executors of the pieces."""
