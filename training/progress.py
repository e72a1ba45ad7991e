"""A one-line progress display for the steps of an epoch, rewritten in place."""

from __future__ import annotations

import math
import time
from typing import Callable, TextIO


def clock_text(seconds: float) -> str:
    """Whole seconds as m:ss, or h:mm:ss from an hour on."""
    whole = max(0, round(seconds))
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"


class Progress:
    """Steps done of total, mean loss so far and time left, drawn on one line with a carriage return.

    Drawn at most once per interval (a redraw per step would flood a slow terminal) and
    ended with a newline by finish(). Writes nothing when not enabled; by default it is
    enabled only when the stream is a terminal, so redirected logs stay free of it.
    """

    def __init__(self, total: int, stream: TextIO, clock: Callable[[], float] = time.monotonic,
                 enabled: bool | None = None, interval: float = 0.25) -> None:
        self.total = total
        self.stream = stream
        self.clock = clock
        self.enabled = stream.isatty() if enabled is None else enabled
        self.interval = interval
        self.start = clock()
        self.done = 0
        self.loss_sum = 0.0
        self.drawn_at: float | None = None  # clock time of the last draw
        self.drawn_done = 0  # steps shown by the last draw
        self.width = 0  # length of the last line, so a shorter one can blank its tail

    def line(self, now: float) -> str:
        mean = self.loss_sum / self.done
        left = (now - self.start) / self.done * max(0, self.total - self.done)
        loss = f"{mean:.4f}" if math.isfinite(mean) else str(mean)
        return f"step {self.done}/{self.total}  loss {loss}  {clock_text(left)} left"

    def draw(self, now: float) -> None:
        text = self.line(now)
        self.stream.write("\r" + text + " " * max(0, self.width - len(text)))
        self.stream.flush()
        self.width = len(text)
        self.drawn_at, self.drawn_done = now, self.done

    def step(self, loss: float) -> None:
        self.done += 1
        self.loss_sum += loss
        if not self.enabled:
            return
        now = self.clock()
        if now - (self.start if self.drawn_at is None else self.drawn_at) >= self.interval:
            self.draw(now)

    def finish(self) -> None:
        """Show the last step if a throttled draw skipped it, then end the line."""
        if not self.enabled or self.done == 0:
            return
        if self.drawn_done != self.done:
            self.draw(self.clock())
        self.stream.write("\n")
        self.stream.flush()
