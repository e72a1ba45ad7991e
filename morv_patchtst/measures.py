"""The baseline forecasts and the measures every score compares the network by: backtests, evaluate,
plot and training alike, on histories of any length.

A history is the past of one series up to an origin: every row, or as many as a route reads. A
window extended by the short-history rule is no history: only its real rows are (real_rows), so
that an extended window and the short history it came from are scored alike.

The baselines: the last value repeated (last_value), the seasonal naive forecast (the last season
repeated: seasonal_rows, seasonal_naive, and seasonal_naive_each for what the routes score) and
Naive2 below. The seasons of a calendar are series.calendar_facts'.

The M4 competition's measures and its benchmark forecast, as the competition defines them.

For a forecast f of the h values y that follow a history x_1..x_n, in a calendar whose season
is m steps (24 hourly, 7 daily, 12 monthly; 1 weekly and without a calendar):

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
# The calendar's seasons are calendar_facts'; the routes that import them beside the baselines find them here.
from morv_patchtst.series.calendar_facts import calendar_season, measures_season, season_of, window_season  # noqa: F401

# The one-sided 90 % point of the normal distribution, as the competition's seasonality test takes it.
Z90 = 1.645
# Below this many lags a pass over the history per lag costs less than the power spectrum (24 lags: 2 to 4
# times less, 96 about as much, 168 2 to 8 times more, on histories of 336 to 2 million rows).
SPECTRUM_LAGS = 64
# How far apart the autocorrelation test's two sides must be for the spectrum's autocorrelations to decide
# it: they differ from the direct sums' by a few 1e-15 (measured on histories of 2 million rows), so a
# history nearer the threshold than this is decided by the direct sums, and no decision can differ.
DECIDED_BY_SPECTRUM = 1e-9


def history_groups(histories, seasons) -> list[tuple[list[int], int]]:
    """(positions, season) of the histories (rows of an array, or a list of any lengths) of each length and
    season, in order of first appearance: each group is computed at once."""
    groups: dict[tuple[int, int], list[int]] = {}
    for i, (x, m) in enumerate(zip(histories, seasons)):
        groups.setdefault((len(x), int(m)), []).append(i)
    return [(rows, m) for (_, m), rows in groups.items()]


def each_history(method, histories, h: int, seasons) -> np.ndarray:
    """[len(histories)][h]: method(rows [k][n], h, season) of each history at its own season, those of one
    length and season at once."""
    out = np.empty((len(histories), h))
    for rows, m in history_groups(histories, seasons):
        out[rows] = method(np.stack([histories[i] for i in rows]), h, m)
    return out


def real_rows(windows: np.ndarray, lengths: np.ndarray) -> list[np.ndarray]:
    """The history in each of windows [n][336][K] (a window's own rows, not those the short-history
    rule laid before them): [n * K] in order window by window, variable by variable, each the newest
    lengths[w][k] steps, as float64."""
    w = np.moveaxis(np.asarray(windows, np.float64), 1, 2)  # [n][K][336]
    n, k = w.shape[:2]
    return [w[i, j, SEQ_LEN - int(lengths[i][j]):] for i in range(n) for j in range(k)]


def last_value(history: np.ndarray, h: int, axis: int = -1) -> np.ndarray:
    """Each history's last value, repeated h times along its steps' axis: [m][h] from [m][n], or
    [n][h][K] from windows [n][336][K] with axis=1."""
    return np.repeat(np.take(history, [-1], axis=axis), h, axis=axis)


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


def naive_season(length: int, season: int) -> int:
    """The season seasonal naive repeats from a history of this length: the season where the steps a
    forecast reads (the newest 336) hold one, else 1 (the last value)."""
    return season if season <= min(length, SEQ_LEN) else 1


def seasonal_naive_each(histories, h: int, seasons) -> np.ndarray:
    """[len(histories)][h] the seasonal naive forecast every route scores: from each history's newest 336
    steps (a list of any lengths), at its season by naive_season."""
    newest = [x[-SEQ_LEN:] for x in histories]
    chosen = [naive_season(len(x), int(m)) for x, m in zip(newest, seasons)]
    return each_history(seasonal_naive, newest, h, chosen)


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


def mase_scales(histories, seasons) -> np.ndarray:
    """[len(histories)] mase_scale of each history (a list of any lengths) at its own season."""
    out = np.empty(len(histories))
    for rows, m in history_groups(histories, seasons):
        out[rows] = mase_scale(np.stack([histories[i] for i in rows]), m)
    return out


def pooled_mase_scale(histories: list[np.ndarray], season: int) -> float:
    """MASE's scale over several histories of one series together (evaluate's windows of a variable): the
    mean of every absolute change, each history's at its own mase_lag; NaN where none has one."""
    total, count = 0.0, 0
    for rows, _ in history_groups(histories, [season] * len(histories)):
        x = np.stack([histories[i] for i in rows])
        lag = mase_lag(x.shape[1], season)
        changes = np.abs(x[:, lag:] - x[:, :-lag])
        total, count = total + changes.sum(), count + changes.size
    return total / count if count else float("nan")


def mase(truth, forecast, history: np.ndarray, season: int) -> float:
    """MASE of one forecast of a series with this history."""
    error = np.abs(np.asarray(truth, np.float64) - np.asarray(forecast, np.float64))
    return float(error.mean() / mase_scale(history, season))


def autocorrelations(history: np.ndarray, lags: int) -> np.ndarray:
    """[rows][lags + 1] the sample autocorrelation of each history at lags 0 to lags (about its own
    mean, divided by its whole sum of squares); NaN for a constant history: summed lag by lag below
    SPECTRUM_LAGS lags, from the power spectrum from there."""
    if lags < SPECTRUM_LAGS:
        return direct_autocorrelations(history, lags)
    return spectrum_autocorrelations(history, lags)


def spectrum_autocorrelations(history: np.ndarray, lags: int) -> np.ndarray:
    """autocorrelations with the sums of products from the power spectrum (zero-padded, so no product
    wraps round), in O(n log n) for every lag at once: each within a few 1e-15 of the direct sums'."""
    x = history - history.mean(axis=1, keepdims=True)
    size = 1 << (x.shape[1] + lags).bit_length()  # at least n + lags: lag k reads no product across the end
    spectrum = np.fft.rfft(x, size, axis=1)
    sums = np.fft.irfft(spectrum.real ** 2 + spectrum.imag ** 2, size, axis=1)[:, :lags + 1]
    squares = (x * x).sum(axis=1)  # lag 0 exactly as the direct sums: a constant history gives 0, so NaN
    sums[:, 0] = squares
    with np.errstate(divide="ignore", invalid="ignore"):
        return sums / squares[:, None]


def direct_autocorrelations(history: np.ndarray, lags: int) -> np.ndarray:
    """autocorrelations as the competition's formula sums them, one pass over the history per lag."""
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

    def margin(r: np.ndarray) -> np.ndarray:
        return np.abs(r[:, season]) - Z90 * np.sqrt((1 + 2 * (r[:, 1:season] ** 2).sum(axis=1)) / n)

    found = margin(autocorrelations(history, season))
    near = np.abs(found) <= DECIDED_BY_SPECTRUM  # NaN is not near: a constant history is not seasonal
    if season >= SPECTRUM_LAGS and near.any():
        found[near] = margin(direct_autocorrelations(history[near], season))
    return found > 0  # NaN compares False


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
    return each_history(naive2, histories, h, seasons)


def owa(smape_mean: float, mase_mean: float, smape_naive2: float, mase_naive2: float) -> float:
    """Overall weighted average of a method against Naive2, from each measure's mean over the same
    series: the competition averages over the series first and divides the averages, not per series."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return float((np.float64(smape_mean) / smape_naive2 + np.float64(mase_mean) / mase_naive2) / 2)
