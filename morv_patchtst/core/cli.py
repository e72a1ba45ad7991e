"""The run wrapper of every tool: its errors as one "error: ..." line on stderr, not a traceback."""

from __future__ import annotations

import os
import sys
from typing import Callable

from morv_patchtst.core.errors import ToolError


def command_name(module: str) -> str:
    """How the command was started, for its usage line: its installed name (morv-plot) or
    python3 -m MODULE."""
    started = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return started if started.startswith("morv-") else f"python3 -m {module}"


class StdoutError(Exception):
    """A write to standard output failed (a full disk, a reader gone); carries the OSError."""

    def __init__(self, error: OSError):
        super().__init__(error)
        self.error = error


class _GuardedStdout:
    """sys.stdout with its failures raised as StdoutError, so they can be told from other OSErrors."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text: str) -> int:
        try:
            return self._stream.write(text)
        except OSError as e:
            raise StdoutError(e) from e

    def flush(self) -> None:
        try:
            self._stream.flush()
        except OSError as e:
            raise StdoutError(e) from e

    def __getattr__(self, name: str):
        return getattr(self._stream, name)


def run(main: Callable[[], int]) -> None:
    """Run a tool's main; a ToolError or a failed write to stdout ends with "error: ..." on stderr and
    status 1 (or the error's own exit status)."""
    stdout = sys.stdout
    if stdout is not None:  # None when started with stdout closed
        sys.stdout = _GuardedStdout(stdout)
    try:
        status = main()
        # Flushed here, not at exit, so that a failure is reported like any other.
        if stdout is not None:
            sys.stdout.flush()
    except ToolError as e:
        print(f"error: {e}", file=sys.stderr)
        status = e.exit_status
    except StdoutError as e:
        print(f"error: standard output: {os.strerror(e.error.errno)} (os error {e.error.errno})", file=sys.stderr)
        # What could not be written is still buffered: keep the exit-time flush from failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), stdout.fileno())
        status = 1
    finally:
        sys.stdout = stdout
    sys.exit(status)
