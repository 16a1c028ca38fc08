"""The ``tavok`` command: encode images into block files and look inside them."""
