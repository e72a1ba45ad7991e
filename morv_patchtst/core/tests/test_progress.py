"""The progress lines: the steps of an epoch, driven by a fake clock, and the shards done, into string streams."""

from __future__ import annotations

import io
import re
import unittest

from morv_patchtst.core.progress import ShardProgress
from morv_patchtst.core.progress import StepProgress as Progress

LINE = re.compile(r"step (\d+)/(\d+)  loss (\S+)  (\d+(?::\d\d)+) left *")


class FakeClock:
    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def seconds(text: str) -> int:
    total = 0
    for part in text.split(":"):
        total = total * 60 + int(part)
    return total


def draws(text: str) -> list[tuple[int, int, float, int]]:
    """Each line drawn after a carriage return as (done, total, loss, seconds left)."""
    found = []
    for piece in text.replace("\n", "").split("\r")[1:]:
        match = LINE.fullmatch(piece)
        if match is None:
            raise AssertionError(f"not a progress line: {piece!r}")
        found.append((int(match[1]), int(match[2]), float(match[3]), seconds(match[4])))
    return found


def screen(text: str) -> str:
    """What a terminal shows of the last line: each carriage return writes over from column 0."""
    shown: list[str] = []
    for piece in text.split("\n")[-2 if text.endswith("\n") else -1].split("\r"):
        shown[:len(piece)] = piece
    return "".join(shown).rstrip()


def run(times: list[float], losses: list[float], total: int, *, interval: float = 0.25,
        finish: bool = False, enabled: bool | None = True, stream: io.StringIO | None = None) -> str:
    """Steps that end at the given clock times; the text written."""
    clock, out = FakeClock(), stream if stream is not None else io.StringIO()
    progress = Progress(total, out, clock, enabled, interval)
    for t, loss in zip(times, losses, strict=True):
        clock.now = t
        progress.step(loss)
    if finish:
        progress.finish()
    return out.getvalue()


class ProgressTest(unittest.TestCase):
    def test_each_draw_shows_steps_mean_loss_and_time_left(self) -> None:
        # (step end times, losses, total): steps far apart, so each is drawn.
        cases = [
            ([1.0, 2.0, 3.0], [4.0, 2.0, 0.5], 10),
            ([0.5, 7.0, 7.5, 30.0], [0.125, 0.25, 1.0, 0.0625], 4),
            ([100.0, 2000.0], [1e-3, 3e-3], 50),  # over an hour left
        ]
        for times, losses, total in cases:
            with self.subTest(times=times):
                shown = draws(run(times, losses, total))
                self.assertEqual([d[:2] for d in shown], [(k, total) for k in range(1, len(times) + 1)])
                for k, (_, _, loss, left) in enumerate(shown, start=1):
                    self.assertAlmostEqual(loss, sum(losses[:k]) / k, delta=5e-5)
                    self.assertLessEqual(abs(left - times[k - 1] / k * (total - k)), 0.5 + 1e-9)

    def test_draws_at_most_once_per_interval(self) -> None:
        # (step end times, interval, steps drawn before finish)
        cases = [
            ([0.1, 0.2, 0.3, 0.4, 0.5, 0.6], 0.25, [3, 6]),
            ([0.3, 0.4, 0.56, 0.6], 0.25, [1, 3]),
            ([0.05, 0.1, 0.15], 0.25, []),
            ([1.0, 2.0, 3.0], 0.0, [1, 2, 3]),
            ([0.5, 0.9, 1.6, 1.7], 1.0, [3]),
        ]
        for times, interval, drawn in cases:
            with self.subTest(times=times, interval=interval):
                text = run(times, [1.0] * len(times), 10, interval=interval)
                self.assertEqual([d[0] for d in draws(text)], drawn)
                self.assertNotIn("\n", text)

    def test_finish_shows_the_last_step_and_ends_the_line(self) -> None:
        # (step end times, interval): the last step drawn by step() or only by finish().
        cases = [
            ([1.0, 2.0, 3.0], 0.25),
            ([0.1, 0.2, 0.3], 0.25),
            ([0.01], 10.0),
        ]
        for times, interval in cases:
            with self.subTest(times=times, interval=interval):
                text = run(times, [2.0] * len(times), len(times), interval=interval, finish=True)
                self.assertTrue(text.endswith("\n"), repr(text))
                self.assertEqual(text.count("\n"), 1, repr(text))
                self.assertEqual(draws(text)[-1], (len(times), len(times), 2.0, 0))
                self.assertEqual(len(draws(text)), len(set(draws(text))), "a step drawn twice")

    def test_a_shorter_line_blanks_what_the_longer_one_left(self) -> None:
        # Hours left and a three-digit loss, then no time left and a two-digit loss.
        text = run([5000.0, 5000.0, 5000.0], [123.5, 0.5, 0.5], 3, finish=True)
        pieces = text.rstrip("\n").split("\r")[1:]
        self.assertLess(len(pieces[-1].rstrip()), len(pieces[0]))
        self.assertEqual(screen(text), pieces[-1].rstrip())

    def test_quiet_unless_enabled_or_on_a_terminal(self) -> None:
        # (enabled, stream, writes anything)
        cases = [
            (False, io.StringIO(), False),
            (False, Terminal(), False),
            (None, io.StringIO(), False),
            (None, Terminal(), True),
            (True, io.StringIO(), True),
        ]
        for enabled, stream, writes in cases:
            with self.subTest(enabled=enabled, stream=type(stream).__name__):
                text = run([1.0, 2.0, 3.0], [1.0, 1.0, 1.0], 3, finish=True, enabled=enabled, stream=stream)
                self.assertEqual(text != "", writes, repr(text))

    def test_finish_without_a_step_writes_nothing(self) -> None:
        self.assertEqual(run([], [], 5, finish=True), "")

    def test_a_loss_that_is_not_finite_is_shown_as_such(self) -> None:
        for bad in (float("nan"), float("inf")):
            with self.subTest(bad):
                self.assertEqual(str(draws(run([1.0], [bad], 2))[0][2]), str(bad))


class ShardProgressTest(unittest.TestCase):
    def test_counts_in_place_or_a_line_each_and_only_when_they_change(self) -> None:
        # (in place, counts shown, each followed by end_line or not, the text written)
        cases = [
            (True, [(0, False), (0, False), (2, False), (3, True)],
             "\rshards done 0/3\rshards done 2/3\rshards done 3/3\n"),
            (True, [(1, True), (1, False), (2, True)], "\rshards done 1/3\n\rshards done 2/3\n"),
            (False, [(0, False), (0, True), (3, True)], "shards done 0/3\nshards done 3/3\n"),
            (True, [], ""),
        ]
        for in_place, updates, written in cases:
            with self.subTest(in_place=in_place, updates=updates):
                out = io.StringIO()
                progress = ShardProgress(3, out, in_place)
                progress.end_line()
                for done, end in updates:
                    progress.update(done)
                    if end:
                        progress.end_line()
                progress.end_line()
                self.assertEqual(out.getvalue(), written)

    def test_in_place_only_on_a_terminal_by_default(self) -> None:
        for stream, written in ((io.StringIO(), "shards done 1/2\n"), (Terminal(), "\rshards done 1/2")):
            with self.subTest(stream=type(stream).__name__):
                ShardProgress(2, stream).update(1)
                self.assertEqual(stream.getvalue(), written)


if __name__ == "__main__":
    unittest.main()
