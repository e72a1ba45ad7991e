"""What the backtest suites share: long frames of daily series, a forecaster that echoes the history's mean,
and Naive2 as statsmodels computes it, where statsmodels is installed."""

from __future__ import annotations

import importlib.util

import numpy as np
import pandas as pd

STATSMODELS = importlib.util.find_spec("statsmodels") is not None


class Echo:
    """A forecaster whose forecast is the history's mean: enough to check the frame's layout."""

    def predict(self, x, h=96):
        return np.repeat(x.mean(axis=0, keepdims=True), h, axis=0).astype(np.float32)


def long_frame(lengths: dict[str, int], freq: str = "D", seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    parts = []
    for name, length in lengths.items():
        ends = pd.Timestamp("2024-06-30") - pd.tseries.frequencies.to_offset(freq) * len(parts)
        ds = pd.date_range(end=ends, periods=length, freq=freq)
        y = 10 + 3 * np.sin(np.arange(length) * 2 * np.pi / 7) + rng.normal(0, 0.5, length)
        parts.append(pd.DataFrame({"unique_id": name, "ds": ds, "y": y}))
    return pd.concat(parts, ignore_index=True)


def naive2_by_statsmodels(x: np.ndarray, h: int, m: int) -> tuple[np.ndarray, bool]:
    """Naive2 written out from statsmodels' acf and seasonal_decompose, and whether x was taken as seasonal:
    the competition's 90 % test at lag m for m > 1 and 3 m values or more, the last value over its
    multiplicative seasonal index, times the last season's indices repeated; below 0 set to 0."""
    from statsmodels.tsa.seasonal import seasonal_decompose
    from statsmodels.tsa.stattools import acf

    seasonal = False
    if m > 1 and len(x) >= 3 * m:
        with np.errstate(invalid="ignore"):  # a constant history has no autocorrelation: not seasonal
            r = acf(x, nlags=m, fft=False)
        seasonal = abs(r[m]) > 1.645 * np.sqrt((1 + 2 * np.sum(r[1:m] ** 2)) / len(x))
    if not seasonal:
        return np.full(h, max(x[-1], 0.0)), False
    s = seasonal_decompose(x, model="multiplicative", period=m).seasonal
    return np.maximum(x[-1] / s[-1] * np.resize(s[-m:], h), 0.0), True
