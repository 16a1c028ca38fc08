"""Children that the tests interrupt with Ctrl-C."""

import signal


def ctrl_c_by_default():
    """A preexec_fn that gives the child SIGINT's default disposition. A suite started from a
    background job inherits SIGINT ignored, and a Python child that starts with SIGINT ignored
    keeps ignoring it instead of raising KeyboardInterrupt."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
