"""The M4 competition's measures and its benchmark forecast, as the competition defines them.

For a forecast f of the h values y that follow a history x_1..x_n, in a calendar whose season
is m steps (24 hourly, 7 daily, 52 weekly, 12 monthly; 1 without a calendar):

    sMAPE = 200/h * sum |y - f| / (|y| + |f|)       in percent; a step where y and f are both
                                                    0 is an exact forecast and counts 0
    MASE  = mean |y - f| / mean |x_t - x_{t-m}|     the scale over the whole history, at lag 1
                                                    where the history holds m values or fewer

Naive2, the benchmark every method is compared with: where the history is seasonal by the 90 %
autocorrelation test at lag m, its classical multiplicative decomposition gives seasonal indices;
the last seasonally adjusted value, repeated and re-seasonalised, is the forecast (elsewhere the
last value repeated); forecasts below 0 are set to 0. OWA = (sMAPE / sMAPE of Naive2 + MASE / MASE of Naive2) / 2, each measure
first averaged over the series: 1 for Naive2 itself, below 1 for a method that beats it.
"""

from __future__ import annotations

import numpy as np

from morv_patchtst.backtesting import seasonal_naive

# The one-sided 90 % point of the normal distribution, as the competition's seasonality test takes it.
Z90 = 1.645


def smape_terms(truth, forecast) -> np.ndarray:
    """200 |y - f| / (|y| + |f|) of each step, 0 where y and f are both 0 (NaN stays NaN)."""
    y = np.asarray(truth, np.float64)
    f = np.asarray(forecast, np.float64)
    both = np.abs(y) + np.abs(f)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = 200 * np.abs(y - f) / both
    return np.where(both == 0, 0.0, terms)


def smape(truth, forecast, axis=-1) -> np.ndarray:
    """sMAPE in percent over the horizon (the last axis by default)."""
    return smape_terms(truth, forecast).mean(axis=axis)


def seasonal_mae(history, lag: int):
    """mean |x_t - x_{t-lag}| over a history (the last axis of an array of them); NaN where it holds
    lag values or fewer."""
    x = np.asarray(history, np.float64)
    if x.shape[-1] <= lag:
        return np.full(x.shape[:-1], np.nan)[()]
    mean = np.abs(x[..., lag:] - x[..., :-lag]).mean(axis=-1)
    return float(mean) if x.ndim == 1 else mean


def mase_lag(length: int, season: int) -> int:
    """The lag of MASE's scale over a history of this length: the season, or 1 where the history is too
    short to hold a season before any value."""
    return season if length > season else 1


def mase_scale(history, season: int):
    """MASE's denominator: the seasonal naive forecast's in-sample error over the whole history (the
    last axis of an array of them), at mase_lag."""
    return seasonal_mae(history, mase_lag(np.shape(history)[-1], season))


def mase(truth, forecast, history: np.ndarray, season: int) -> float:
    """MASE of one forecast of a series with this history."""
    error = np.abs(np.asarray(truth, np.float64) - np.asarray(forecast, np.float64))
    return float(error.mean() / mase_scale(history, season))


def autocorrelations(history: np.ndarray, lags: int) -> np.ndarray:
    """[rows][lags + 1] the sample autocorrelation of each history at lags 0 to lags (about its own
    mean, divided by its whole sum of squares); NaN for a constant history."""
    x = history - history.mean(axis=1, keepdims=True)
    n = x.shape[1]
    sums = np.stack([(x[:, k:] * x[:, :n - k]).sum(axis=1) for k in range(lags + 1)], axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return sums / sums[:, :1]


def is_seasonal(history: np.ndarray, season: int) -> np.ndarray:
    """[rows] the competition's test: |r_m| > 1.645 sqrt((1 + 2 sum_{k<m} r_k^2) / n), for m > 1 and
    histories of at least 3 m values; a constant history is not seasonal."""
    rows, n = history.shape
    if season <= 1 or n < 3 * season:
        return np.zeros(rows, dtype=bool)
    r = autocorrelations(history, season)
    limit = Z90 * np.sqrt((1 + 2 * (r[:, 1:season] ** 2).sum(axis=1)) / n)
    return np.abs(r[:, season]) > limit  # NaN compares False


def seasonal_indices(history: np.ndarray, season: int) -> np.ndarray:
    """[rows][season] classical multiplicative decomposition: each history over its centred moving
    average (of order m, 2 x m for even m), the ratios averaged per position in the season (from the
    history's first value) and normalised to mean 1. Needs positive histories of two seasons or more."""
    m = season
    weights = np.r_[0.5, np.ones(m - 1), 0.5] / m if m % 2 == 0 else np.full(m, 1 / m)
    half = len(weights) // 2
    n = history.shape[1]
    width = n - len(weights) + 1  # the positions half .. n - 1 - half that have a trend
    trend = sum(w * history[:, j:j + width] for j, w in enumerate(weights))
    ratio = history[:, half:half + width] / trend
    averages = np.stack([ratio[:, (p - half) % m::m].mean(axis=1) for p in range(m)], axis=1)
    return averages / averages.mean(axis=1, keepdims=True)


def naive2(history, h: int, season: int) -> np.ndarray:
    """[rows][h] Naive2 forecasts of histories of one length [rows][n] (or one history [n] -> [h]).

    A history that passes is_seasonal and is positive throughout (a multiplicative season needs it)
    is divided by its seasonal component; the last adjusted value is repeated and multiplied by the
    component's seasonal naive continuation. Other histories repeat their last value. Forecasts below
    0 are set to 0, as the competition's description of Naive2 says."""
    x = np.asarray(history, np.float64)
    one = x.ndim == 1
    x = np.atleast_2d(x)
    out = np.repeat(x[:, -1:], h, axis=1)
    seasonal = is_seasonal(x, season) & (x > 0).all(axis=1)
    if seasonal.any():
        part = x[seasonal]
        component = seasonal_indices(part, season)[:, np.arange(part.shape[1]) % season]
        adjusted = part[:, -1] / component[:, -1]
        out[seasonal] = adjusted[:, None] * seasonal_naive(component, h, season)
    out = np.maximum(out, 0.0)
    return out[0] if one else out


def naive2_each(histories: list[np.ndarray], h: int, seasons: list[int]) -> np.ndarray:
    """[len(histories)][h] Naive2 of histories of any lengths, each at its own season; those of one
    length and season are done at once."""
    out = np.empty((len(histories), h))
    groups: dict[tuple[int, int], list[int]] = {}
    for i, (x, m) in enumerate(zip(histories, seasons)):
        groups.setdefault((len(x), int(m)), []).append(i)
    for (_, m), rows in groups.items():
        out[rows] = naive2(np.stack([histories[i] for i in rows]), h, m)
    return out


def owa(smape_mean: float, mase_mean: float, smape_naive2: float, mase_naive2: float) -> float:
    """Overall weighted average of a method against Naive2, from each measure's mean over the same
    series: the competition averages over the series first and divides the averages, not per series."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return float((np.float64(smape_mean) / smape_naive2 + np.float64(mase_mean) / mase_naive2) / 2)
