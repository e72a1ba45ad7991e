"""Rolling-origin backtests: the network beside the methods a forecaster already trusts.

backtest(df, forecaster, h=96, windows=1, step=h) forecasts every series of a frame
from `windows` origins each, in one batched call, and returns a long frame with a
row per series, origin and forecast step:

    unique_id, ds, cutoff, y, forecast, seasonal_naive, last_value, naive2, ets, theta

`cutoff` is the last timestamp of the history a forecast used and `y` the truth.
The last origin leaves exactly h steps of truth; each other origin lies `step`
steps before the next. Every forecast reads the 336 steps up to its cutoff: the
network's, repeating the last value, the seasonal naive forecast (the last season
repeated; the season given, or each series' own calendar's), and, where statsmodels
is installed, damped additive Holt-Winters (ETS) and Theta fitted on the same 336
values. Without statsmodels the last two columns are left out, with a warning.
Naive2, the M4 competition's benchmark (measures.naive2), reads instead the whole
history before the cutoff, as the competition's methods did. An origin with fewer than
336 steps before it (16 at least) is forecast by the network from its window extended
by morv_patchtst.series.short_history, and by the other methods from the steps there
are, with a ShortHistoryWarning.

score(frame) tells at once whether the network beats them: MSE, MAE and MASE per
series and overall, on the data's scale and standardised per series, and the M4
competition's sMAPE, MASE and OWA.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass

import numpy as np

from morv_patchtst import conformal, measures
from morv_patchtst.conformal.levels import level_of, percent
from morv_patchtst.core.counts import NETWORKS_HORIZON, count, steps_asked
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.frame import warn_of_windows
from morv_patchtst.measures import last_value
# season_of is named here too, as the docs name it.
from morv_patchtst.series.calendar_facts import calendar_season, measures_season, season_of
from morv_patchtst.series import short_history
from morv_patchtst.series.log_windows import refuse_unreadable
from morv_patchtst.series.short_history import MIN_HISTORY

__all__ = ["backtest", "calibrate", "classical", "cutoffs", "half_widths", "score", "season_of"]
METHODS = ("forecast", "seasonal_naive", "last_value", "naive2", "ets", "theta")


def history_start(values: np.ndarray, cutoff: int) -> int:
    """Where the whole history up to a cutoff starts: after the last value before it that is not finite
    (rows older than the forecasts read are not checked, and a wide frame pads shorter series with NaN)."""
    missing = np.flatnonzero(~np.isfinite(values[:cutoff + 1]))
    return int(missing[-1]) + 1 if missing.size else 0


def cutoffs(length: int, h: int, windows: int, step: int) -> np.ndarray:
    """Positions of the last history row of each origin, oldest first: the newest leaves h steps of
    truth after it, the others step positions apart. ValueError where the oldest lacks the 16 rows
    of the shortest history (short_history.MIN_HISTORY; one of fewer than 336 is extended)."""
    newest = length - h - 1
    positions = newest - step * np.arange(windows - 1, -1, -1)
    if positions[0] < MIN_HISTORY - 1:
        need = MIN_HISTORY + h + step * (windows - 1)
        raise ValueError(f"{windows} origins {step} steps apart with {h} steps of truth need {need} rows")
    return positions


def classical(history: np.ndarray, h: int, season: int) -> dict[str, np.ndarray] | None:
    """{"ets": [m][h], "theta": [m][h]} fitted per history, or None without statsmodels."""
    try:
        from statsmodels.tsa.forecasting.theta import ThetaModel
        from statsmodels.tsa.holtwinters import ExponentialSmoothing
    except ImportError:
        return None
    seasonal = season > 1 and 2 * season <= history.shape[1]
    ets = np.empty((len(history), h))
    theta = np.empty((len(history), h))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # convergence notes of single fits say nothing to the caller
        for i, y in enumerate(history.astype(np.float64)):
            model = ExponentialSmoothing(y, trend="add", damped_trend=True, seasonal="add" if seasonal else None,
                                         seasonal_periods=season if seasonal else None)
            ets[i] = model.fit().forecast(h)
            theta[i] = ThetaModel(y, period=season if seasonal else 1, deseasonalize=seasonal).fit().forecast(h)
    return {"ets": ets, "theta": theta}


def classical_by_season(history, seasons: np.ndarray, h: int) -> dict[str, np.ndarray] | None:
    """classical() of each history (a row of an array, or of a list of histories of any lengths) at its own
    season, those of one length and season at once, or None without statsmodels."""
    fitted = {}
    for rows, m in measures.history_groups(history, seasons):
        part = classical(np.stack([history[i] for i in rows]), h, m)
        if part is None:
            return None
        for name, values in part.items():
            fitted.setdefault(name, np.empty((len(history), h)))[rows] = values
    return fitted


def score(frame):
    """MSE, MAE and MASE of every method per series and overall, from a frame of backtest(),
    with the M4 competition's sMAPE, MASE and OWA.

    Returns a DataFrame indexed by (series, method), the overall rows under series "(all)",
    with columns mse, mae, mase (on the data's scale; MASE divides by the mean absolute
    seasonal difference over the 336 steps of history of the series' first origin, or all
    of a shorter history, at lag 1 where it holds no more than a season) and mse_std,
    mae_std (each series' errors divided by the standard deviation of those steps, so
    that series of any scale weigh alike overall); then the M4 competition's
    measures (see measures): smape (sMAPE, in percent), mase_m4 (MASE whose scale is the
    mean absolute change over the calendar's season in the whole history before each origin)
    and owa (sMAPE and MASE each divided by Naive2's, halved: below 1 beats Naive2), in the
    overall rows only, since the competition divides the means over the series, not each
    series' own. Every series has as many origins and steps, so an overall mean is the mean
    of the series' means. Lower is better in every column.

    A series without a scale (constant over those 336 steps, or, for MASE alone, unchanged over
    its season) has NaN in the scaled columns and is left out of their overall rows for every
    method alike, with a warning saying so; its mse and mae count as any other series'. So with
    mase_m4, from each origin before which its whole history does not change over a season.
    """
    import pandas as pd

    made = frame.attrs.get(BACKTEST_ATTRS)
    if made is None:
        raise ValueError("score needs the frame backtest returned: it carries each series' scale (frame.attrs)")
    id_col = made["id_col"]
    methods = [m for m in METHODS if m in frame.columns]
    for note in unscaled_notes(made["mase_scale"], made["spread"]):
        warnings.warn(note, stacklevel=2)
    # NaN, not a division by zero: the means below skip it, for every method alike.
    scale = frame[id_col].map(made["mase_scale"]).to_numpy(np.float64)
    scale[~(scale > 0)] = np.nan
    spread = frame[id_col].map(made["spread"]).to_numpy(np.float64)
    spread[~(spread > 0)] = np.nan
    m4_scale = by_origin(frame, made, "m4_scale")
    unchanged = m4_unscaled_note(made.get("m4_scale", {}))
    if unchanged:
        warnings.warn(unchanged, stacklevel=2)
    truth = frame["y"].to_numpy(np.float64)
    rows = []
    for method in methods:
        forecast = frame[method].to_numpy(np.float64)
        error = forecast - truth
        table = pd.DataFrame({"series": frame[id_col].to_numpy(), "se": error ** 2, "ae": np.abs(error),
                              "ase": np.abs(error) / scale, "se_std": (error / spread) ** 2,
                              "ae_std": np.abs(error / spread), "ape": measures.smape_terms(truth, forecast),
                              "ase_m4": np.abs(error) / m4_scale})
        for series, part in [*table.groupby("series", sort=False), ("(all)", table)]:
            rows.append({"series": series, "method": method, "mse": part["se"].mean(), "mae": part["ae"].mean(),
                         "mase": part["ase"].mean(), "mse_std": part["se_std"].mean(),
                         "mae_std": part["ae_std"].mean(), "smape": part["ape"].mean(),
                         "mase_m4": part["ase_m4"].mean()})
    result = pd.DataFrame(rows).set_index(["series", "method"])
    if "naive2" in methods:
        result["owa"] = np.nan
        base = result.loc[("(all)", "naive2")]
        for method in methods:
            means = result.loc[("(all)", method)]
            result.loc[("(all)", method), "owa"] = measures.owa(means["smape"], means["mase_m4"], base["smape"],
                                                                base["mase_m4"])
    for lower in [c for c in frame.columns if c.startswith("lo-")]:
        label = lower[3:]
        inside = ((frame[lower] <= frame["y"]) & (frame["y"] <= frame[f"hi-{label}"])).to_numpy(np.float64)
        covered = pd.Series(inside).groupby(frame[id_col].to_numpy(), sort=False).mean()
        column = f"coverage-{label}"
        result[column] = np.nan
        for series, value in [*covered.items(), ("(all)", inside.mean())]:
            result.loc[(series, "forecast"), column] = value
    return result


def by_origin(frame, made: dict, key: str) -> np.ndarray:
    """Each row's value of a backtest's {(series, cutoff): value} record; NaN where it has none."""
    import pandas as pd

    values = made.get(key)
    if not values:
        return np.full(len(frame), np.nan)
    known = pd.Series(list(values.values()), index=pd.MultiIndex.from_tuples(list(values)), dtype=np.float64)
    rows = pd.MultiIndex.from_arrays([frame[made["id_col"]], frame["cutoff"]])
    found = known.reindex(rows).to_numpy(np.float64)
    found[~(found > 0)] = np.nan  # a history that does not change has no scale
    return found


def m4_unscaled_note(m4_scale: dict) -> str | None:
    """What score says of series whose whole history before an origin does not change over a season."""
    names = list(dict.fromkeys(name for (name, _), s in m4_scale.items() if not s > 0))
    if not names:
        return None
    one = len(names) == 1
    return (f"series {', '.join(map(repr, names))} {'does' if one else 'do'} not change over a season in the "
            f"whole history before one or more of {'its' if one else 'their'} origins: "
            f"{'its' if one else 'their'} mase_m4 is NaN from there and left out of every method's overall")


def unscaled_notes(mase_scale: dict, spread: dict) -> list[str]:
    """What score says of series whose errors cannot be scaled: constant ones, and those without a MASE scale."""
    flat = [name for name, s in spread.items() if not s > 0]
    unchanged = [name for name, s in mase_scale.items() if s == 0 and spread[name] > 0]
    notes = []
    for names, why, columns in [
            (flat, "not vary over the 336 steps before {} first origin", "mase, mse_std and mae_std are"),
            (unchanged, "not change over a season in the 336 steps before {} first origin", "mase is")]:
        if names:
            one = len(names) == 1
            notes.append(f"series {', '.join(map(repr, names))} {'does' if one else 'do'} "
                         f"{why.format('its' if one else 'their')}: {'its' if one else 'their'} {columns} NaN "
                         "and left out of every method's overall")
    return notes


BACKTEST_ATTRS = "morv_patchtst.backtest"


def backtest(df, forecaster, h=NETWORKS_HORIZON, windows: int = 1, step: int | None = None, *,
             season: int | None = None, freq=None, fill=None, classical_methods: bool = True, levels=None,
             calibration=None, id_col: str = "unique_id", time_col: str = "ds", value_col: str = "y"):
    """Forecast each series of df from `windows` origins, beside the baselines, as a long frame.

    df is a frame forecast_frame takes (wide: a DatetimeIndex or PeriodIndex, or an integer
    index, and a column per series; long: id_col, time_col, value_col), each series regular
    over the rows the origins read. h defaults to the forecaster's horizon (96 for the built-in
    networks), step to h (origins whose truths do not overlap);
    season to each series' own calendar's (24 for hourly, 7 for daily, 5 for business days, 52
    for weeks, 12 for months, ...; 1 for a calendar without one, such as integers, or with one
    longer than 336 steps), so that
    series of different calendars in one long frame each repeat their own. Naive2 and the M4
    measures of score read each series' whole history before the cutoff (back to its first row,
    or to the last missing value before it) at the calendar's season however long, or the
    season given.
    An origin needs 16 rows of history before it (so a series at least 16 + h + step *
    (windows - 1) rows); one with fewer than 336 is forecast by the network from its window
    extended by morv_patchtst.series.short_history at the season above (the first season
    repeated backwards, or the first value held), exactly as forecaster.predict forecasts
    that window, and one ShortHistoryWarning lists the series extended (a CalendarWarning those of
    another calendar than the network file's record says it was trained on). The other methods
    read the history there is: seasonal naive at season 1 where the season does not fit in
    it, ETS and Theta seasonal only where it holds two seasons.
    classical_methods=False leaves out ETS and Theta, which fit a model per origin and take
    far longer than the network. levels (80 or 0.8) with a calibration from calibrate() on
    earlier origins add the network's intervals, lo-L and hi-L, whose coverage score reports.
    """
    plan = OriginPlan.checked(forecaster, h, windows, step, season)
    found = backtested_series(df, plan, freq=freq, fill=fill, id_col=id_col, time_col=time_col, value_col=value_col)
    origins = [origin for series in found for origin in origins_of(series, plan)]
    columns = {"forecast": network_forecasts(forecaster, origins, found, plan.h),
               **baseline_forecasts(origins, plan.h, classical_methods)}
    columns.update(interval_columns(columns["forecast"], origins, plan.h, levels, calibration, id_col))
    return backtest_frame(origins, columns, plan.h, id_col, time_col)


@dataclass(frozen=True)
class OriginPlan:
    """Where a backtest's origins lie in each series: the newest leaves h steps of truth after it, the
    others lie step steps apart, windows of them. season: the one given, None for each series' own."""
    h: int
    windows: int
    step: int
    season: int | None

    @classmethod
    def checked(cls, forecaster, h, windows, step, season) -> OriginPlan:
        """backtest's counts, each checked in turn (ValueError); h as the forecaster allows, step h by default."""
        h = steps_asked(h, forecaster)
        windows = count(windows, "windows", 1)
        step = h if step is None else count(step, "step", 1, unit="steps")
        return cls(h, windows, step, None if season is None else count(season, "season", 1, SEQ_LEN, "steps"))

    @property
    def span(self) -> int:
        """The rows after the oldest origin's history."""
        return self.h + self.step * (self.windows - 1)


@dataclass(frozen=True)
class Origin:
    """One forecast of a backtest: what each method reads of a series up to a cutoff, and the truth after."""
    name: object
    cutoff: object  # the timestamp of the history's last row
    history: np.ndarray  # the 336 rows up to the cutoff, or all there are: the baselines read them
    window: np.ndarray  # history extended to 336 by the short-history rule at season: the network reads it
    season: int  # seasonal naive's, ETS's and Theta's
    whole_history: np.ndarray  # back to the first row or the last missing value: Naive2 and the M4 measures'
    m4_season: int  # theirs
    truth: np.ndarray  # the h rows after the cutoff
    stamps: object  # their timestamps


def backtested_series(df, plan: OriginPlan, **reading) -> list:
    """The frame's series (series_in; reading: its freq, fill and column names), each checked over the
    rows its origins read, and refused where the oldest origin has fewer than 16 rows before it."""
    from morv_patchtst.series.dataframes import series_in

    need = MIN_HISTORY + plan.span
    return series_in(df, **reading, rows=SEQ_LEN + plan.span, shortest=need,
                     why=f"{plan.windows} origins {plan.step} steps apart with {plan.h} steps of truth need {need} "
                         f"rows: {short_history.NEED}")


def origins_of(series, plan: OriginPlan) -> list[Origin]:
    """A series' origins, oldest first."""
    # Series of a long frame keep their own calendars: a monthly one beside a weekly one repeats 12 steps.
    season = plan.season if plan.season is not None else calendar_season(series.freq)
    m4_season = plan.season if plan.season is not None else measures_season(series.freq)
    values, h = series.values, plan.h
    origins = []
    for c in cutoffs(len(values), h, plan.windows, plan.step):
        history = values[max(0, c - SEQ_LEN + 1):c + 1]
        origins.append(Origin(name=series.name, cutoff=series.index[c], history=history,
                              window=short_history.extended(history, season), season=season,
                              whole_history=values[history_start(values, c):c + 1], m4_season=m4_season,
                              truth=values[c + 1:c + 1 + h], stamps=series.index[c + 1:c + 1 + h]))
    return origins


def network_forecasts(forecaster, origins: list[Origin], found: list, h: int) -> np.ndarray:
    """[origins][h] the network's forecasts of the origins' windows, once it can read them all (ValueError
    names the first it cannot), with the warnings of forecast_frame: series extended, another calendar."""
    windows = np.stack([origin.window for origin in origins])
    refuse_unreadable(forecaster, windows, [origin.name for origin in origins],
                      [str(origin.cutoff) for origin in origins])
    shortest = {}  # each series extended, by its shortest history
    for origin in origins:
        if len(origin.history) < SEQ_LEN:
            shortest[origin.name] = min(len(origin.history), shortest.get(origin.name, SEQ_LEN))
    warn_of_windows(forecaster, found, list(shortest.items()), stacklevel=3)
    return np.asarray(forecaster.predict(windows.T.astype(np.float32), h=h), np.float32).T


def baseline_forecasts(origins: list[Origin], h: int, classical_methods: bool) -> dict[str, np.ndarray]:
    """{method: [origins][h]} of the baselines: seasonal naive, the last value, Naive2, and ETS and Theta
    unless classical_methods is False (left out with a warning without statsmodels)."""
    histories = [origin.history for origin in origins]
    seasons = np.array([origin.season for origin in origins])
    columns = {"seasonal_naive": measures.seasonal_naive_each(histories, h, seasons),
               "last_value": last_value(np.stack([x[-1:] for x in histories]), h),
               "naive2": measures.naive2_each([origin.whole_history for origin in origins], h,
                                              [origin.m4_season for origin in origins])}
    fitted = classical_by_season(histories, seasons, h) if classical_methods else None
    if classical_methods and fitted is None:
        warnings.warn("statsmodels is not installed: the ets and theta columns are left out", stacklevel=3)
    return {**columns, **(fitted or {})}


def interval_columns(forecast: np.ndarray, origins: list[Origin], h: int, levels, calibration,
                     id_col: str) -> dict[str, np.ndarray]:
    """{"lo-80": [origins][h], "hi-80": ..., ...}: the bounds of the network's forecasts at the levels, from
    calibrate()'s half-widths of each origin's series; none without levels."""
    if levels is None:
        return {}
    if calibration is None:
        raise ValueError("levels need a calibration: calibrate() a backtest of earlier origins")
    columns = {}
    for label, width in half_widths(calibration, [origin.name for origin in origins], h, levels, id_col).items():
        columns[f"lo-{label}"], columns[f"hi-{label}"] = conformal.bounds(forecast, width.T)  # width: [h][origins]
    return columns


def backtest_frame(origins: list[Origin], columns: dict[str, np.ndarray], h: int, id_col: str, time_col: str):
    """The long frame of a row per origin and step, with what score and calibrate read in its attrs."""
    import pandas as pd

    frame = pd.DataFrame({
        id_col: np.repeat(np.array([origin.name for origin in origins], dtype=object), h),
        time_col: origins[0].stamps.append([origin.stamps for origin in origins[1:]]),
        "cutoff": pd.Index([origin.cutoff for origin in origins]).repeat(h),
        "y": np.concatenate([origin.truth for origin in origins]),
        **{name: values.ravel() for name, values in columns.items()},
    })
    frame.attrs[BACKTEST_ATTRS] = backtest_record(origins, id_col)
    return frame


def backtest_record(origins: list[Origin], id_col: str) -> dict:
    """Each series' season and scales, from its oldest origin's history, and each origin's M4 scale."""
    oldest = {}
    for origin in origins:
        oldest.setdefault(origin.name, origin)
    return {"id_col": id_col, "season": {name: origin.season for name, origin in oldest.items()},
            "mase_scale": {name: measures.mase_scale(origin.history, origin.season) for name, origin in oldest.items()},
            "spread": {name: float(np.std(origin.history)) for name, origin in oldest.items()},
            "m4_scale": {(origin.name, origin.cutoff): measures.mase_scale(origin.whole_history, origin.m4_season)
                         for origin in origins}}


def calibrate(frame, levels=(80, 95)):
    """Split conformal half-widths of the network's forecasts, per series and horizon step, from a
    frame of backtest().

    A level is a percentage (80) or a fraction (0.8), as on the command line: above 1 a
    percentage. For a level L percent and each series and step, the half-width is the
    ceil((n + 1) L / 100)-th smallest of the n absolute errors of that step over the series'
    origins, so that a new forecast's interval covers the truth with probability at least L
    where errors are exchangeable; infinity where n origins are too few (80 needs 4, 95 needs
    19). Returns a long frame: the id column, ``step`` (1 to h), and ``hw-L`` per level, L in
    percent (``hw-80`` for 0.8 too).
    """
    import pandas as pd

    made = frame.attrs.get(BACKTEST_ATTRS)
    if made is None:
        raise ValueError("calibrate needs the frame backtest returned (its id column and origins)")
    fractions = interval_levels(levels)
    id_col = made["id_col"]
    step = frame.groupby([id_col, "cutoff"], sort=False).cumcount() + 1
    errors = np.abs(frame["forecast"].to_numpy(np.float64) - frame["y"].to_numpy(np.float64))
    table = pd.DataFrame({id_col: frame[id_col].to_numpy(), "step": step.to_numpy(), "error": errors})
    rows = []
    for (name, k), part in table.groupby([id_col, "step"], sort=False):
        widths = {f"hw-{label}": float(conformal.quantiles(part["error"].to_numpy()[:, None], level)[0])
                  for label, level in fractions}
        rows.append({id_col: name, "step": k, **widths})
    return pd.DataFrame(rows)


def interval_levels(levels) -> list[tuple[str, float]]:
    """(label, fraction) of levels given as percentages or fractions: 80 or 0.8 -> ("80", 0.8)."""
    chosen = [levels] if levels is None or np.isscalar(levels) else list(levels)
    fractions = [level_of(level) for level in chosen]
    if not fractions or len(set(fractions)) != len(fractions):
        raise ValueError(f"levels must name one or more different levels, found {levels!r}")
    return [(percent(fraction), fraction) for fraction in fractions]


def half_widths(calibration, names, h: int, levels, id_col: str) -> dict[str, np.ndarray]:
    """{label: [h][len(names)]} half-widths of each series for its first h steps, from calibrate().
    A name may come more than once (a backtest's origins): each series is looked up once."""
    table = calibration.set_index([id_col, "step"])
    labels = [label for label, _ in interval_levels(levels)]
    for label in labels:
        if f"hw-{label}" not in table.columns:
            raise ValueError(f"the calibration has no level {label} (it has "
                             f"{', '.join(c[3:] for c in table.columns if c.startswith('hw-'))})")
    position = {name: i for i, name in enumerate(dict.fromkeys(names))}
    missing = [name for name in position if (name, h) not in table.index or (name, 1) not in table.index]
    if missing:
        raise ValueError(f"the calibration does not cover {h} steps of {len(missing)} series: "
                         + ", ".join(repr(m) for m in missing[:10]))
    rows = [(name, k) for name in position for k in range(1, h + 1)]
    where = np.array([position[name] for name in names])
    return {label: table.loc[rows, f"hw-{label}"].to_numpy().reshape(len(position), h).T[:, where]
            for label in labels}
