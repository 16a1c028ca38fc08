"""Keeps the directory of the ``mkdocs`` program off the module search path.

Python puts the directory of the program it runs first on ``sys.path``. Run as a console script,
``mkdocs`` lives in the environment's ``bin`` directory beside the ``tavok`` command, and the API
reference would take that file for the ``tavok`` module and find nothing in it. ``python -m
mkdocs`` puts the current directory there instead, which needs nothing done.
"""

import os
import sys


def on_startup(command: str, dirty: bool) -> None:
    program_directory = os.path.dirname(os.path.abspath(sys.argv[0]))
    sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or ".") != program_directory]
