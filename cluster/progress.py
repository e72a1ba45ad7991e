"""How many shards are done: a line rewritten in place on a terminal, a plain line per change otherwise."""

from __future__ import annotations

from typing import TextIO


class ShardProgress:
    def __init__(self, total: int, stream: TextIO, in_place: bool | None = None) -> None:
        self.total = total
        self.stream = stream
        self.in_place = stream.isatty() if in_place is None else in_place
        self.shown: int | None = None
        self.open_line = False  # an in-place line is on the screen without its newline

    def update(self, done: int) -> None:
        if done == self.shown:
            return
        self.shown = done
        text = f"shards done {done}/{self.total}"
        if self.in_place:
            self.stream.write("\r" + text)
            self.open_line = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def end_line(self) -> None:
        """Before any other output: end the in-place line so the next text starts a line of its own."""
        if self.open_line:
            self.stream.write("\n")
            self.stream.flush()
            self.open_line = False
