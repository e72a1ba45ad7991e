"""The forecasts of the rows held out scored as forecasting competitions score them: sMAPE, MASE over
each origin's whole history, and OWA against Naive2, beside seasonal naive and Naive2 themselves.

Each validation window is one origin of one series: its history is every row of the series
before the origin, its truth the horizon after it. Means are over the origins.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass

import numpy as np

from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.measures import mase_scale, naive2_each, owa, seasonal_naive_each, smape
from morv_patchtst.training.series_set import SeriesSet


@dataclass(frozen=True)
class Origins:
    """The validation origins of a set: each one's history, truth, season (seasonal naive's) and the
    season the measures and Naive2 read it at."""
    histories: list[np.ndarray]
    truths: np.ndarray  # [origins][horizon]
    seasons: list[int]
    lags: list[int] | None = None  # None: the seasons
    varies: list[bool] | None = None  # the origin's series varies over its train rows; None: every one
    left_out: tuple[str, ...] = ()  # the series that do not, whose origins are not scored


def flat_names(series: SeriesSet) -> tuple[str, ...]:
    return tuple(c for part in series.parts for c, v in zip(part.columns, part.varies) if not v)


def origins(series: SeriesSet, horizon: int) -> Origins:
    """Every validation window of every series, in the order the run's validation windows take: a long
    series that does not vary over its train rows gives none (training_data validates none of it), a
    wide table's column that does not is kept in its windows but not scored, as the loss leaves it out."""
    histories, truths, seasons, lags, varies = [], [], [], [], []
    for part in series.parts:
        flags = part.varies
        if not flags.any():
            continue
        for start in part.split.val_starts:
            origin = int(start) + SEQ_LEN
            for k in range(part.values.shape[1]):
                histories.append(part.values[:origin, k].astype(np.float64))
                truths.append(part.values[origin:origin + horizon, k].astype(np.float64))
                seasons.append(part.season)
                lags.append(part.lag)
                varies.append(bool(flags[k]))
    return Origins(histories, np.array(truths), seasons, lags, varies, flat_names(series))


@dataclass(frozen=True)
class Row:
    method: str
    smape: float
    mase: float
    owa: float


class Scorer:
    """The competition's measures of forecasts of a set's validation origins, with what they are set
    against worked out once: each origin's MASE scale, and Naive2's and seasonal naive's forecasts."""

    def __init__(self, found: Origins) -> None:
        h = found.truths.shape[1]
        self.found = found
        lags = found.seasons if found.lags is None else found.lags
        self.scales = np.array([mase_scale(x, m) for x, m in zip(found.histories, lags)])
        # Origins whose history gives no MASE scale are left out of every measure alike.
        self.scored = np.isfinite(self.scales) & (self.scales > 0)
        if found.varies is not None:
            self.scored &= np.array(found.varies, dtype=bool)
        self.baselines = {
            "seasonal naive": seasonal_naive_each(found.histories, h, found.seasons),
            "Naive2": naive2_each(found.histories, h, lags),
        }
        self.naive2 = self.measures(self.baselines["Naive2"])

    def measures(self, forecasts: np.ndarray) -> tuple[float, float]:
        """Mean sMAPE and mean MASE of forecasts [origins][horizon]."""
        f = np.asarray(forecasts, np.float64)[self.scored]
        truths = self.found.truths[self.scored]
        errors = np.abs(truths - f).mean(axis=1)
        return float(smape(truths, f).mean()), float((errors / self.scales[self.scored]).mean())

    def judged(self, forecasts: np.ndarray, measure: str) -> float:
        """One measure of the forecasts: smape, mase or owa (against Naive2)."""
        s, m = self.measures(forecasts)
        return {"smape": s, "mase": m, "owa": owa(s, m, *self.naive2)}[measure]

    def table(self, forecasts: dict[str, np.ndarray]) -> list[Row]:
        """A row for each method's forecasts [origins][horizon], then seasonal naive's and Naive2's."""
        measured = {method: self.measures(f) for method, f in {**forecasts, **self.baselines}.items()}
        return [Row(method, s, m, owa(s, m, *self.naive2)) for method, (s, m) in measured.items()]


def report(rows: list[Row], origins_count: int, what: str, left_out: tuple[str, ...] = ()) -> None:
    """The table on stdout, and a warning on stderr where the network loses to seasonal naive or Naive2."""
    shown = ", ".join(left_out[:10]) + (f" and {len(left_out) - 10} more" if len(left_out) > 10 else "")
    flat = f"; left out, constant over the train rows: {shown}" if left_out else ""
    print(f"{what} ({origins_count} forecasts{flat}):")
    width = max(len(r.method) for r in rows)
    print(f"  {'':<{width}}  {'sMAPE':>7}  {'MASE':>7}  {'OWA':>6}")
    for r in rows:
        print(f"  {r.method:<{width}}  {r.smape:7.3f}  {r.mase:7.3f}  {r.owa:6.3f}")
    network, beaten = rows[0], [r for r in rows[1:] if not rows[0].owa < r.owa]
    if beaten:
        shown = ", ".join(f"{r.method} {r.owa:.3f}" for r in beaten)
        print(f"warning: the network's OWA {network.owa:.3f} does not beat {shown} on the rows held out",
              file=sys.stderr, flush=True)
