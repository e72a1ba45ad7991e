"""The one error the tools report: a line "error: MESSAGE" on stderr and status 1."""

from __future__ import annotations


class ToolError(Exception):
    """Bad input, a file that cannot be read or written, a job refused; the message names the
    file or option and what is wrong. A subclass may end the tool with another status."""

    exit_status = 1


class NoWindowError(ToolError):
    """Rows that hold no window of the length asked: a shorter history, horizon or split may hold one."""
