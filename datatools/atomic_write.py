"""Writing output files all-or-nothing: temporary files beside the targets, renamed at the end."""

from __future__ import annotations

import errno
import os
import secrets
from typing import BinaryIO, Callable

from datatools.ett import DataError


def _create_temporary(path: str) -> tuple[str, BinaryIO]:
    folder, name = os.path.split(os.path.abspath(path))
    while True:
        tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            # 0o666 under the umask, like a plain open(path, "wb") would give the target.
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        return tmp, os.fdopen(fd, "wb")


def write_all(outputs: list[tuple[str, Callable[[BinaryIO], None]]]) -> None:
    """Write each (path, writer) to a temporary file beside its path, then rename them all.

    Everything is written before the first rename, so a failure while writing leaves
    every target as it was: a reader never sees a half-written file or only one of a
    windows/truth pair.
    """
    paths = [os.path.realpath(p) for p, _ in outputs]
    if len(set(paths)) != len(paths):
        raise DataError("the output files must be different files")
    temporaries: list[tuple[str, str]] = []
    current = ""
    try:
        for path, write in outputs:
            current = path
            if os.path.isdir(path):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
            tmp, f = _create_temporary(path)
            temporaries.append((tmp, path))
            with f:
                write(f)
        while temporaries:
            tmp, current = temporaries[0]
            os.replace(tmp, current)
            temporaries.pop(0)
    except OSError as e:
        raise DataError(f"cannot write {current}: {e.strerror}") from e
    finally:
        for tmp, _ in temporaries:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
