"""A network file whose record names the calendar it was trained on, asked to forecast series of another:
frames, backtests and forecast_csv warn (CalendarWarning) and forecast all the same; calendars that mean
the same step, however spelt, and networks without a calendar say nothing."""

from __future__ import annotations

import contextlib
import io
import json
import tempfile
import unittest
import warnings
import zlib
from pathlib import Path

from morv_patchtst.tests.frames import MISSING, NO_ENGINE, REPO, Recorder, forecast_frame, mp

if MISSING is None:
    import numpy as np
    import pandas as pd

    from morv_patchtst.backtesting import backtest
    from morv_patchtst.core import network_file
    from morv_patchtst.series.network_calendar import CalendarWarning


def record_of(calendar: str) -> str:
    """Forecaster.record of a network morv-train trained on series of this calendar (files.describe_freq's words)."""
    return json.dumps({"trained_by": "morv-train", "series": {"calendar": calendar, "count": 1}})


class Trained(Recorder):
    """A stand-in forecaster whose network file records a calendar (or any record text)."""

    def __init__(self, record: str) -> None:
        super().__init__()
        self.record = record


def frame_of(freq: str | None, rows: int = 400) -> "pd.DataFrame":
    """One series of rows steps of freq (None: a RangeIndex), values above 0."""
    index = pd.RangeIndex(rows) if freq is None else pd.date_range("1800-01-01", periods=rows, freq=freq)
    return pd.DataFrame({"sales": 50 + np.sin(np.arange(rows) / 3.0)}, index=index)


def calendar_notes(call) -> tuple[object, list[str]]:
    """call()'s result and the texts of the CalendarWarnings it gave."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in seen if issubclass(w.category, CalendarWarning)]


def block_file(folder: Path, record: dict) -> Path:
    """The ETTh1 block as a network file of one member with this record."""
    block = np.fromfile(REPO / "models" / "patchtst" / "params" / "etth1.bin", dtype="<f4")
    path = folder / "net.bin"
    path.write_bytes(network_file.network_bytes(network_file.Network([block], 96, record)))
    return path


@unittest.skipIf(MISSING is not None, MISSING)
class CalendarWarningTest(unittest.TestCase):
    def test_calendars_warn_where_their_steps_differ_and_not_where_only_their_spelling_does(self) -> None:
        # (the record's calendar, the frame's freq (None: integers), whether it warns)
        cases = [
            ("freq M", "Q", True),  # a monthly network asked for quarters
            ("freq M", "SM", True),
            ("freq M", "2M", True),
            ("freq M", "W-SUN", True),
            ("1:00:00", "D", True),
            ("1:00:00", "2H", True),
            ("1:00:00", "15min", True),
            ("0:15:00", "H", True),
            ("1 day, 0:00:00", "B", True),  # business weeks have 5 steps, not 7
            ("freq B", "D", True),
            ("7 days, 0:00:00", "D", True),
            ("freq Q-DEC", "A", True),
            ("freq M", "M", False),
            ("freq M", "MS", False),  # month ends and month starts are both a month
            ("freq ME", "BM", False),  # pandas 2's name of month ends
            ("freq MS", "M", False),
            ("1:00:00", "H", False),
            ("1:00:00", "h", False),
            ("1:00:00", "60min", False),
            ("1 day, 0:00:00", "D", False),
            ("1 day, 0:00:00", "24H", False),
            ("7 days, 0:00:00", "W-FRI", False),  # a weekly CSV's step, and weeks ending on any day
            ("freq W-SUN", "W-WED", False),
            ("freq Q-DEC", "QS", False),
            ("freq Q-DEC", "3M", False),
            ("freq Q-MAR", "Q-DEC", False),
            ("freq A-DEC", "AS-JUL", False),
            ("freq A-DEC", "12M", False),
            ("freq B", "B", False),
            ("integers by 1", "M", False),  # integers follow no calendar, so none differs from them
            ("freq M", None, False),
        ]
        for trained, freq, warns in cases:
            with self.subTest(trained=trained, freq=freq):
                df = frame_of(freq)
                _, notes = calendar_notes(lambda: forecast_frame(df, Trained(record_of(trained)), h=4))
                self.assertEqual(len(notes), 1 if warns else 0, notes)
                if warns:
                    self.assertIn(f"'sales' ({'freq ' + df.index.freqstr})", notes[0])

    def test_networks_without_a_calendar_in_their_record_say_nothing(self) -> None:
        df = frame_of("Q")
        for record in ["", "{}", "not JSON", json.dumps({"series": "freq M"}), json.dumps({"series": {}}),
                       record_of(""), record_of("somewhere odd")]:
            with self.subTest(record=record):
                self.assertEqual(calendar_notes(lambda: forecast_frame(df, Trained(record), h=4))[1], [])
        self.assertEqual(calendar_notes(lambda: forecast_frame(df, Recorder(), h=4))[1], [])  # no record at all

    def test_a_long_frame_lists_the_series_of_another_calendar_and_forecasts_every_one(self) -> None:
        parts = [pd.DataFrame({"unique_id": name, "ds": pd.date_range("1900-01-31", periods=350, freq=freq),
                               "y": 10.0 + np.arange(350) % 12}) for name, freq in
                 [("months", "M"), ("quarters", "Q"), ("starts", "MS"), ("weeks", "W-SUN")]]
        df = pd.concat(parts, ignore_index=True)
        out, notes = calendar_notes(lambda: forecast_frame(df, Trained(record_of("freq M")), h=6))
        self.assertEqual(notes, ["this network was trained on series of freq M, as its record says; 2 series follow "
                                 "another calendar: 'quarters' (freq Q-DEC), 'weeks' (freq W-SUN); its forecasts of "
                                 "them are its guess"])
        # Warned of, not refused: the forecasts are those of the same network without a record.
        pd.testing.assert_frame_equal(out, forecast_frame(df, Recorder(), h=6))

    def test_a_backtest_warns_once_for_all_its_origins(self) -> None:
        df = frame_of("Q", 420)
        frame, notes = calendar_notes(lambda: backtest(df, Trained(record_of("freq M")), h=4, windows=3,
                                                       classical_methods=False))
        self.assertEqual(len(notes), 1, notes)
        self.assertIn("'sales' (freq Q-DEC)", notes[0])
        self.assertEqual(len(frame), 12)
        self.assertEqual(calendar_notes(lambda: backtest(df, Trained(record_of("freq QS")), h=4, windows=3,
                                                         classical_methods=False))[1], [])

    def test_forecast_csv_warns_of_the_network_its_forecast_record_names(self) -> None:
        from morv_patchtst.commands import forecast_csv

        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            quarters = pd.date_range("1900-03-31", periods=400, freq="Q")
            csv = folder / "quarters.csv"
            csv.write_text("date,sales\n" + "".join(f"{t.date()},{50 + i % 4}\n" for i, t in enumerate(quarters)))
            forecast = folder / "f.bin"
            np.full(24, 51.0, dtype="<f4").tofile(forecast)

            def converted(network: str, calendar: str | None) -> str:
                net = folder / "net.bin"
                net.write_bytes(network_file.network_bytes(network_file.Network(
                    [np.zeros(network_file.PARAM_COUNT, np.float32)], 24,
                    {} if calendar is None else {"series": {"calendar": calendar}})))
                data = forecast.read_bytes()
                Path(f"{forecast}.forecast.json").write_text(json.dumps(
                    {"program": "morv-forecast", "network": network, "windows_file": "w.bin", "windows": 1,
                     "vars": 1, "horizon": 24, "bytes": len(data), "crc32": zlib.crc32(data)}))
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    forecast_csv.main(["--forecast", str(forecast), "--csv", str(csv), "--last", "1",
                                       "--out", str(folder / "out.csv")])
                return err.getvalue()

            said = converted(str(folder / "net.bin"), "freq M")
            self.assertIn("warning: this network was trained on series of freq M, as its record says; 1 series "
                          "follow another calendar: 'sales' (freq Q-DEC); its forecasts of them are its guess\n", said)
            self.assertIn("1 forecasts x 24 steps of 1 series written", said)
            for network, calendar in [(str(folder / "net.bin"), "freq Q-DEC"), (str(folder / "net.bin"), None),
                                      ("ETTh1", "freq M"), (str(folder / "gone.bin"), "freq M")]:
                with self.subTest(network=Path(network).name, calendar=calendar):
                    self.assertNotIn("warning", converted(network, calendar))


@unittest.skipIf(MISSING is not None, MISSING)
@unittest.skipIf(mp is None, NO_ENGINE)
class EngineCalendarTest(unittest.TestCase):
    def test_a_network_file_warns_through_the_module_and_the_built_in_networks_do_not(self) -> None:
        self.assertIs(mp.CalendarWarning, CalendarWarning)
        self.assertTrue(issubclass(mp.CalendarWarning, UserWarning))
        df = frame_of("Q")
        with tempfile.TemporaryDirectory() as tmp:
            monthly = mp.Forecaster.from_params(str(block_file(Path(tmp), {"series": {"calendar": "freq M"}})))
        out, notes = calendar_notes(lambda: forecast_frame(df, monthly))
        self.assertEqual(len(notes), 1, notes)
        # The built-in networks carry no record: trained on hours, offered for any calendar, they warn of none.
        built_in, quiet = calendar_notes(lambda: forecast_frame(df, mp.Forecaster("ETTh1")))
        self.assertEqual(quiet, [])
        np.testing.assert_array_equal(out.to_numpy().view(np.uint32), built_in.to_numpy().view(np.uint32))


if __name__ == "__main__":
    unittest.main()
