"""Training on short histories: the windows drawn before a series' first row read exactly what a
forecast of that history reads, the splits that draw them, and a run on series of 100 rows."""

from __future__ import annotations

import json
import tempfile
import unittest
import warnings
from pathlib import Path

import numpy as np

from morv_patchtst.core.errors import NoWindowError, ToolError
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.series import short_history
from morv_patchtst.training.rows import RowRule, holdout_split
from morv_patchtst.training.tests.test_holdout import NO_ENGINE, TINY
from morv_patchtst.training.tests.training_runs import NEEDS_TORCH, holdout_set, long_set, train, wide_set
from morv_patchtst.training.validation import window_rows


class WindowRowsTest(unittest.TestCase):
    def test_a_short_window_reads_what_a_forecast_of_its_history_reads(self) -> None:
        # Two parts side by side, as a long CSV lies in one tensor: part A (season 12) of 150 rows,
        # part B (season 52) of 90. Each window's input is the extension of the history before its origin.
        a, b = np.arange(150, dtype=np.float64) * 3 + 1, -np.arange(90, dtype=np.float64) - 7
        values = np.concatenate([a, b])
        part_starts, seasons = np.array([0, 150]), np.array([12, 52])
        horizon = 5
        cases = [  # (part, history rows before the origin)
            (0, 16), (0, 24), (0, 25), (0, 145), (1, 16), (1, 51), (1, 52), (1, 85)]
        for part, history in cases:
            with self.subTest(part=part, history=history):
                first = part_starts[part]
                origin = first + history
                rows = window_rows(np.array([origin - SEQ_LEN]), part_starts, seasons, horizon)[0]
                series = (a, b)[part]
                np.testing.assert_array_equal(values[rows[:SEQ_LEN]],
                                              short_history.extended(series[:history], seasons[part]))
                np.testing.assert_array_equal(values[rows[SEQ_LEN:]], series[history:history + horizon])

    def test_whole_windows_are_read_as_they_lie(self) -> None:
        starts = np.array([0, 7, 400])
        rows = window_rows(starts, np.array([0, 380]), np.array([24, 24]), 3)
        np.testing.assert_array_equal(rows, starts[:, None] + np.arange(SEQ_LEN + 3)[None, :])


class ShortSplitTest(unittest.TestCase):
    def test_a_holdout_draws_short_histories_from_the_sixteenth_row(self) -> None:
        # (rows, held out, horizon, short windows): train origins from 16 rows of history (336 for whole
        # windows only), validation origins on the last rows, every forecast inside its rows.
        for n, held, h, mode, first_train in [(100, 13, 13, "all", 16), (1000, 13, 13, "all", 16),
                                              (1000, 13, 13, "needed", SEQ_LEN), (100, 13, 13, "needed", 16),
                                              (1000, 48, 48, "none", SEQ_LEN)]:
            with self.subTest(n=n, mode=mode):
                split = RowRule(held, h, mode).split(n)
                origins = split.train_starts + SEQ_LEN
                self.assertEqual(int(origins[0]), first_train)
                self.assertEqual(int(origins[-1]) + h, n - held)
                np.testing.assert_array_equal(split.val_starts + SEQ_LEN, np.arange(n - held, n - h + 1))
        self.assertEqual(holdout_split(500, 48, 48).train_starts[0], 0)  # the whole-window default

    def test_the_shortest_series_a_holdout_trains_on(self) -> None:
        series = [(f"W{i}", np.arange(n, dtype=np.float32), 52) for i, n in enumerate([42, 41, 300])]
        self.assertEqual(len(holdout_set(series[::2], RowRule(13, 13, "all")).parts), 2)
        with self.assertRaises(ToolError) as caught:
            holdout_set(series, RowRule(13, 13, "all"))
        self.assertEqual(str(caught.exception),
                         "1 of 3 series have fewer than 42 rows (16 history + 13 forecast + 13 held out) and give "
                         "no train window (the shortest: W1, 41 rows); a shorter --holdout or --horizon, or a file "
                         "without them, fixes it")

    def test_the_default_split_of_a_short_series(self) -> None:
        monthly = (np.sin(np.arange(144) * np.pi / 6) * 10 + np.arange(144)).astype(np.float32)[:, None]
        split = wide_set("m.csv", ["y"], monthly, 12, None, None, horizon=12, short_windows="needed").parts[0].split
        self.assertEqual((split.train_rows, split.val_rows), ((0, 86), (86, 115)))
        self.assertEqual(int(split.train_starts[0]) + SEQ_LEN, 16)
        self.assertEqual(int(split.val_starts[0]) + SEQ_LEN, 86)
        # A long series beside it keeps whole windows only; with the 96-step default the short one is refused,
        # naming what fixes it.
        long = np.tile(monthly[:, 0], 8)
        parts = long_set([("short", monthly[:, 0], 12), ("long", long, 12)], None, None, horizon=12,
                         short_windows="needed").parts
        self.assertLess(int(parts[0].split.train_starts[0]), 0)
        self.assertEqual(int(parts[1].split.train_starts[0]), 0)
        with self.assertRaises(NoWindowError) as caught:
            wide_set("m.csv", ["y"], monthly, 12, None, None, short_windows="needed")
        self.assertIn("hold no window of 16 to 336 input and 96 forecast rows; a shorter --horizon",
                      str(caught.exception))


class AutoTest(unittest.TestCase):
    def test_auto_draws_short_windows_where_some_series_needs_them(self) -> None:
        import dataclasses

        from morv_patchtst.training.csv_rows import ReadSeries, short_windows_of
        from morv_patchtst.training.tests.training_runs import options

        def read(*lengths: int) -> ReadSeries:
            found = [(f"S{i}", np.ones(n, np.float32), 24, 24) for i, n in enumerate(lengths)]
            return ReadSeries(found, None, "", None)

        base = options(Path("/nonexistent"), holdout=48, horizon=48, short_windows="auto")
        # A whole window before a holdout of 48 with a horizon of 48: 336 + 48 + 48 = 432 rows.
        cases = [(base, read(700, 960), "none", "every series holds a whole window before the holdout, 432 rows"),
                 (base, read(700, 431, 432), "all",
                  "1 of the 3 series are shorter than a whole window before the holdout, 432 rows"),
                 (dataclasses.replace(base, short_windows="all"), read(700), "all", None),
                 (dataclasses.replace(base, short_windows="none"), read(100), "none", None),
                 (dataclasses.replace(base, holdout=None), read(100), "needed", None)]
        for given, series, want, why in cases:
            with self.subTest(given=given.short_windows, holdout=given.holdout, lengths=len(series.found)):
                resolved, said = short_windows_of(given, series)
                self.assertEqual((resolved.short_windows, said), (want, why))


@NEEDS_TORCH
@unittest.skipIf(NO_ENGINE, NO_ENGINE)
class ShortRunTest(unittest.TestCase):
    def test_series_of_100_weeks_train_validate_and_forecast(self) -> None:
        import pandas as pd

        from morv_patchtst import Forecaster, forecast_frame

        rng = np.random.default_rng(5)
        rows = []
        for i, n in enumerate([100, 120, 400]):
            stamps = pd.date_range("2015-01-04", periods=n, freq="W-SUN")
            values = 50 + 10 * np.sin(np.arange(n) * 2 * np.pi / 52 + i) + rng.normal(0, 1, n)
            rows += [(f"W{i}", t.strftime("%Y-%m-%d"), v) for t, v in zip(stamps, values)]
        frame = pd.DataFrame(rows, columns=["unique_id", "ds", "y"])
        with tempfile.TemporaryDirectory() as d:
            csv, net = Path(d) / "weekly.csv", Path(d) / "net.bin"
            frame.to_csv(csv, index=False)
            result = train("--csv", csv, "--long", "unique_id,ds,y", "--horizon", "13", "--holdout", "13",
                           "--out", net, "--ensemble", "2", *TINY)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("3 series, each validated on its last 13 rows", result.stderr)
            forecaster = Forecaster.from_params(str(net))
            record = json.loads(forecaster.record)
            self.assertEqual(record["short_histories"]["short_windows"], "all")
            self.assertGreater(record["short_histories"]["train_windows"], 0)
            frame["ds"] = pd.to_datetime(frame["ds"])
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                forecast = forecast_frame(frame, forecaster, h=13)
            self.assertEqual(len(forecast), 3 * 13)
            notes = [str(w.message) for w in caught if issubclass(w.category, short_history.ShortHistoryWarning)]
            self.assertEqual(len(notes), 1, notes)
            self.assertIn("2 series shorter than 336 steps extended", notes[0])
            self.assertNotIn("not trained on extended histories", notes[0])


if __name__ == "__main__":
    unittest.main()
