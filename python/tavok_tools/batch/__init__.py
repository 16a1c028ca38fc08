"""Batches: many images encoded on threads, processes or a Dask cluster, with a manifest of what
each became (``jobs``), the manifest itself (``manifest``)."""

from tavok_tools.batch.jobs import EncodeJob, ImageReport, encode_batch

__all__ = ["EncodeJob", "ImageReport", "encode_batch"]
