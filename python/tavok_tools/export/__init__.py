"""Block files written out in the formats that other tools read: OME-Zarr images and Deep Zoom
tile pyramids, with levels that are exact box averages of the image, and a napari reader."""
