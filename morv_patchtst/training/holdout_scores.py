"""The forecasts of the rows held out scored as forecasting competitions score them: sMAPE, MASE over
each origin's whole history, and OWA against Naive2, beside seasonal naive and Naive2 themselves.

Each validation window is one origin of one series: its history is every row of the series
before the origin, its truth the horizon after it. Means are over the origins.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass

import numpy as np

from morv_patchtst.backtesting import seasonal_naive
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.measures import mase_scale, naive2_each, owa, smape
from morv_patchtst.training.series_set import SeriesSet


@dataclass(frozen=True)
class Origins:
    """The validation origins of a set: each one's history, truth and season."""
    histories: list[np.ndarray]
    truths: np.ndarray  # [origins][horizon]
    seasons: list[int]


def origins(series: SeriesSet, horizon: int) -> Origins:
    """Every validation window of every series, in the order the run's validation windows take."""
    histories, truths, seasons = [], [], []
    for part in series.parts:
        for start in part.split.val_starts:
            origin = int(start) + SEQ_LEN
            for k in range(part.values.shape[1]):
                histories.append(part.values[:origin, k].astype(np.float64))
                truths.append(part.values[origin:origin + horizon, k].astype(np.float64))
                seasons.append(part.season)
    return Origins(histories, np.array(truths), seasons)


@dataclass(frozen=True)
class Row:
    method: str
    smape: float
    mase: float
    owa: float


def score(found: Origins, forecasts: dict[str, np.ndarray]) -> list[Row]:
    """A row for each method's forecasts [origins][horizon], then seasonal naive's and Naive2's; origins
    whose history gives no MASE scale are left out of every row alike."""
    h = found.truths.shape[1]
    scales = np.array([mase_scale(x, m) for x, m in zip(found.histories, found.seasons)])
    scored = np.isfinite(scales) & (scales > 0)
    baselines = {
        "seasonal naive": np.stack([seasonal_naive(x[None, -SEQ_LEN:], h, m if m < SEQ_LEN else 1)[0]
                                    for x, m in zip(found.histories, found.seasons)]),
        "Naive2": naive2_each(found.histories, h, found.seasons),
    }
    measured = {}
    for method, f in {**forecasts, **baselines}.items():
        f = np.asarray(f, np.float64)
        errors = np.abs(found.truths - f).mean(axis=1)
        measured[method] = (float(smape(found.truths[scored], f[scored]).mean()),
                            float((errors[scored] / scales[scored]).mean()))
    s2, m2 = measured["Naive2"]
    return [Row(method, s, m, owa(s, m, s2, m2)) for method, (s, m) in measured.items()]


def report(rows: list[Row], origins_count: int, what: str) -> None:
    """The table on stdout, and a warning on stderr where the network loses to seasonal naive or Naive2."""
    print(f"{what} ({origins_count} forecasts):")
    width = max(len(r.method) for r in rows)
    print(f"  {'':<{width}}  {'sMAPE':>7}  {'MASE':>7}  {'OWA':>6}")
    for r in rows:
        print(f"  {r.method:<{width}}  {r.smape:7.3f}  {r.mase:7.3f}  {r.owa:6.3f}")
    network, beaten = rows[0], [r for r in rows[1:] if not rows[0].owa < r.owa]
    if beaten:
        shown = ", ".join(f"{r.method} {r.owa:.3f}" for r in beaten)
        print(f"warning: the network's OWA {network.owa:.3f} does not beat {shown} on the rows held out",
              file=sys.stderr, flush=True)
