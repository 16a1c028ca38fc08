"""Trees and their block files: the canvas of an image, encoding with statistics, the block file
in bytes and on disk with its image trailer, quality and threshold tuning."""
