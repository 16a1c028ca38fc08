"""The installed `tavok` command, run as a user runs it."""

import os
import shutil
import subprocess
import sysconfig


def _console_script():
    installed = os.path.join(sysconfig.get_path("scripts"), "tavok")
    return installed if os.path.exists(installed) else shutil.which("tavok")


TAVOK = _console_script()


def tavok(*args, cwd, env=None):
    assert TAVOK is not None, "the tavok console script is not installed"
    return subprocess.run(
        [TAVOK, *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True, timeout=120
    )


def succeed(*args, cwd):
    result = tavok(*args, cwd=cwd)
    assert result.returncode == 0, result.stderr
    return result
