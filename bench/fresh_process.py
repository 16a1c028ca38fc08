"""Work measured alone in a new interpreter: the memory of one operation, or a benchmark's own
worker mode run against a chosen build of the module."""

import json
import os
import subprocess
import sys

TEMPLATE = """
{setup}
def status(field):
    for line in open('/proc/self/status'):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')  # restart the peak from here
before = status('VmRSS:')
{operation}
print(status('VmRSS:') - before, status('VmHWM:') - before)
"""


def memory_of(setup, operation):
    """Runs setup, then operation (Python statements); returns the bytes the operation left held
    and the most it held at once, both over what the process held before it."""
    code = TEMPLATE.format(setup=setup, operation=operation)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    held, peak = map(int, out.split())
    return held, peak


def run_worker(script, module_directory, arguments):
    """Runs ``script --worker JSON(arguments)`` in a new interpreter that imports tavok from
    module_directory (when given) first; returns what the worker printed, read as JSON."""
    environment = dict(os.environ)
    if module_directory:
        environment["PYTHONPATH"] = os.pathsep.join(
            filter(None, [module_directory, environment.get("PYTHONPATH")])
        )
    command = [sys.executable, os.path.abspath(script), "--worker", json.dumps(arguments)]
    output = subprocess.run(command, check=True, capture_output=True, text=True, env=environment).stdout
    return json.loads(output)
