#!/usr/bin/env bash
# Checks the type stubs (the tavok-stubs package) against the installed, built module:
# stubtest for names, kinds and metaclass; the signatures that pybind11 writes into each
# docstring for parameter names and defaults, which stubtest cannot see; and mypy on a small
# program, to show that a type checker finds the installed stubs and uses them.
# Run after the package is installed (pip install .).
set -euo pipefail
cd "$(dirname "$0")/.."
# Every pip install below takes the pinned versions of scripts/constraints.txt.
export PIP_CONSTRAINT="$PWD/scripts/constraints.txt"

python3 -m mypy --version >/dev/null 2>&1 || python3 -m pip install --quiet mypy

# Outside the checkout, so that only what is installed can be found.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 -m mypy.stubtest tavok tavok_tools._native

python3 - <<'PY'
import ast
import os
import sys

import tavok

# "tavok-stubs" is no importable name: look for it on the path.
stub_path = None
for entry in sys.path:
    candidate = os.path.join(entry, "tavok-stubs", "__init__.pyi")
    if os.path.isfile(candidate):
        stub_path = candidate
        break
if stub_path is None:
    sys.exit("tavok-stubs is not installed")


def stub_parameters(function):
    """(name, default source or None) for each parameter of a stub function."""
    arguments = function.args
    defaults = [None] * (len(arguments.args) - len(arguments.defaults)) + [ast.unparse(d) for d in arguments.defaults]
    return [(argument.arg, default) for argument, default in zip(arguments.args, defaults)]


def runtime_parameters(obj):
    """The same, from the signature line that pybind11 puts first in the docstring."""
    line = obj.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1 : line.rindex(") ->")]
    result = []
    for parameter in filter(None, (part.strip() for part in inside.split(", "))):
        name = parameter.split(":")[0]
        default = parameter.split(" = ")[1] if " = " in parameter else None
        result.append((name, default))
    return result


tree = ast.parse(open(stub_path).read())
functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
for node in tree.body:
    if isinstance(node, ast.ClassDef) and node.name == "bim":
        functions.update({"bim." + item.name: item for item in node.body if isinstance(item, ast.FunctionDef)})

faults = []
for qualified, function in sorted(functions.items()):
    runtime = tavok
    for part in qualified.split("."):
        runtime = getattr(runtime, part)
    if stub_parameters(function) != runtime_parameters(runtime):
        faults.append(f"{qualified}: stub {stub_parameters(function)} != runtime {runtime_parameters(runtime)}")
if faults:
    sys.exit("stub signatures differ from the module:\n" + "\n".join(faults))
print(f"Signatures of {len(functions)} functions match the module's docstrings")
PY

cat > uses_tavok.py <<'PY'
import numpy as np
import numpy.typing as npt
import tavok

tree = tavok.bim(np.zeros((4, 4, 3), dtype=np.uint8), 2, color_threshold=0.5)
side: int = tree.resolution()
pixels: npt.NDArray[np.uint8] = tree.to_numpy()
copy: tavok.bim = tavok.zeros(width=4, height=4, channels=3, pixelsPerBlock=2)
PY
python3 -m mypy --strict uses_tavok.py

cat > uses_native.py <<'PY'
import numpy as np
import numpy.typing as npt
import tavok
from tavok_tools import _native as native

tree = tavok.bim(np.zeros((4, 4, 3), dtype=np.uint8), 2)
window: npt.NDArray[np.uint8] = native.render_window(tree, 0, 0, rows=2, out=np.empty((2, 4, 3), np.uint8))
pixel_blocks: int = native.tree_stats(tree)["nodes"]["pixel"]
psnr: float = native.squared_error(tree, np.zeros((4, 4, 3), np.uint8), top=0, left=0)["psnr_total"]
sse: list[int] = native.squared_error(tree, np.zeros((4, 4, 3), np.uint8))["sse"]
again: tavok.bim = native.from_bytes(bytearray(native.to_bytes(tree)), name="copy")
rows: npt.NDArray[np.int64] = native.leaves(tree, rows=2)["row"]
PY
python3 -m mypy --strict uses_native.py
python3 uses_native.py

cat > misuses_tavok.py <<'PY'
import tavok

tavok.zeros(4, 4, 3, pixels_per_block=2)
text: str = tavok.load("x.bim").resolution()
PY
if python3 -m mypy misuses_tavok.py >mypy.out 2>&1; then
    echo "mypy accepted calls that the stubs forbid:" >&2
    exit 1
fi
grep -q 'Unexpected keyword argument "pixels_per_block"' mypy.out
grep -q 'Incompatible types in assignment' mypy.out
echo "mypy finds the installed stubs and uses them"
