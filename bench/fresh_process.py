"""Memory of one operation, measured alone in a new interpreter."""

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
