"""Where the warnings of forecast_frame, backtest and score point: at the caller's line, as a warning of the
caller's own data should, not into the package (the steps that warn lie a few calls deep)."""

from __future__ import annotations

import json
import sys
import unittest
import warnings
from unittest import mock

from morv_patchtst import backtesting
from morv_patchtst.frame import forecast_frame
from morv_patchtst.series.network_calendar import CalendarWarning
from morv_patchtst.series.short_history import ShortHistoryWarning
from morv_patchtst.tests.backtest_frames import Echo, long_frame


class Daily(Echo):
    """A forecaster whose network file records training on daily series."""
    record = json.dumps({"series": {"calendar": "1 day, 0:00:00"}})


NO_STATSMODELS = {"statsmodels": None, "statsmodels.tsa.holtwinters": None,
                  "statsmodels.tsa.forecasting.theta": None}


def flat_backtest():
    frame = long_frame({"flat": 400})
    frame["y"] = 5.0
    return backtesting.backtest(frame, Echo(), h=7, classical_methods=False)


class WarningPlaceTest(unittest.TestCase):
    def test_each_warning_points_at_the_call(self) -> None:
        # (what warns, its category, the call: each lambda on a line of its own, which the warning names)
        cases = [
            ("a frame's short series", ShortHistoryWarning,
             lambda: forecast_frame(long_frame({"a": 100}), Echo(), h=5)),
            ("a frame of another calendar", CalendarWarning,
             lambda: forecast_frame(long_frame({"a": 400}, freq="H"), Daily(), h=5)),
            ("a backtest's short series", ShortHistoryWarning,
             lambda: backtesting.backtest(long_frame({"a": 100}), Echo(), h=5, classical_methods=False)),
            ("a backtest of another calendar", CalendarWarning,
             lambda: backtesting.backtest(long_frame({"a": 400}, freq="H"), Daily(), h=5, classical_methods=False)),
            ("a backtest without statsmodels", UserWarning,
             lambda: backtesting.backtest(long_frame({"a": 400}), Echo(), h=5)),
            ("the score of a flat series", UserWarning,
             lambda: backtesting.score(backtest)),
        ]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            backtest = flat_backtest()
        for what, category, call in cases:
            with self.subTest(what), mock.patch.dict(sys.modules, NO_STATSMODELS), \
                    warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                call()
                places = {(w.filename, w.lineno) for w in seen if w.category is category}
                self.assertEqual(places, {(__file__, call.__code__.co_firstlineno)})

    def test_the_warnings_come_before_a_refusal_of_the_levels(self) -> None:
        # A backtest asked for intervals without a calibration still says which series it extended.
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            with self.assertRaisesRegex(ValueError, "levels need a calibration"):
                backtesting.backtest(long_frame({"a": 100}), Echo(), h=5, levels=80, classical_methods=False)
        self.assertEqual([w.category for w in seen], [ShortHistoryWarning])
        self.assertIn("'a' (95)", str(seen[0].message))

    def test_the_calendar_warning_follows_the_short_history_one(self) -> None:
        for route in (lambda f: forecast_frame(f, Daily(), h=5),
                      lambda f: backtesting.backtest(f, Daily(), h=5, classical_methods=False)):
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                route(long_frame({"a": 100}, freq="H"))
            self.assertEqual([w.category for w in seen], [ShortHistoryWarning, CalendarWarning])


if __name__ == "__main__":
    unittest.main()
