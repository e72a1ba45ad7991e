"""A network of logarithms refuses a value that has none once in float32, as the engine reads it, and
names it as it was given: a float64 1e-50 is refused for the 0.0 float32 makes of it, and said so, on
the frame routes and the module alike."""

from __future__ import annotations

import tempfile
import unittest
import warnings
from pathlib import Path

from morv_patchtst.tests.frames import MISSING, NO_ENGINE, REPO, Recorder, forecast_frame, mp

if MISSING is None:
    import numpy as np
    import pandas as pd

    from morv_patchtst.backtesting import backtest
    from morv_patchtst.core import network_file

WHY = "this network reads the logarithms of its windows, of values above 0"


class Logarithms(Recorder):
    """A stand-in forecaster whose network reads logarithms: the frame routes refuse before it is called."""

    transform = "log"


def hours(rows: int) -> "pd.DataFrame":
    return pd.DataFrame({"a": 5 + np.sin(np.arange(rows) / 3.8), "b": 3 + np.cos(np.arange(rows) / 5.0)},
                        index=pd.date_range("2020-01-01", periods=rows, freq="H"))


@unittest.skipIf(MISSING is not None, MISSING)
class FrameValuesTest(unittest.TestCase):
    def test_a_value_float32_takes_the_logarithm_from_is_named_as_given(self) -> None:
        origin = " (the origin at 2020-01-18 19:00:00)"  # the oldest origin is the first to read row 400
        # (case, rows, the row of series 'b' given the value, the value, the route, what the window holds)
        cases = [
            ("float64 1e-50", 500, 400, 1e-50, forecast_frame, "1e-50, which is 0.0 in float32"),
            ("the smallest float64", 500, 400, 5e-324, forecast_frame, "5e-324, which is 0.0 in float32"),
            ("below 0 either way", 500, 400, -1e-50, forecast_frame, "-1e-50"),
            ("0 either way", 500, 400, 0.0, forecast_frame, "0.0"),
            ("a short history, extended", 200, 150, 1e-50, forecast_frame, "1e-50, which is 0.0 in float32"),
        ]
        for case, rows, row, value, route, held in cases:
            with self.subTest(case):
                df = hours(rows)
                df.iloc[row, 1] = value
                with self.assertRaises(ValueError) as caught, warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # a short history's own warning
                    route(df, Logarithms(), h=24)
                self.assertEqual(str(caught.exception), f"series 'b': its window holds {held}: {WHY}")
        df = hours(500)
        df.iloc[400, 1] = 1e-50
        with self.assertRaises(ValueError) as caught:
            backtest(df, Logarithms(), h=24, windows=3, classical_methods=False)
        self.assertEqual(str(caught.exception),
                         f"series 'b'{origin}: its window holds 1e-50, which is 0.0 in float32: {WHY}")


@unittest.skipIf(MISSING is not None, MISSING)
@unittest.skipIf(mp is None, NO_ENGINE)
class ModuleValuesTest(unittest.TestCase):
    def test_predict_names_the_value_as_given_beside_what_float32_made_of_it(self) -> None:
        block = np.fromfile(REPO / "models" / "patchtst" / "params" / "etth1.bin", dtype="<f4")
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "logs.bin"
            path.write_bytes(network_file.network_bytes(network_file.Network([block], 24, {}, "log")))
            f = mp.Forecaster.from_params(str(path))
        batch = np.full((2, 336, 3), 4.0)
        # (the array given, where it holds the value, the value, what the message says it holds)
        cases = [(batch, (1, 5, 2), 1e-50, "x[1, :, 2] holds 1e-50, which is 0.0 in float32"),
                 (batch, (1, 5, 2), 1e39, "x[1, :, 2] holds 1e+39, which is inf in float32"),
                 (batch, (1, 5, 2), -1e-50, "x[1, :, 2] holds -1e-50"),
                 (batch[0], (7, 1), 1e-46, "x[:, 1] holds 1e-46, which is 0.0 in float32"),
                 (batch[0, :100, 0], (3,), 1e-50, "x holds 1e-50, which is 0.0 in float32"),  # extended first
                 (batch.astype(np.float32), (0, 0, 0), 0.0, "x[0, :, 0] holds 0.0")]
        for given, at, value, message in cases:
            with self.subTest(message):
                bad = given.copy()
                bad[at] = value
                with self.assertRaises(ValueError) as caught, warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # numpy's overflow in the cast of 1e39, a short history's note
                    f.predict(bad)
                self.assertEqual(str(caught.exception), f"{message}: {WHY}")


if __name__ == "__main__":
    unittest.main()
