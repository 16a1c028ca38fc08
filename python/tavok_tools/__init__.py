"""Python tools beside the tavok module."""
