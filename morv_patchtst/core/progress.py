"""Progress shown on one line: rewritten in place on a terminal, so a long wait shows it is alive
without filling the screen. Two counts use it: the steps of a training epoch and the shards of a
batch done."""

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


class ProgressLine:
    """A line of text, redrawn in place with a carriage return; elsewhere a plain line per text, or nothing.

    In place is the default on a terminal only. Off it, lines_otherwise chooses between a
    line per text (a log that shows how far a wait got) and nothing (a log kept to results).
    """

    def __init__(self, stream: TextIO, in_place: bool | None = None, lines_otherwise: bool = True) -> None:
        self.stream = stream
        self.in_place = stream.isatty() if in_place is None else in_place
        self.lines_otherwise = lines_otherwise
        self.width = 0  # length of the text on the open line, so a shorter one can blank its tail
        self.open = False  # an in-place line is on the screen without its newline

    def show(self, text: str) -> None:
        if self.in_place:
            self.stream.write("\r" + text + " " * max(0, self.width - len(text)))
            self.width, self.open = len(text), True
        elif self.lines_otherwise:
            self.stream.write(text + "\n")
        else:
            return
        self.stream.flush()

    def end_line(self) -> None:
        """Before any other output: end the in-place line so the next text starts a line of its own."""
        if self.open:
            self.stream.write("\n")
            self.stream.flush()
            self.width, self.open = 0, False


class StepProgress:
    """Steps done of total, mean loss so far and time left, drawn in place.

    Drawn at most once per interval (a redraw per step would flood a slow terminal) and
    ended with a newline by finish(). Writes nothing when not enabled; by default it is
    enabled only when the stream is a terminal, so redirected logs stay free of it.
    """

    def __init__(self, total: int, stream: TextIO, clock: Callable[[], float] = time.monotonic,
                 enabled: bool | None = None, interval: float = 0.25) -> None:
        self.total = total
        self.line = ProgressLine(stream, enabled, lines_otherwise=False)
        self.clock = clock
        self.interval = interval
        self.start = clock()
        self.done = 0
        self.loss_sum = 0.0
        self.drawn_at: float | None = None  # clock time of the last draw
        self.drawn_done = 0  # steps shown by the last draw

    def text(self, now: float) -> str:
        mean = self.loss_sum / self.done
        left = (now - self.start) / self.done * max(0, self.total - self.done)
        loss = f"{mean:.4f}" if math.isfinite(mean) else str(mean)
        return f"step {self.done}/{self.total}  loss {loss}  {clock_text(left)} left"

    def draw(self, now: float) -> None:
        self.line.show(self.text(now))
        self.drawn_at, self.drawn_done = now, self.done

    def step(self, loss: float) -> None:
        self.done += 1
        self.loss_sum += loss
        if not self.line.in_place:
            return
        now = self.clock()
        if now - (self.start if self.drawn_at is None else self.drawn_at) >= self.interval:
            self.draw(now)

    def finish(self) -> None:
        """Show the last step if a throttled draw skipped it, then end the line."""
        if not self.line.in_place or self.done == 0:
            return
        if self.drawn_done != self.done:
            self.draw(self.clock())
        self.line.end_line()


class ShardProgress:
    """How many shards are done, shown each time the count changes."""

    def __init__(self, total: int, stream: TextIO, in_place: bool | None = None) -> None:
        self.total = total
        self.line = ProgressLine(stream, in_place)
        self.shown: int | None = None

    def update(self, done: int) -> None:
        if done == self.shown:
            return
        self.shown = done
        self.line.show(f"shards done {done}/{self.total}")

    def end_line(self) -> None:
        self.line.end_line()
