"""Tools around the tavok module: reading images, encoding collections, manifests."""
