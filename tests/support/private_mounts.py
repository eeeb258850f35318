"""Re-runs a test script in a private mount namespace, where it may mount
over the host's folders without anyone else seeing it."""
import os
import subprocess
import sys

_MARKER = "DWEX_PRIVATE_MOUNTS"


def enter_private_mounts():
    """Returns None inside the namespace, or the reason why it cannot be
    entered (the tests then skip); the first call re-runs the script."""
    if os.environ.get(_MARKER) == "1":
        return None
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return "unshare -m is not permitted here"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv,
               dict(os.environ, **{_MARKER: "1"}))
    return "unreachable"
