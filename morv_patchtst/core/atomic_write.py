"""Writing output files all-or-nothing: temporary files beside the targets, renamed at the end.

A symbolic link is followed and its final target replaced, so the link stays a link.
A file replaced keeps its permission bits; one the user may not write is refused, as cp
refuses it, instead of being renamed over.
A FIFO, a device or another non-regular file is opened and written directly: renaming
over it would replace /dev/null (as root) with a regular file, or fail for want of a
writable folder beside it (as anyone else). So is a regular file with other hard links,
truncated first: a rename would leave its other names with the old bytes. A failure
while writing it leaves it partial.
/dev/stdout is what it leads to: a pipe or a terminal written directly, a regular file
like any other.
"""

from __future__ import annotations

import errno
import os
import secrets
import stat
from typing import BinaryIO, Callable, Sequence

from morv_patchtst.core.errors import ToolError


def _identity(path: str) -> tuple[int, int] | None:
    """(device, inode) of what path names after following links, or None if nothing is there."""
    try:
        st = os.stat(path)
    except OSError:
        return None  # reading or writing it will say what is wrong
    return st.st_dev, st.st_ino


def names_a_descriptor(path: str) -> bool:
    """Whether path names one of the process's descriptors (/dev/stdout, /dev/fd/N,
    /proc/self/fd/N) rather than a file by a name of its own, whatever it leads to."""
    folder, name = os.path.split(os.path.abspath(path))
    real = os.path.realpath(folder)
    if real == "/dev":
        return name in ("stdin", "stdout", "stderr")
    # /dev/fd and /proc/self/fd lead to /proc/PID/fd (or a thread's).
    return real.startswith("/proc/") and real.endswith("/fd")


def refuse_inputs(outputs: Sequence[str], inputs: Sequence[str]) -> None:
    """Fail if an output names the same file as an input (through a link, a hard link or "..")."""
    taken = {_identity(p) for p in inputs} - {None}
    for out in outputs:
        if _identity(out) in taken:
            raise ToolError(f"{out} is also the input")


def _create_temporary(target: str, mode: int | None) -> tuple[str, BinaryIO]:
    """A new file beside target, with the given permission bits (None: those of a new file)."""
    folder, name = os.path.split(target)
    while True:
        tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        # A new target gets 0o666 under the umask, as a plain open(path, "wb") would give it; a
        # replacement starts private and takes the old file's mode before any data is in it.
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666 if mode is None else 0o600)
        except FileExistsError:
            continue
        try:
            if mode is not None:
                os.fchmod(fd, mode)
        except OSError:
            os.close(fd)
            os.unlink(tmp)
            raise
        return tmp, os.fdopen(fd, "wb")


def write_all(outputs: list[tuple[str, Callable[[BinaryIO], None]]]) -> None:
    """Write each (path, writer): regular files through a temporary file and a rename, others directly.

    Every output renamed is written before the first rename and before any direct one is
    opened, so a failure leaves every renamed target as it was: a reader never sees a
    half-written file or only one of a windows/truth pair.
    """
    # (given, target, direct, permission bits of the file replaced or None, writer)
    plan: list[tuple[str, str, bool, int | None, Callable[[BinaryIO], None]]] = []
    seen: set[object] = set()
    temporaries: list[tuple[str, str, str]] = []  # (temporary, target, given)
    current = ""
    try:
        for path, write in outputs:
            current = path
            # The path itself, not its real path, says what is there: /dev/stdout's real path
            # names no file when it leads to a pipe.
            target = os.path.realpath(path)
            try:
                st = os.stat(path)
            except FileNotFoundError:
                st = None
            if st is not None and stat.S_ISDIR(st.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
            key = target if st is None else (st.st_dev, st.st_ino)
            if key in seen:
                raise ToolError("the output files must be different files")
            seen.add(key)
            mode = None
            if st is not None and stat.S_ISREG(st.st_mode):
                # A rename needs only the folder: check the file itself as writing into it would.
                if not os.access(path, os.W_OK):
                    code = errno.EROFS if os.statvfs(target).f_flag & os.ST_RDONLY else errno.EACCES
                    raise OSError(code, os.strerror(code))
                # Not set-user-ID and the like: the new file belongs to whoever writes it.
                mode = st.st_mode & 0o777
            direct = st is not None and (not stat.S_ISREG(st.st_mode) or st.st_nlink > 1)
            plan.append((path, target, direct, mode, write))

        for path, target, direct, mode, write in plan:
            if not direct:
                current = path
                tmp, f = _create_temporary(target, mode)
                temporaries.append((tmp, target, path))
                with f:
                    write(f)
        for path, _, direct, mode, write in plan:
            if direct:
                current = path
                # Truncated if a regular file (mode is then set); a FIFO or a device as it is.
                flags = os.O_WRONLY | os.O_CLOEXEC | (0 if mode is None else os.O_TRUNC)
                with os.fdopen(os.open(path, flags), "wb") as f:
                    write(f)
        while temporaries:
            tmp, target, current = temporaries[0]
            os.replace(tmp, target)
            temporaries.pop(0)
    except OSError as e:
        raise ToolError(f"cannot write {current}: {e.strerror}") from e
    finally:
        for tmp, _, _ in temporaries:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
