"""The same forecasts scored by two routes: evaluate on the windows make_windows cuts from a CSV, and
score() of backtest on the frame the CSV holds, from the same origins."""

from __future__ import annotations

import json
import warnings

import numpy as np
import pandas as pd

from morv_patchtst import backtesting
from morv_patchtst.tests.fixtures import ToolTest, run_tool

METHODS = {"forecast": None, "last_value": "last_value", "seasonal_naive": "seasonal_naive", "naive2": "naive2"}


class Given:
    """A forecaster whose forecasts of the origins, in backtest's order, are given: [origins][96]."""

    def __init__(self, forecasts: np.ndarray) -> None:
        self.forecasts = forecasts

    def predict(self, x, h=96):
        assert x.shape[1] == len(self.forecasts)
        return self.forecasts[:, :h].T.astype(np.float32)


def series_frame(values: np.ndarray, index) -> pd.DataFrame:
    """A frame of one series "y" whose values a CSV of two decimals holds exactly as the tools read it."""
    return pd.DataFrame({"y": np.float32(np.round(values, 2)).astype(np.float64)}, index=index)


def write_csv(path, frame: pd.DataFrame) -> None:
    index = frame.index
    stamps = [str(t) for t in index] if isinstance(index, pd.RangeIndex) else index.strftime("%Y-%m-%d %H:%M:%S")
    path.write_text("date,y\n" + "".join(f"{d},{v:.2f}\n" for d, v in zip(stamps, frame["y"])))


def both_routes(test: ToolTest, frame: pd.DataFrame, rows: tuple[int, int], forecasts: np.ndarray,
                *extra: str) -> tuple[dict, pd.DataFrame]:
    """evaluate's JSON (--data-scale) of forecasts [windows][96] of the windows of forecast rows A:B of the
    frame's CSV, and score() of backtest on the frame's first B rows from the same origins."""
    lo, hi = rows
    csv, windows, truth, out = (test.dir / name for name in ("s.csv", "w.f32", "t.f32", "f.f32"))
    write_csv(csv, frame)
    test.assertSucceeds(run_tool("make_windows", "--csv", csv, "--rows", f"{lo}:{hi}", "--windows", windows,
                                 "--truth", truth))
    forecasts.astype("<f4")[:, :, None].tofile(out)
    result = run_tool("evaluate", "--forecast", out, "--truth", truth, "--windows", windows, "--split-record",
                      f"{windows}.split.json", "--scale-from-train-rows", "0:16", "--data-scale", "--json", *extra)
    test.assertSucceeds(result)
    origins = hi - lo - 96 + 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the short histories' note
        made = backtesting.backtest(frame.iloc[:hi], Given(forecasts), h=96, windows=origins, step=1,
                                    classical_methods=False)
        scores = backtesting.score(made)
    return json.loads(result.stdout), scores


def assert_same_figures(test: ToolTest, s: dict, scores: pd.DataFrame, with_mase: bool) -> None:
    """Every measure of every method alike on both routes: MSE and MAE on the data's scale, sMAPE, MASE
    (M4), OWA, and MASE where backtest's scale (its first origin's) is evaluate's (one window)."""
    for method in METHODS:
        rec = s if method == "forecast" else s["baselines"][method]
        got = {"mse": rec["data_scale"]["mse"], "mae": rec["data_scale"]["mae"], "smape": rec["smape"],
               "mase_m4": rec["mase_m4"], "owa": rec["owa"]}
        if with_mase:
            got["mase"] = rec["mase"]
        for measure, value in got.items():
            with test.subTest(method=method, measure=measure):
                np.testing.assert_allclose(value, scores.loc[("(all)", method), measure], rtol=1e-12)
