"""One run at a time on a --work folder: two would write its checkpoint in turns, each over the other's epochs.

The lock is an flock on a file in the folder (which NFS honours too), held for the run and
released by the system when the process ends however it ends; the file is removed on the way
out. A file left by a run that was killed stops no one: only a lock held stops a run.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
from typing import Iterator

from morv_patchtst.core.errors import ToolError

LOCK_NAME = "run.lock"


def _take(work: str, path: str) -> int:
    """The open lock file, locked; a run holding it already is a ToolError."""
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as e:
            raise ToolError(f"--work {work}: cannot make the lock {path}: {e.strerror}") from e
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise ToolError(f"--work {work}: another run is training in this folder (it holds {path}); "
                            "wait for it to end, or give another --work") from None
        except OSError as e:
            os.close(fd)
            raise ToolError(f"--work {work}: cannot lock {path}: {e.strerror}") from e
        # The run before may have removed the file between its opening and its locking here: the lock
        # counts only on the file that is there now.
        try:
            if os.path.samestat(os.fstat(fd), os.stat(path)):
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)


@contextlib.contextmanager
def held(work: str) -> Iterator[None]:
    """The lock of the folder work (which exists) for the body; the file goes before the lock does."""
    path = os.path.join(work, LOCK_NAME)
    fd = _take(work, path)
    try:
        yield
    finally:
        with contextlib.suppress(OSError):
            os.unlink(path)
        os.close(fd)
