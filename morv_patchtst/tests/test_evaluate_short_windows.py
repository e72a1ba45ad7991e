"""evaluate --windows on windows extended from a short history: the baselines and the scales read the
series' own rows only, so that evaluate and backtest + score give the same figures for the same forecast."""

from __future__ import annotations

import json
import unittest

import numpy as np
import pandas as pd

from morv_patchtst.tests.fixtures import ToolTest, run_tool
from morv_patchtst.tests.route_scores import assert_same_figures, both_routes, series_frame


class ShortWindowsTest(ToolTest):
    def test_evaluate_scores_a_short_window_as_backtest_does(self) -> None:
        # (calendar, forecast rows): one origin after 16 hours (no whole day: the last value, lag 1), after
        # 30 hours (a day fits, seasonal naive repeats it), after 80 hours (Naive2 tests its season); 28 days
        # (a positive weekly series Naive2 takes as seasonal); origins from 20 to 60 hours, one a step
        rng = np.random.default_rng(6)
        for freq, season, rows in [("H", 24, (16, 112)), ("H", 24, (30, 126)), ("H", 24, (80, 176)),
                                   ("D", 7, (28, 124)), ("H", 24, (20, 156))]:
            with self.subTest(freq=freq, rows=rows):
                t = np.arange(rows[1])
                index = pd.date_range("2021-03-01", periods=len(t), freq=freq)
                frame = series_frame(60 + 12 * np.sin(2 * np.pi * t / season) + 0.1 * t + rng.normal(0, 1, len(t)),
                                     index)
                y = frame["y"].to_numpy()
                windows = rows[1] - rows[0] - 96 + 1
                truth = np.stack([y[rows[0] + w:rows[0] + w + 96] for w in range(windows)])
                forecasts = truth + rng.normal(0, 3, truth.shape)
                s, scores = both_routes(self, frame, rows, forecasts)
                assert_same_figures(self, s, scores, with_mase=windows == 1)

    def test_the_notes_say_which_windows_read_lag_1(self) -> None:
        # Windows of 20 to 30 hours at a season of 24: those of 24 rows or fewer are read at lag 1.
        t = np.arange(126)
        index = pd.date_range("2021-03-01", periods=126, freq="H")
        frame = series_frame(50 + 5 * np.sin(2 * np.pi * t / 24) + np.cos(t), index)
        s, _ = both_routes(self, frame, (20, 126), frame["y"].to_numpy()[None, 20:116].repeat(11, axis=0))
        self.assertEqual((s["mase_scale"]["lag"], s["mase_scale"]["windows_at_lag_1"]), (24, 5))
        self.assertEqual((s["mase_m4_season"], s["mase_m4_windows_at_lag_1"]), (24, 5))
        table = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--windows",
                         self.dir / "w.f32", "--split-record", f"{self.dir / 'w.f32'}.split.json",
                         "--scale-from-train-rows", "0:16")
        self.assertSucceeds(table)
        self.assertIn("MASE: MAE over the mean absolute change over 24 steps within the inputs (1 step in 5 "
                      "windows whose own rows hold no more than 24)", table.stdout)
        self.assertIn("MASE (M4): each window's MAE over the mean absolute change over 24 steps within its inputs "
                      "(1 step in 5 windows whose own rows hold no more than 24)", table.stdout)
        whole = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32", "--windows",
                         self.dir / "w.f32", "--csv", self.dir / "s.csv", "--scale-from-train-rows", "0:16", "--json")
        self.assertSucceeds(whole)
        # Without the record evaluate cannot tell the rule's rows from the series': every input counts.
        self.assertEqual(json.loads(whole.stdout)["mase_scale"]["windows_at_lag_1"], 0)


if __name__ == "__main__":
    unittest.main()
