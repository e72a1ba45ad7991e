"""The baseline forecasts and the measures every score compares the network by: backtests, evaluate
and training alike.

The baselines: the last value repeated (last_value), the seasonal naive forecast (the last season
repeated: seasonal_rows, seasonal_naive) and Naive2 below. The season of a calendar: season_of a
pandas frequency, calendar_season (what a forecast of 336 steps repeats) and measures_season (what
the M4 measures read a whole history at).

The M4 competition's measures and its benchmark forecast, as the competition defines them.

For a forecast f of the h values y that follow a history x_1..x_n, in a calendar whose season
is m steps (24 hourly, 7 daily, 52 weekly, 12 monthly; 1 without a calendar):

    sMAPE = 200/h * sum |y - f| / (|y| + |f|)       in percent; a step where y and f are both
                                                    0 is an exact forecast and counts 0
    MASE  = mean |y - f| / mean |x_t - x_{t-m}|     the scale over the whole history, at lag 1
                                                    where the history holds m values or fewer

Naive2, the benchmark every method is compared with: where the history is seasonal by the 90 %
autocorrelation test at lag m, its classical multiplicative decomposition gives seasonal indices;
the last seasonally adjusted value, repeated and re-seasonalised, is the forecast (elsewhere the
last value repeated); forecasts below 0 are set to 0. OWA = (sMAPE / sMAPE of Naive2 + MASE /
MASE of Naive2) / 2, each measure first averaged over the series: 1 for Naive2 itself, below 1
for a method that beats it.
"""

from __future__ import annotations

import numpy as np

from morv_patchtst.core.shapes import SEQ_LEN

# The one-sided 90 % point of the normal distribution, as the competition's seasonality test takes it.
Z90 = 1.645


# Observations per season for pandas' frequency names (the offset's base, without its
# multiple or anchor): a day of hours, a week of days, a year of weeks, months or quarters.
SEASON_OF_FREQ = {"H": 24, "BH": 8, "D": 7, "B": 5, "C": 5, "W": 52, "M": 12, "MS": 12, "BM": 12, "BMS": 12,
                  "SM": 24, "SMS": 24, "Q": 4, "QS": 4, "BQ": 4, "BQS": 4}


def season_of(freq) -> int:
    """The season of a pandas frequency (an offset or its name): 24 for hourly, 7 for daily, 96 for
    15 minutes, ...; 1 (no season) for frequencies without one, such as yearly, or whose multiple
    does not divide their season (7 hours), and for integers, which have no calendar."""
    import pandas as pd

    from morv_patchtst.series.calendar import IntegerIndex

    if isinstance(freq, IntegerIndex):
        return 1
    offset = pd.tseries.frequencies.to_offset(freq)
    base = offset.name.split("-")[0]
    season = 24 * 60 if base in ("T", "min") else SEASON_OF_FREQ.get(base, 1)  # minutes: a day of them
    return season // offset.n if season % offset.n == 0 else 1


def calendar_season(freq) -> int:
    """The season a series of this calendar repeats by default: season_of(freq), or 1 where that is
    longer than the 336 steps a forecast reads (a day of minutes), which hold no whole season."""
    return window_season(season_of(freq))


def window_season(season: int) -> int:
    """A season the 336 steps a forecast reads can repeat: itself, or 1 where it is longer than them."""
    return season if season <= SEQ_LEN else 1


def measures_season(freq) -> int:
    """The season the M4 measures and Naive2 read a series' whole history at: the calendar's own however
    long (a day of minutes too), 1 without a calendar; 1 for weeks too, as the competition scores them
    (a year is no whole number of weeks)."""
    if freq is None:
        return 1
    import pandas as pd

    from morv_patchtst.series.calendar import IntegerIndex

    if not isinstance(freq, IntegerIndex) and pd.tseries.frequencies.to_offset(freq).name.startswith("W"):
        return 1
    return season_of(freq)


def last_value(history: np.ndarray, h: int) -> np.ndarray:
    """[m][h]: each history's last value, repeated."""
    return np.repeat(history[:, -1:], h, axis=1)


def seasonal_rows(length: int, h: int, season: int) -> np.ndarray:
    """[h]: the history position each of h seasonal naive steps repeats: step j (from 1) takes the
    value a whole number of seasons back, j - season * ceil(j / season) from the last of length."""
    j = np.arange(1, h + 1)
    back = j - season * -(-j // season)  # 0 or less: an offset from the last history value
    return length - 1 + back


def seasonal_naive(history: np.ndarray, h: int, season: int) -> np.ndarray:
    """[m][h]: the seasonal naive forecast of each history (seasonal_rows)."""
    if not 1 <= season <= history.shape[1]:
        raise ValueError(f"a season of {season} steps does not fit in {history.shape[1]} steps of history")
    return history[:, seasonal_rows(history.shape[1], h, season)]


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
