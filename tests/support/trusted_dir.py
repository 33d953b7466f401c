"""Directories where the adapter accepts the files it uses on a path (StartProgram, its log, the
start lock, UnavailablePage): every directory from the root down belongs to root or to the
adapter's user, and no one else may write it. /tmp (mode 1777) fails that rule, so the tests
that name such files make their directories under BASE, a directory of root's with mode 0755,
in /run (which the system empties at boot)."""

import os
import tempfile
import unittest

BASE = "/run/vorlan-tests"


def trusted_temp_dir(prefix, mode=0o700):
    """A new directory under BASE, for its caller to remove (a test skips unless run as root,
    who alone can make BASE)."""
    if os.geteuid() != 0:
        raise unittest.SkipTest(f"only root can make {BASE}")
    os.makedirs(BASE, 0o755, exist_ok=True)
    os.chown(BASE, 0, 0)
    os.chmod(BASE, 0o755)
    directory = tempfile.mkdtemp(prefix=prefix, dir=BASE)
    os.chmod(directory, mode)
    return directory
