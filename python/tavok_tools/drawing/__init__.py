"""Drawing what a tree, an encoded image or a block file holds: decoded pixels and block maps."""
