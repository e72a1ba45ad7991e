"""Short histories: the rule that extends them to the window, and every forecasting route reading a
144-month series through it with the bits of predict on the extended window, saying so, and refusing
fewer than 16 steps.

The routes need the compiled module (skipped without it); make_windows with the engine needs the
morv-forecast program too (MORV_FORECAST, or MORV_BUILD_DIR, as ctest passes them)."""

from __future__ import annotations

import io
import os
import subprocess
import unittest
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from morv_patchtst.core import network_file
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.series import ett
from morv_patchtst.series import short_history as sh
from morv_patchtst.series.short_history import ShortHistoryWarning
from morv_patchtst.tests.fixtures import REPO, ToolTest, run_tool

try:
    import morv_patchtst as mp
    from morv_patchtst import backtesting as bt
    mp.Forecaster  # noqa: B018 (loads the engine)
    MISSING = ""
except ImportError as e:
    MISSING = f"cannot import the module: {e}"
needs_module = unittest.skipIf(MISSING, MISSING)

MONTHS = 144
NOT_TRAINED = "this network was not trained on extended histories"


def monthly(length: int = MONTHS, scale: float = 1.0) -> np.ndarray:
    """A trending monthly series with a yearly season and a little of its own noise, exact in float32."""
    t = np.arange(length)
    wobble = (t * 7919 % 13 - 6) / 8
    return (np.round((200 + 0.8 * t + 25 * np.sin(2 * np.pi * t / 12) + wobble) * 64) / 64 * scale).astype(np.float32)


def bits(a) -> np.ndarray:
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def caught_note(test: unittest.TestCase, call):
    """call()'s result and the text of the one ShortHistoryWarning it gave."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    notes = [str(w.message) for w in seen if issubclass(w.category, ShortHistoryWarning)]
    test.assertEqual(len(notes), 1, [str(w.message) for w in seen])
    return result, notes[0]


class RuleTest(unittest.TestCase):
    def test_extended_windows(self):
        x = np.arange(100, 100 + 335, dtype=np.float64)  # x[i] = 100 + i: each row says which value it read

        def of(length: int) -> np.ndarray:
            return x[:length]

        # (case, history, season, {window row: history position it reads})
        cases = [
            # The first season laid backwards in phase: row 305 is a season before x[11], row 0 reads
            # x[(0 - 306) mod 12] = x[6].
            ("seasonal, 30 steps", of(30), 12, {0: 6, 293: 11, 294: 0, 305: 11, 306: 0, 335: 29}),
            ("no season: the first value held", of(30), 1, {0: 0, 305: 0, 306: 0, 335: 29}),
            ("a history shorter than its season holds its first value", of(20), 24, {0: 0, 315: 0, 316: 0, 335: 19}),
            ("one season exactly", of(24), 24, {0: 0, 311: 23, 312: 0, 335: 23}),
            ("16 steps, the shortest", of(16), 12, {0: 4, 319: 11, 320: 0, 335: 15}),
            ("335 steps: one row extended", of(335), 12, {0: 11, 1: 0, 335: 334}),
        ]
        for name, history, season, reads in cases:
            with self.subTest(name):
                window = sh.extended(history, season)
                self.assertEqual(window.shape, (SEQ_LEN,))
                for row, position in reads.items():
                    self.assertEqual(window[row], x[position], f"row {row}")
                first = SEQ_LEN - len(history)
                np.testing.assert_array_equal(window[first:], history)  # the history itself is the newest rows
                period = season if len(history) >= season else 1
                # In phase: every extended row repeats the row a season later.
                np.testing.assert_array_equal(window[:first], window[period:first + period])

    def test_long_histories_are_their_newest_336_rows_untouched(self):
        for length in (336, 337, 1000):
            with self.subTest(length=length):
                history = np.arange(length * 2, dtype=np.float32).reshape(length, 2)
                window = sh.extended(history, 12)
                np.testing.assert_array_equal(window, history[-SEQ_LEN:])

    def test_columns_share_the_rule(self):
        history = np.stack([monthly(40), monthly(40, 3.0), monthly(40, -1.0)], axis=1)
        window = sh.extended(history, 12)
        for k in range(3):
            np.testing.assert_array_equal(window[:, k], sh.extended(history[:, k], 12))

    def test_fewer_than_16_steps_are_refused_with_the_minimum(self):
        for call in (lambda: sh.extended(np.zeros(15), 12), lambda: sh.source_rows(15, 1)):
            with self.assertRaises(ValueError) as caught:
                call()
            self.assertEqual(str(caught.exception), "a series of 15 steps is too short to forecast: a history needs "
                                                    "at least 16 steps (one patch of the network's input)")
        self.assertIn("series 'tiny' of 3 steps is too short", sh.too_short(3, "tiny"))

    def test_note(self):
        rule = "extended to 336 by the first season repeated backwards (the first value held without a whole season)"
        # (series, trained, count, the note)
        cases = [
            ([("sales", 144)], False, None,
             f"1 series shorter than 336 steps {rule}: 'sales' (144); {NOT_TRAINED}, so their forecasts are its "
             "guess"),
            ([("sales", 144), (7, 20)], True, None, f"2 series shorter than 336 steps {rule}: 'sales' (144), 7 (20)"),
            ([(f"s{i}", 100 + i) for i in range(7)], True, None,
             f"7 series shorter than 336 steps {rule}: 's0' (100), 's1' (101), 's2' (102), 's3' (103), 's4' (104) "
             "and 2 more"),
            ([("x[0, :, 0]", 50)], True, 700,
             f"700 series shorter than 336 steps {rule}: 'x[0, :, 0]' (50) and 695 more"),
        ]
        for listed, trained, count, text in cases:
            with self.subTest(listed[0]):
                self.assertEqual(sh.note(listed, trained, count), text)

    def test_a_record_says_whether_its_network_was_trained_on_extended_histories(self):
        class Holding:
            def __init__(self, record):
                self.record = record

        for record, trained in [("", False), ('{"short_histories": true}', True), ('{"short_histories": 0}', False),
                                ('{"trained": "ETTh1"}', False), ("[1, 2]", False), ("not JSON", False)]:
            with self.subTest(record=record):
                self.assertEqual(sh.trained_on_extension(Holding(record)), trained)
        self.assertFalse(sh.trained_on_extension(object()))


class CsvWindowChoiceTest(unittest.TestCase):
    def test_windows_may_start_before_the_series_with_16_rows_of_it(self):
        # (series rows, choice, first start, last start): start + 336 rows of the series are read
        for n_rows, kwargs, first, last in [
            (144, {"last": 1}, 144 - SEQ_LEN, 144 - SEQ_LEN),
            (144, {"last": 3}, 142 - SEQ_LEN, 144 - SEQ_LEN),
            (16, {"last": 1}, 16 - SEQ_LEN, 16 - SEQ_LEN),
            (144, {"rows": (16, 144)}, 16 - SEQ_LEN, 48 - SEQ_LEN),
            (600, {"rows": (300, 500)}, -36, 68),  # a long series' early windows start before it too
            (600, {"rows": (400, 520)}, 64, 88),  # as without short histories
        ]:
            with self.subTest(n_rows=n_rows, **kwargs):
                choice = ett.choose_windows(n_rows, shortest=sh.MIN_HISTORY, **kwargs)
                np.testing.assert_array_equal(choice.starts, np.arange(first, last + 1))
                self.assertEqual(choice.has_truth, "rows" in kwargs)

    def test_without_short_histories_the_choice_is_as_strict_as_ever(self):
        for n_rows, kwargs, fragment in [(144, {"last": 1}, "one window needs 336"),
                                         (600, {"rows": (300, 500)}, "the first forecast row must be at least 336")]:
            with self.subTest(**kwargs):
                with self.assertRaisesRegex(ToolError, fragment):
                    ett.choose_windows(n_rows, **kwargs)


@needs_module
class PredictTest(unittest.TestCase):
    def test_a_short_history_forecasts_as_its_extended_window(self):
        self.assertIs(mp.ShortHistoryWarning, ShortHistoryWarning)
        f = mp.Forecaster("ETTh1")
        x = monthly()
        batch = np.stack([np.stack([monthly(), monthly(scale=2.0)], axis=1), np.stack([monthly(), -monthly()], axis=1)])
        # (case, x, season, h, the window predict must read, the names the warning lists)
        cases = [
            ("one series", x, 12, 96, sh.extended(x, 12), "1 series shorter than 336 steps", "'x' (144)"),
            ("no season given: the first value held", x, 1, 24, sh.extended(x, 1), "1 series", "'x' (144)"),
            ("16 steps", x[:16], 12, 96, sh.extended(x[:16], 12), "1 series", "'x' (16)"),
            ("two series", batch[0], 12, 12, sh.extended(batch[0], 12), "2 series", "'x[:, 0]' (144), 'x[:, 1]'"),
            ("a batch", batch, 12, 96, np.stack([sh.extended(w, 12) for w in batch]), "4 series",
             "'x[0, :, 0]' (144), 'x[0, :, 1]' (144), 'x[1, :, 0]' (144), 'x[1, :, 1]' (144)"),
            ("a batch of 3 x 2 series, float64", np.concatenate([batch, batch[:1]]).astype(np.float64), 12, 96,
             np.stack([sh.extended(w, 12) for w in np.concatenate([batch, batch[:1]])]), "6 series", "and 1 more"),
        ]
        for name, given, season, h, window, count, listed in cases:
            with self.subTest(name):
                got, note = caught_note(self, lambda: f.predict(given, h=h, season=season))
                np.testing.assert_array_equal(bits(got), bits(f.predict(window.astype(np.float32), h=h)))
                self.assertTrue(note.startswith(count), note)
                self.assertIn(listed, note)
                self.assertIn(NOT_TRAINED, note)
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a whole window is read as it is, without a word
            whole = monthly(SEQ_LEN)
            np.testing.assert_array_equal(bits(f.predict(whole, season=12)), bits(f.predict(whole)))

    def test_bad_seasons_and_short_histories_are_refused(self):
        f = mp.Forecaster("ETTh1")
        for season in (0, -12, True, 2.5, "12", None):
            with self.subTest(season=season):
                with self.assertRaisesRegex(ValueError, "season must be a whole number of steps, at least 1"):
                    f.predict(monthly(), season=season)
        with self.assertRaisesRegex(TypeError, "incompatible function arguments"):
            f.predict(monthly(), 96, 12)  # season is a keyword
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a refusal warns of nothing first
            with self.assertRaisesRegex(ValueError, "an empty batch"):
                f.predict(np.zeros((0, 144, 2), np.float32), season=12)
            with self.assertRaisesRegex(ValueError, "h must be from 1 to 96 steps"):
                f.predict(monthly(), h=97, season=12)

    def test_the_not_trained_clause_follows_the_network_file_record(self):
        block = REPO / "models/patchtst/params/etth1.bin"
        folder = Path(self._tmp())
        files = {}
        for name, record in [("trained", {sh.RECORD_KEY: True, "data": "months"}), ("other", {"data": "months"})]:
            network = network_file.Network([np.fromfile(block, "<f4")], record=record)
            files[name] = folder / f"{name}.bin"
            files[name].write_bytes(network_file.network_bytes(network))
        # (case, forecaster, whether the clause is there)
        cases = [("a built-in network", mp.Forecaster("ETTh1"), True),
                 ("a bare block", mp.Forecaster.from_params(block), True),
                 ("a network file whose record has short_histories", mp.Forecaster.from_params(files["trained"]),
                  False),
                 ("a network file whose record has not", mp.Forecaster.from_params(files["other"]), True)]
        frame = pd.DataFrame({"sales": monthly()}, index=pd.date_range("2012-01-01", periods=MONTHS, freq="MS"))
        for name, f, clause in cases:
            for route, call in [("predict", lambda: f.predict(monthly(), season=12)),
                                ("forecast_frame", lambda: mp.forecast_frame(frame, f, h=12)),
                                ("backtest", lambda: mp.backtest(frame, f, h=12, classical_methods=False))]:
                with self.subTest(name, route=route):
                    _, note = caught_note(self, call)
                    self.assertEqual(NOT_TRAINED in note, clause, note)

    def _tmp(self) -> str:
        import tempfile

        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        return folder.name


@needs_module
class FrameRoutesTest(unittest.TestCase):
    def setUp(self):
        self.f = mp.Forecaster("ETTh1")

    def test_wide_and_long_frames_forecast_as_predict_on_the_extended_window(self):
        starts = pd.date_range("2012-01-01", periods=MONTHS, freq="MS")
        ends = pd.date_range("2012-01-31", periods=MONTHS, freq="M")
        wide = pd.DataFrame({"sales": monthly(), "returns": monthly(scale=0.1)}, index=starts)
        long_ends = pd.date_range("1990-01-31", periods=400, freq="M")  # a series long enough, read as it is
        long = pd.concat([pd.DataFrame({"unique_id": "short", "ds": ends, "y": monthly()}),
                          pd.DataFrame({"unique_id": "whole", "ds": long_ends, "y": monthly(400)})], ignore_index=True)
        want_sales = self.f.predict(sh.extended(monthly(), 12), h=12)

        got, note = caught_note(self, lambda: mp.forecast_frame(wide, self.f, h=12))
        np.testing.assert_array_equal(bits(got["sales"]), bits(want_sales))
        np.testing.assert_array_equal(bits(got["returns"]), bits(self.f.predict(sh.extended(monthly(scale=0.1), 12),
                                                                                h=12)))
        self.assertEqual(got.index[0], pd.Timestamp("2024-01-01"))
        self.assertIn("2 series shorter than 336 steps extended to 336", note)
        self.assertIn("'sales' (144), 'returns' (144)", note)

        got, note = caught_note(self, lambda: mp.forecast_frame(long, self.f, h=12))
        short, whole = got[got.unique_id == "short"], got[got.unique_id == "whole"]
        np.testing.assert_array_equal(bits(short["forecast"]), bits(want_sales))
        np.testing.assert_array_equal(bits(whole["forecast"]), bits(self.f.predict(monthly(400)[-SEQ_LEN:], h=12)))
        self.assertEqual(short["ds"].iloc[0], pd.Timestamp("2024-01-31"))
        self.assertIn("1 series shorter than 336 steps extended to 336 by the first season repeated backwards", note)
        self.assertIn("'short' (144)", note)
        self.assertNotIn("'whole'", note)

    def test_a_short_series_is_checked_over_every_row_it_has(self):
        index = pd.date_range("2012-01-01", periods=MONTHS, freq="MS")
        broken = pd.DataFrame({"sales": monthly(MONTHS - 1)}, index=index.delete(3))  # 2012-04 missing
        with self.assertRaisesRegex(ValueError, "the last 143 timestamps must follow one frequency"):
            mp.forecast_frame(broken, self.f, h=12)
        holed = pd.DataFrame({"sales": monthly()}, index=index)
        holed.iloc[2, 0] = np.nan
        with self.assertRaisesRegex(ValueError, "found NaN in column 'sales' at 2012-03-01"):
            mp.forecast_frame(holed, self.f, h=12)
        filled, _ = caught_note(self, lambda: mp.forecast_frame(holed, self.f, h=12, fill="interpolate"))
        history = monthly().astype(np.float64)
        days = index[[1, 2, 3]].asi8
        history[2] = np.interp(days[1], days[[0, 2]], history[[1, 3]])  # in time: 29 days, then 31
        np.testing.assert_array_equal(bits(filled["sales"]), bits(self.f.predict(sh.extended(history, 12), h=12)))

    def test_backtest_forecasts_short_origins_from_their_extended_windows(self):
        x = monthly()
        wide = pd.DataFrame({"sales": x}, index=pd.date_range("2012-01-31", periods=MONTHS, freq="M"))
        frame, note = caught_note(self, lambda: mp.backtest(wide, self.f, h=12, windows=3))
        self.assertIn("1 series shorter than 336 steps extended to 336", note)
        self.assertIn("'sales' (108)", note)  # its shortest history, that of the oldest origin
        history = x.astype(np.float64)
        for origin, (cutoff, part) in enumerate(frame.groupby("cutoff", sort=True)):
            c = 107 + 12 * origin
            with self.subTest(origin=origin):
                self.assertEqual(cutoff, wide.index[c])
                np.testing.assert_array_equal(part["y"], history[c + 1:c + 13])
                np.testing.assert_array_equal(bits(part["forecast"]),
                                              bits(self.f.predict(sh.extended(x[:c + 1], 12), h=12)))
                # The baselines read the history there is.
                np.testing.assert_array_equal(part["seasonal_naive"], history[c - 11:c + 1])
                np.testing.assert_array_equal(part["last_value"], np.full(12, history[c]))
                fitted = bt.classical(history[None, :c + 1], 12, 12)
                if fitted is not None:
                    np.testing.assert_allclose(part["ets"], fitted["ets"][0], rtol=1e-12)
                    np.testing.assert_allclose(part["theta"], fitted["theta"][0], rtol=1e-12)
        scores = mp.score(frame)
        oldest = history[:108]
        scale = np.abs(oldest[12:] - oldest[:-12]).mean()
        errors = np.abs(frame["forecast"].to_numpy(np.float64) - frame["y"].to_numpy())
        self.assertAlmostEqual(scores.loc[("sales", "forecast"), "mase"], errors.mean() / scale, places=12)
        self.assertAlmostEqual(scores.loc[("sales", "forecast"), "mse_std"],
                               ((errors / oldest.std()) ** 2).mean(), places=12)
        self.assertTrue(np.isfinite(scores.loc[("(all)", "forecast"), "owa"]))

    def test_a_season_longer_than_a_short_history_holds_its_first_value(self):
        x = monthly(30)
        frame = pd.DataFrame({"v": x})  # integers: no calendar, the season given
        got, note = caught_note(self, lambda: mp.backtest(frame, self.f, h=10, season=24))
        history = x[:20].astype(np.float64)
        self.assertIn("'v' (20)", note)
        np.testing.assert_array_equal(bits(got["forecast"]), bits(self.f.predict(sh.extended(x[:20], 1), h=10)))
        np.testing.assert_array_equal(got["seasonal_naive"], np.full(10, history[-1]))  # season 1 here
        np.testing.assert_array_equal(got["last_value"], np.full(10, history[-1]))


@needs_module
class CsvRoutesTest(ToolTest):
    def write_months(self, rows: int) -> Path:
        ends = pd.date_range("2012-01-31", periods=rows, freq="M")
        path = self.dir / "months.csv"
        values = zip(ends, monthly(rows).tolist(), monthly(rows, 0.1).tolist())
        rows_text = [f"{d:%Y-%m-%d},{a!r},{b!r}\n" for d, a, b in values]
        path.write_text("date,sales,returns\n" + "".join(rows_text))
        return path

    def engine(self) -> str:
        program = os.environ.get("MORV_FORECAST")
        if program is None and os.environ.get("MORV_BUILD_DIR"):
            program = str(Path(os.environ["MORV_BUILD_DIR"]) / "bin/morv-forecast")
        if program is None or not Path(program).exists():
            self.skipTest("no morv-forecast: run the tests through ctest")
        return program

    def test_windows_of_a_short_csv_run_through_the_engine_and_forecast_csv(self):
        csv = self.write_months(MONTHS)
        windows, forecast, out = self.dir / "w.bin", self.dir / "f.bin", self.dir / "f.csv"
        made = run_tool("make_windows", "--csv", csv, "--last", 2, "--windows", windows)
        self.assertSucceeds(made)
        values = np.stack([monthly(), monthly(scale=0.1)], axis=1)
        want = np.stack([sh.extended(values[:143], 12), sh.extended(values, 12)])
        np.testing.assert_array_equal(bits(np.fromfile(windows, "<f4").reshape(2, SEQ_LEN, 2)), bits(want))
        self.assertIn("note: 2 series shorter than 336 steps extended to 336 by the first season repeated backwards "
                      "(the first value held without a whole season): 'sales' (143), 'returns' (143); the built-in "
                      "networks were not trained on extended histories\n", made.stderr)

        subprocess.run([self.engine(), "--data", "ETTh1", "--windows", str(windows), "--vars", "2", "--out",
                        str(forecast)], check=True, capture_output=True)
        network = mp.Forecaster("ETTh1").predict(want)
        np.testing.assert_array_equal(bits(np.fromfile(forecast, "<f4").reshape(2, 96, 2)), bits(network))

        written = run_tool("forecast_csv", "--forecast", forecast, "--split-record", f"{windows}.split.json",
                           "--out", out)
        self.assertSucceeds(written)
        self.assertIn("note: 2 series shorter than 336 steps extended", written.stderr)
        table = pd.read_csv(out)
        newest = table[table.window == 1]
        self.assertEqual(newest["date"].iloc[0], "2024-01-31")
        np.testing.assert_array_equal(bits(newest[["sales", "returns"]].to_numpy(np.float32)), bits(network[1]))

    def test_rows_from_16_give_windows_of_the_shortest_history_and_their_truth(self):
        csv = self.write_months(MONTHS)
        windows, truth = self.dir / "w.bin", self.dir / "t.bin"
        made = run_tool("make_windows", "--csv", csv, "--rows", "16:113", "--windows", windows, "--truth", truth)
        self.assertSucceeds(made)
        self.assertIn("'sales' (16), 'returns' (16)", made.stderr)
        values = np.stack([monthly(), monthly(scale=0.1)], axis=1)
        got = np.fromfile(windows, "<f4").reshape(2, SEQ_LEN, 2)
        np.testing.assert_array_equal(got[0], sh.extended(values[:16], 12))
        np.testing.assert_array_equal(got[1], sh.extended(values[:17], 12))
        np.testing.assert_array_equal(np.fromfile(truth, "<f4").reshape(2, 96, 2)[1], values[17:113])

    def test_a_long_csv_extends_only_its_short_series(self):
        path = self.dir / "panel.csv"
        ends = {"short": pd.date_range("2012-01-31", periods=MONTHS, freq="M"),
                "whole": pd.date_range("1990-01-31", periods=400, freq="M")}
        with io.StringIO() as text:
            text.write("id,date,value\n")
            for name, dates in ends.items():
                text.writelines(f"{name},{d:%Y-%m-%d},{v!r}\n" for d, v in zip(dates, monthly(len(dates)).tolist()))
            path.write_text(text.getvalue())
        windows = self.dir / "w.bin"
        made = run_tool("make_windows", "--csv", path, "--long", "id,date,value", "--last", 1, "--windows", windows)
        self.assertSucceeds(made)
        self.assertIn("note: 1 series shorter than 336 steps extended", made.stderr)
        self.assertIn("'short' (144)", made.stderr)
        self.assertNotIn("'whole'", made.stderr)
        got = np.fromfile(windows, "<f4").reshape(1, SEQ_LEN, 2)
        np.testing.assert_array_equal(got[0, :, 0], sh.extended(monthly(), 12))
        np.testing.assert_array_equal(got[0, :, 1], monthly(400)[-SEQ_LEN:])


@needs_module
class TooShortTest(ToolTest):
    """Fewer than 16 steps, on every route: refused, named, with the minimum."""

    def test_every_route_refuses_fewer_than_16_steps(self):
        f = mp.Forecaster("ETTh1")
        need = "a history needs at least 16 steps (one patch of the network's input)"
        months = pd.date_range("2012-01-31", periods=15, freq="M")
        wide = pd.DataFrame({"sales": monthly(15)}, index=months)
        long = pd.concat([pd.DataFrame({"unique_id": "tiny", "ds": months, "y": monthly(15)}),
                          pd.DataFrame({"unique_id": "fine", "ds": months.append(months + pd.offsets.MonthEnd(15)),
                                        "y": monthly(30)})])
        year = pd.DataFrame({"sales": monthly()}, index=pd.date_range("2012-01-31", periods=MONTHS, freq="M"))
        # (route, call, fragments of the message)
        cases = [
            ("predict", lambda: f.predict(monthly(15), season=12), [f"a series of 15 steps is too short to forecast: "
                                                                    f"{need}"]),
            ("forecast_frame, wide", lambda: mp.forecast_frame(wide, f),
             [f"the frame needs at least 16 rows, found 15: series 'sales' is too short, as {need}"]),
            ("forecast_frame, long", lambda: mp.forecast_frame(long, f),
             [f"1 series has fewer than 16 rows: 'tiny' (15), as {need}"]),
            ("backtest", lambda: mp.backtest(year, f, h=12, windows=12),
             ["the frame needs at least 160 rows, found 144: series 'sales' is too short, as 12 origins 12 steps "
              f"apart with 12 steps of truth need 160 rows: {need}"]),
            ("backtest, long", lambda: mp.backtest(long, f, h=12), ["1 series has fewer than 28 rows: 'tiny' (15)"]),
        ]
        for route, call, fragments in cases:
            with self.subTest(route):
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaises(ValueError) as caught:
                        call()
                for fragment in fragments:
                    self.assertIn(fragment, str(caught.exception))

        csv = self.dir / "tiny.csv"
        csv.write_text("date,sales\n" + "".join(f"{d:%Y-%m-%d},{v!r}\n" for d, v in zip(months, monthly(15).tolist())))
        (self.dir / "f.bin").write_bytes(np.zeros((1, 96, 1), "<f4").tobytes())
        for tool, args in [("make_windows", ["--windows", self.dir / "w.bin"]),
                           ("forecast_csv", ["--forecast", self.dir / "f.bin", "--out", self.dir / "f.csv"])]:
            with self.subTest(tool):
                before = self.snapshot()
                result = run_tool(tool, "--csv", csv, "--last", 1, *args)
                self.assertFailsCleanly(result, f"too few rows for one window: the series has 15 rows, one window "
                                                f"needs 16, as {need}", before)


if __name__ == "__main__":
    unittest.main()
