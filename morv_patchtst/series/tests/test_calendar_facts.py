"""A calendar's facts, and every route asking them: the seasons backtest, evaluate, training and the
frames read a series at, and the horizon the M4 competition forecasts it for."""

from __future__ import annotations

import unittest

import numpy as np
import pandas as pd

from morv_patchtst.series import calendar_facts, ett, files
from morv_patchtst.series.calendar import IntegerIndex, to_offset
from morv_patchtst.tests.fixtures import ToolTest
from morv_patchtst.tests.route_scores import assert_same_figures, both_routes, series_frame
from morv_patchtst.training.csv_rows import ReadSeries

# (calendar, season_of, calendar_season, measures_season, forecast_horizon)
FACTS = [
    ("H", 24, 24, 24, 48),
    ("h", 24, 24, 24, 48),
    ("2H", 12, 12, 12, None),
    ("7H", 1, 1, 1, None),  # 7 does not divide a day
    ("BH", 8, 8, 8, None),
    ("15T", 96, 96, 96, None),
    ("min", 1440, 1, 1440, None),  # a day of minutes: longer than a forecast's 336 steps
    ("S", 1, 1, 1, None),
    ("D", 7, 7, 7, 14),
    ("B", 5, 5, 5, 14),
    ("W-SUN", 52, 52, 1, 13),  # the competition scores weeks at lag 1
    ("W-SAT", 52, 52, 1, 13),
    ("M", 12, 12, 12, 18),
    ("MS", 12, 12, 12, 18),
    ("SM", 24, 24, 24, None),
    ("Q-DEC", 4, 4, 4, 8),
    ("QS", 4, 4, 4, 8),
    ("A", 1, 1, 1, 6),
    ("AS-JAN", 1, 1, 1, 6),
    (IntegerIndex(2), 1, 1, 1, None),  # integers: no calendar
    (None, 1, 1, 1, None),  # unknown: a series of one row
]


class CalendarFactsTest(unittest.TestCase):
    def test_the_facts_of_each_calendar(self) -> None:
        for freq, season, window, measured, horizon in FACTS:
            with self.subTest(freq=freq):
                got = (calendar_facts.season_of(freq), calendar_facts.calendar_season(freq),
                       calendar_facts.measures_season(freq), calendar_facts.forecast_horizon(freq))
                self.assertEqual(got, (season, window, measured, horizon))
                if isinstance(freq, str):  # an offset is read as its name is
                    self.assertEqual(calendar_facts.season_of(to_offset(freq)), season)

    def test_the_routes_ask_the_facts(self) -> None:
        # Training's season, a CSV's short-history season and backtest's: the table's, unknown calendars too.
        for freq, season, window, measured, _ in FACTS:
            offset = freq if freq is None or isinstance(freq, IntegerIndex) else to_offset(freq)
            with self.subTest(freq=freq):
                one = files.Series(dates=[], values=np.zeros((0, 1)), columns=["y"], lines=[], step=None, freq=offset,
                                   times=[])
                self.assertEqual(ReadSeries([], one, "", offset).tables("y.csv")[0].season, season)
                self.assertEqual(ett.season(one), window)


class RoutesAgreeTest(ToolTest):
    """evaluate's default seasons are backtest's for the same series: the seasonal naive forecast's, and the
    season its M4 measures and Naive2 read (weeks at lag 1, as the competition scores them)."""

    def test_evaluate_and_backtest_read_a_calendar_alike(self) -> None:
        # One window of 336 inputs from the series' first row: its history is the same on both routes.
        rng = np.random.default_rng(2)
        t = np.arange(432)
        for freq, index in [("H", pd.date_range("2020-01-01", periods=432, freq="H")),
                            ("W-SAT", pd.date_range("2000-01-01", periods=432, freq="W-SAT")),
                            ("M", pd.date_range("1950-01-31", periods=432, freq="M")),
                            (None, pd.RangeIndex(0, 864, 2))]:
            with self.subTest(freq):
                offset = None if freq is None else to_offset(freq)
                season = calendar_facts.season_of(offset)
                frame = series_frame(50 + 8 * np.sin(2 * np.pi * t / max(season, 2)) + rng.normal(0, 1, 432), index)
                forecasts = frame["y"].to_numpy()[None, 336:] + rng.normal(0, 2, (1, 96))
                s, scores = both_routes(self, frame, (336, 432), forecasts)
                self.assertEqual(s["baselines"]["seasonal_naive"]["season"], calendar_facts.calendar_season(offset))
                self.assertEqual(s["mase_m4_season"], calendar_facts.measures_season(offset))
                assert_same_figures(self, s, scores, with_mase=False)


if __name__ == "__main__":
    unittest.main()
