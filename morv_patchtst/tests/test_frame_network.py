"""forecast_frame on the real network, once the engine is built: its forecasts bit for bit, and each
series forecast as if alone."""

from __future__ import annotations

import unittest
from pathlib import Path

from morv_patchtst.tests.frames import FIXTURES, MISSING, NO_ENGINE, REPO, forecast_frame, mp

if MISSING is None:
    import numpy as np
    import pandas as pd


@unittest.skipIf(MISSING is not None, MISSING)
@unittest.skipIf(mp is None, NO_ENGINE)
class BuiltNetworkTest(unittest.TestCase):
    def test_the_frame_forecast_is_the_networks_forecast_bit_for_bit(self) -> None:
        # Generated windows whose forecasts by the ETTh1 program are committed.
        windows = np.fromfile(FIXTURES / "windows.f32", dtype="<f4").reshape(6, 336, 7)
        program = np.fromfile(FIXTURES / "etth1.program.f32", dtype="<f4").reshape(6, 96, 7)
        forecaster = mp.Forecaster("ETTh1", threads=2)
        for w in (0, 3, 5):
            with self.subTest(window=w):
                # Forty older rows from another window go first: the forecast must not see them.
                values = np.concatenate([windows[(w + 1) % 6, :40], windows[w]])
                df = pd.DataFrame(values, columns=["HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"],
                                  index=pd.date_range("2017-01-01", periods=len(values), freq="H", name="date"))
                out = forecast_frame(df, forecaster).to_numpy()
                direct = forecaster.predict(np.ascontiguousarray(windows[w]))
                self.assertEqual(out.dtype, np.float32)
                np.testing.assert_array_equal(out.view(np.uint32), direct.view(np.uint32))
                np.testing.assert_array_equal(out.view(np.uint32), program[w].view(np.uint32))

    def test_by_default_every_step_the_network_was_trained_for(self) -> None:
        import tempfile

        from morv_patchtst.backtesting import backtest
        from morv_patchtst.core import network_file

        block = np.fromfile(REPO / "models" / "patchtst" / "params" / "etth1.bin", dtype="<f4")
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "net.bin"
            path.write_bytes(network_file.network_bytes(network_file.Network([block], 24)))
            short = mp.Forecaster.from_params(str(path))
            df = pd.DataFrame({"a": np.sin(np.arange(400) / 3.8) + 5},
                              index=pd.date_range("2020-01-01", periods=400, freq="H"))
            full = forecast_frame(df, mp.Forecaster("ETTh1"))
            out = forecast_frame(df, short)
            self.assertEqual((len(full), len(out)), (96, 24))
            np.testing.assert_array_equal(out.to_numpy().view(np.uint32), full.to_numpy()[:24].view(np.uint32))
            self.assertEqual(len(backtest(df[:-24], short, classical_methods=False)), 24)
            with self.assertRaisesRegex(ValueError, "24"):
                forecast_frame(df, short, h=25)


@unittest.skipIf(MISSING is not None, MISSING)
@unittest.skipIf(mp is None, NO_ENGINE)
class LogarithmNetworkTest(unittest.TestCase):
    def test_frames_are_forecast_as_predict_forecasts_them_and_a_value_not_above_0_is_named(self) -> None:
        import tempfile

        from morv_patchtst.backtesting import backtest
        from morv_patchtst.core import network_file

        block = np.fromfile(REPO / "models" / "patchtst" / "params" / "etth1.bin", dtype="<f4")
        hours = pd.date_range("2020-01-01", periods=500, freq="H")
        df = pd.DataFrame({"a": np.sin(np.arange(500) / 3.8) + 5, "b": np.cos(np.arange(500) / 5.0) + 3},
                          index=hours)
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "net.bin"
            path.write_bytes(network_file.network_bytes(network_file.Network([block], 24, {}, "log")))
            f = mp.Forecaster.from_params(str(path))
        out = forecast_frame(df, f)
        direct = f.predict(np.ascontiguousarray(df.to_numpy(np.float32)[-336:]))
        np.testing.assert_array_equal(out.to_numpy().view(np.uint32), direct.view(np.uint32))
        why = "this network reads the logarithms of its windows, of values above 0"
        zero = df.copy()
        zero.iloc[400, 1] = 0.0
        with self.assertRaises(ValueError) as caught:
            forecast_frame(zero, f)
        self.assertEqual(str(caught.exception), f"series 'b': its window holds 0.0: {why}")
        # Rows before the window are not read: the forecast from there is the one it was.
        zero.iloc[400, 1] = df.iloc[400, 1]
        zero.iloc[100, 1] = -1.0
        np.testing.assert_array_equal(forecast_frame(zero, f).to_numpy(), out.to_numpy())
        with self.assertRaises(ValueError) as caught:
            backtest(zero, f, h=24, windows=3, classical_methods=False)
        self.assertEqual(str(caught.exception), f"series 'b' (the origin at 2020-01-18 19:00:00): its window holds "
                                                f"-1.0: {why}")


@unittest.skipIf(MISSING is not None, MISSING)
@unittest.skipIf(mp is None, NO_ENGINE)
class SeriesOnTheirOwnTest(unittest.TestCase):
    """Through the real network: any number of series, in any order, each forecast as if alone."""

    @classmethod
    def setUpClass(cls) -> None:
        windows = np.fromfile(FIXTURES / "windows.f32", dtype="<f4").reshape(6, 336, 7)
        cls.series = windows.transpose(0, 2, 1).reshape(42, 336)  # 42 generated series of 336 steps
        cls.forecaster = mp.Forecaster("ETTh1", threads=2)

    def wide(self, k: int) -> "pd.DataFrame":
        """k columns, each 40 older rows of another series before its own window."""
        values = np.stack([np.concatenate([self.series[(j + 13) % 42, :40], self.series[j]]) for j in range(k)], axis=1)
        return pd.DataFrame(values, columns=[f"s{j}" for j in range(k)],
                            index=pd.date_range("2017-01-01", periods=376, freq="H", name="date"))

    def assert_same_bits(self, got, want) -> None:
        got, want = np.ascontiguousarray(got), np.ascontiguousarray(want)
        self.assertEqual(got.dtype, np.float32)
        np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))

    def test_any_number_of_columns_is_the_networks_forecast_bit_for_bit(self) -> None:
        for k, h in [(1, 96), (4, 96), (12, 96), (12, 1), (4, 24)]:
            with self.subTest(columns=k, h=h):
                out = forecast_frame(self.wide(k), self.forecaster, h=h)
                self.assertEqual(out.shape, (h, k))
                self.assert_same_bits(out.to_numpy(),
                                      self.forecaster.predict(np.ascontiguousarray(self.series[:k].T), h=h))

    def test_permuted_columns_give_the_permuted_forecasts(self) -> None:
        df = self.wide(12)
        whole = forecast_frame(df, self.forecaster)
        # Each order moves series to other places in the network's packs of seven.
        for case, order in [("reversed", list(range(11, -1, -1))),
                            ("turned by five", [(j + 5) % 12 for j in range(12)]),
                            ("shuffled", list(np.random.default_rng(7).permutation(12)))]:
            with self.subTest(case):
                columns = [df.columns[j] for j in order]
                out = forecast_frame(df[columns], self.forecaster)
                self.assertEqual(list(out.columns), columns)
                self.assert_same_bits(out.to_numpy(), whole[columns].to_numpy())

    def test_each_series_of_a_long_frame_is_forecast_as_if_alone(self) -> None:
        older = [0, 7, 40, 13, 25]  # rows before each window: lengths 336 to 376
        ends = pd.date_range("2018-03-01", periods=5, freq="7H")
        parts = [pd.DataFrame({"unique_id": f"s{j}", "y": np.concatenate([self.series[41 - j, :n], self.series[j]]),
                               "ds": pd.date_range(end=ends[j], periods=336 + n, freq="H")})
                 for j, n in enumerate(older)]
        df = pd.concat(parts, ignore_index=True)
        for h in (96, 24):
            with self.subTest(h=h):
                out = forecast_frame(df, self.forecaster, h=h)
                for j in range(5):
                    rows = out[out["unique_id"] == f"s{j}"]
                    self.assertEqual(rows["ds"].iloc[0], ends[j] + pd.Timedelta(hours=1))
                    self.assert_same_bits(rows["forecast"].to_numpy(),
                                          self.forecaster.predict(np.ascontiguousarray(self.series[j]), h=h))


if __name__ == "__main__":
    unittest.main()
