"""Image files in and out: PNG, JPEG and TIFF through Pillow, local paths and fsspec URLs, and
outputs that appear whole or not at all."""
