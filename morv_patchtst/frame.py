"""Forecasting from a pandas DataFrame.

Series held in a DataFrame go in, wide (a DatetimeIndex or PeriodIndex, or an integer index,
and a column per series) or long (a row per series and timestamp: unique_id, ds, y); their
next h steps come out in the same shape, under their own next timestamps:

    >>> import pandas as pd, morv_patchtst as mp
    >>> df = pd.read_csv("data/ETTh1.csv", index_col="date", parse_dates=True)
    >>> forecast = mp.forecast_frame(df, mp.Forecaster("ETTh1"))

Each series is forecast on its own from its newest 336 rows, which must follow one
frequency and be finite; older rows are not looked at. A series of 16 to 335 rows is
forecast from all of them, extended to 336 by morv_patchtst.series.short_history, with a
ShortHistoryWarning. pandas is imported on the first call, so the rest of the package
works without it.
"""

from __future__ import annotations

import warnings

import numpy as np

from .core.counts import NETWORKS_HORIZON, steps_asked
from .core.shapes import SEQ_LEN

__all__ = ["forecast_frame"]


def forecast_frame(df, forecaster, h=NETWORKS_HORIZON, *, freq=None, fill=None, levels=None, calibration=None,
                   id_col="unique_id", time_col="ds", value_col="y"):
    """Forecast the h steps that follow each series of a DataFrame.

    Each series is forecast on its own, from its own newest 336 values: the number of
    series and their order do not matter, and a series' forecast is the same whatever
    series stand beside it. All the series go to ``forecaster.predict`` in one call, so a
    ``morv_patchtst.Forecaster`` packs them seven to a forward pass.

    A series shorter than 336 rows (16 at least) is checked over the rows it has and read
    as its window extended to 336 steps by ``morv_patchtst.series.short_history``: its
    first season (the calendar's, ``measures.calendar_season``: 12 for months, 24 for
    hours...) repeated backwards in phase, or its first value held where it holds no whole
    season or its calendar none (integers). Its forecast is then exactly
    ``forecaster.predict`` of that window. One ``ShortHistoryWarning`` lists the series
    extended, and says where the network was not trained on extended histories (the
    built-in networks were not). Series of 336 rows or more are read as they are.

    Parameters
    ----------
    df : pandas.DataFrame
        The series, in one of two shapes.

        *Wide*: a DatetimeIndex (naive or with a time zone) or a PeriodIndex, and any
        number (at least 1) of numeric columns, each a series over the shared index. An
        integer index (a RangeIndex, say) is a series without a calendar, where no column
        is named ``id_col`` or ``time_col``.
        Each column has a name of its own, one level of names (the forecasts, backtests,
        scores and intervals of a series go by it). At least 16 rows; the last 336 are
        the window of every column (fewer: all of them, extended).

        *Long*: any other index, and the columns ``id_col``, ``time_col`` and
        ``value_col`` (other columns are ignored): a row per series and timestamp. The
        series may have different lengths and end at different times; each needs at
        least 16 rows, and its last 336 rows in frame order (all of a shorter series',
        extended) are its window, so sort the frame by time first. ``time_col`` holds
        timestamps (datetime64, naive or zoned), periods or integers; ids may be of any
        type but missing.

        Over the window the timestamps must be set, strictly increasing and follow one
        frequency, and every value must be finite once converted to float32 (bool and
        complex columns are not numbers here). Integers follow no calendar: they must rise
        by one constant step (1 usually), and have no season. Older rows are not checked.
    forecaster : object with a ``predict`` method
        A ``morv_patchtst.Forecaster``, or anything whose ``predict(x, h=h)`` takes a
        float32 C-contiguous [336, n] array, one column per series, and returns [h, n].
    h : int, default the network's horizon
        How many steps to forecast, 1 to 96: by default every step the forecaster's network
        was trained for (its ``horizon``; 96 for the built-in networks or a forecaster
        without one). A network trained for fewer steps refuses more.
    freq : str or pandas offset, optional
        The series' frequency as pandas names it: ``"H"``, ``"15min"``, ``"D"``,
        ``"B"`` (business days), ``"W-SAT"`` (weeks ending on Saturday), ``"M"`` (month
        ends), ``"MS"``, ``"Q-DEC"``, ... Without it, each series takes its index's own
        ``freq``, else the one ``pd.infer_freq`` finds over its window. A PeriodIndex
        (or a column of periods) always has its own, and ``freq`` must match it; integers
        have none, and take no ``freq``.
    fill : None or "interpolate", default None
        None refuses NaN and NA in a window. ``"interpolate"`` fills them in time
        (``interpolate(method="time")``, linearly for periods; at the window's ends the
        nearest value is repeated). Missing timestamps are not filled in, and infinite
        values are refused either way.
    levels : number or list of numbers, optional
        Prediction intervals at these levels, as percentages (``[80, 95]``) or
        fractions (``[0.8, 0.95]``; a level above 1 is a percentage), from
        ``calibration``: a frame of ``morv_patchtst.backtesting.calibrate`` over a
        backtest of the same series (split conformal half-widths per series and step).
        A long frame gains columns ``lo-80``, ``hi-80``, ...; a wide one ``NAME-lo-80``,
        ``NAME-hi-80``, ... after its forecasts. A bound is infinite where the backtest
        had too few origins for its level.
    calibration : pandas.DataFrame, optional
        The half-widths ``levels`` read; every series needs its first h steps there.
    id_col, time_col, value_col : str, default "unique_id", "ds", "y"
        The columns of a long frame.

    Returns
    -------
    pandas.DataFrame
        For a wide frame: h float32 rows with ``df``'s column names in ``df``'s order,
        indexed by the timestamps after ``df``'s last with the same time zone and name,
        and ``freq`` set to the series' frequency.

        For a long frame: columns ``id_col``, ``time_col`` and ``forecast`` (float32), h
        rows per series, the series in order of first appearance, each series' rows in
        time order. Row k (1 to h) of a series is its last timestamp plus k steps of its
        frequency: ``pd.date_range(start=last, periods=h + 1, freq=offset)[1:]`` (periods
        follow by one), so business days skip weekends, month ends follow the calendar,
        and an hourly zoned series counts elapsed hours across a change of clock. Integers
        continue by their step: last + step, last + 2 step, ... (a RangeIndex stays one).

        The values are exactly those ``forecaster.predict`` returned (as float32).

    Raises
    ------
    TypeError
        ``df`` is not a DataFrame, or ``forecaster`` has no ``predict`` method.
    ValueError
        The frame cannot be forecast, with the reason: neither a DatetimeIndex,
        PeriodIndex or integer index nor the three columns of a long frame; columns of one name (the
        message lists them) or of several levels (a MultiIndex); fewer than 16 rows (the
        message names the series; a long frame lists every series with fewer, by id and
        row count); no value column;
        a column that is not real numbers; a window whose timestamps are missing (NaT),
        not strictly increasing, or leave the frequency or the integers' step (the message
        names the series and the first break: the two timestamps and their positions);
        ``freq`` given for integers; a window holding
        NaN or NA (without ``fill``), an infinite value or one too large for float32
        (the message names the series and the timestamp). Positions count rows of
        ``df`` from 0, as ``df.iloc`` does. Also raised for ``h`` outside 1 to 96, an
        unknown ``freq`` or ``fill``, and when ``predict`` returns another shape than
        [h, n].

    Warns
    -----
    ShortHistoryWarning
        Series shorter than 336 rows were extended (the warning lists them).
    CalendarWarning
        Series follow another calendar than the one the network file's record says it was
        trained on (the warning lists them; ``morv_patchtst.series.network_calendar``).

    Examples
    --------
    >>> f = morv_patchtst.Forecaster("ETTh1")
    >>> forecast_frame(df, f)["OT"].iloc[0]       # one step after df's last row
    >>> forecast_frame(df[["OT"]], f, h=24)        # one series, a day ahead
    >>> forecast_frame(sales, f, freq="B", fill="interpolate")
    >>> forecast_frame(panel, f, id_col="store", time_col="week", value_col="units")
    """
    from .series.dataframes import is_wide, series_in
    from .series.short_history import MIN_HISTORY

    refuse_what_is_not_forecast(df, forecaster)
    h = steps_asked(h, forecaster)
    found = series_in(df, freq=freq, fill=fill, id_col=id_col, time_col=time_col, value_col=value_col,
                      rows=SEQ_LEN, shortest=MIN_HISTORY)
    values = network_forecasts(forecaster, found, h)
    bounds = interval_bounds(values, [series.name for series in found], h, levels, calibration, id_col)
    if is_wide(df, id_col, time_col):
        return wide_forecasts(df, found, values, bounds, h)
    return long_forecasts(df, found, values, bounds, h, id_col, time_col)


def refuse_what_is_not_forecast(df, forecaster) -> None:
    """TypeError unless df is a DataFrame and the forecaster has a predict method."""
    import pandas as pd

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"forecast_frame needs a pandas DataFrame, found {type(df).__name__}")
    if not callable(getattr(forecaster, "predict", None)):
        raise TypeError(f"the forecaster needs a predict method, found {type(forecaster).__name__} without one")


def network_forecasts(forecaster, found: list, h: int) -> np.ndarray:
    """[h][n] the forecasts of each series' window, extended where short, once the network can read them all
    (ValueError names the first it cannot), with the warnings of the series extended or of another calendar."""
    from .series import short_history
    from .series.calendar_facts import calendar_season
    from .series.log_windows import refuse_unreadable

    def window_of(series) -> np.ndarray:
        return short_history.extended(series.values, calendar_season(series.freq))

    # A copy in the network's layout: predict may keep or change it without touching df.
    window = np.empty((SEQ_LEN, len(found)), dtype=np.float32)
    for col, series in enumerate(found):
        window[:, col] = window_of(series)
    refuse_unreadable(forecaster, window.T, [series.name for series in found], given=lambda i: window_of(found[i]))
    warn_of_windows(forecaster, found, [(series.name, len(series.values)) for series in found
                                        if len(series.values) < SEQ_LEN], stacklevel=3)
    values = np.array(forecaster.predict(window, h=h), dtype=np.float32, copy=True)
    if values.shape != (h, len(found)):
        raise ValueError(f"the forecaster must return {h} x {len(found)} values, found shape {values.shape}")
    return values


def warn_of_windows(forecaster, found: list, extended: list[tuple], stacklevel: int) -> None:
    """What a frame's forecasts warn of: the series extended ((name, rows) each; ShortHistoryWarning), and
    those of another calendar than the network file's record says it trained on (CalendarWarning).
    stacklevel: the caller's own, pointing at the call of forecast_frame or backtest."""
    from .series import network_calendar, short_history

    if extended:
        warnings.warn(short_history.note(extended, short_history.trained_on_extension(forecaster)),
                      short_history.ShortHistoryWarning, stacklevel=stacklevel + 1)
    other = network_calendar.note(network_calendar.trained_calendar(forecaster),
                                  [(series.name, series.freq) for series in found])
    if other:
        warnings.warn(other, network_calendar.CalendarWarning, stacklevel=stacklevel + 1)


def interval_bounds(values, names, h: int, levels, calibration, id_col: str) -> dict[str, np.ndarray]:
    """{"lo-80": [h][n], "hi-80": ..., ...}: the forecasts' bounds at the levels, or none."""
    if levels is None:
        return {}
    if calibration is None:
        raise ValueError("levels need a calibration: morv_patchtst.backtesting.calibrate of a backtest")
    from . import conformal
    from .backtesting import half_widths

    bounds = {}
    for label, width in half_widths(calibration, names, h, levels, id_col).items():
        bounds[f"lo-{label}"], bounds[f"hi-{label}"] = conformal.bounds(values, width)
    return bounds


def wide_forecasts(df, found: list, values: np.ndarray, bounds: dict[str, np.ndarray], h: int):
    """The forecasts of a wide frame: its columns under the timestamps after its last, the bounds after them."""
    import pandas as pd

    from .series.dataframes import next_index

    wide = pd.DataFrame(values, index=next_index(found[0], h), columns=df.columns.copy())
    for name, bound in bounds.items():
        for col, series in enumerate(found):
            wide[f"{series.name}-{name}"] = bound[:, col]
    return wide


def long_forecasts(df, found: list, values: np.ndarray, bounds: dict[str, np.ndarray], h: int, id_col: str,
                   time_col: str):
    """The forecasts of a long frame: h rows per series, each under its own next timestamps."""
    import pandas as pd

    # The ids with their own dtype, in the order series_in found them: first appearance.
    ids = df[id_col].drop_duplicates().repeat(h).reset_index(drop=True)
    return pd.DataFrame({id_col: ids, time_col: next_stamps(found, h), "forecast": values.T.reshape(-1),
                         **{name: bound.T.reshape(-1) for name, bound in bounds.items()}})


def next_stamps(found: list, h: int):
    """The h timestamps after each series' last, series after series."""
    from .series.dataframes import next_index, ordinals

    # Series that end together on one frequency share their next timestamps: each distinct run
    # is made once, and the column takes them in series order in one step.
    following: dict[tuple, int] = {}
    runs, which = [], []
    for series in found:
        key = (int(ordinals(series.index)[-1]), series.freq)
        if key not in following:
            following[key] = len(runs)
            runs.append(next_index(series, h))
        which.append(following[key])
    steps = (np.asarray(which)[:, None] * h + np.arange(h)).ravel()
    return runs[0].append(runs[1:]).take(steps)
