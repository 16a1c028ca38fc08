"""Batches: many images encoded on threads, processes or a Dask cluster, with a manifest of what
each became (``jobs``), the manifest itself (``manifest``)."""

from tavok_tools.batch.jobs import encode_batch
from tavok_tools.batch.one_image import EncodeJob, ImageReport

__all__ = ["EncodeJob", "ImageReport", "encode_batch"]
