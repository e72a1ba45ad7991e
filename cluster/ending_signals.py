"""The signals that end the Slurm batch tool (Ctrl-C, kill, a closed terminal), held while a job is
being submitted so that the job can always be cancelled."""

from __future__ import annotations

import contextlib
import signal
from typing import Iterator

from cluster.array_job import SlurmError


ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Ended(Exception):
    """A signal that ends the tool arrived; the job must not outlive it."""

    def __init__(self, signum: int) -> None:
        super().__init__("interrupted" if signum == signal.SIGINT else f"ended by {signal.Signals(signum).name}")
        self.signum = signum


class Stopped(SlurmError):
    """The wait for a job ended before its shards were done, by a signal (signum) or by Slurm.
    The tool ends with 128 + the signal's number, as the signal itself would have ended it."""

    def __init__(self, message: str, signum: int | None) -> None:
        super().__init__(message)
        self.signum = signum
        self.exit_status = 1 if signum is None else 128 + signum


class SignalGate:
    """The handler of the ending signals: it raises Ended, except while a job is being submitted,
    when the signal waits until the job's id is known, so that the job can be cancelled.
    Once the tool is ending (Ended raised, or a job being cancelled after an error), later signals
    are ignored: a second Ctrl-C must not cut the cancellation short and lose the job's id, nor end
    the tool by itself on its way out, with another status.

    Not a blocked signal mask: that holds only for the thread that sets it, and a library's
    threads would take the signal instead."""

    def __init__(self) -> None:
        self.holding = False
        self.held: int | None = None
        self.ending = False

    def __call__(self, signum: int, _frame: object) -> None:
        if self.ending:
            return
        if self.holding:
            self.held = self.held or signum
            return
        self.ending = True  # before any call: another handler may run at the next one
        self.ignore_further()
        raise Ended(signum)

    def ignore_further(self) -> None:
        """The ending signals ignored from here to the exit: at its end Python gives a signal with a
        handler of its own the default action back, which would end the tool by that signal."""
        for signum in ENDING_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)

    @contextlib.contextmanager
    def hold(self) -> Iterator[None]:
        self.holding = True
        try:
            yield
        finally:
            if self.held is not None:
                self.ending = True
                signum, self.held = self.held, None
                self.holding = False
                self.ignore_further()
                raise Ended(signum)
            self.holding = False


SIGNALS = SignalGate()
