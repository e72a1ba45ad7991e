"""Forecasting from a pandas DataFrame.

A series held as a DataFrame (a DatetimeIndex, seven value columns) goes in; the next 96
steps come out as a DataFrame with the same columns, indexed by their own timestamps:

    >>> import pandas as pd, morv_patchtst as mp
    >>> df = pd.read_csv("data/ETTh1.csv", index_col="date", parse_dates=True)
    >>> forecast = mp.forecast_frame(df, mp.Forecaster("ETTh1"))

The network sees only the newest 336 rows. Those rows must be evenly spaced and finite;
older rows are not looked at. pandas is imported on the first call, so the rest of the
package works without it.
"""

from __future__ import annotations

import numpy as np

from .core.shapes import N_VARS, PRED_LEN, SEQ_LEN

__all__ = ["forecast_frame"]


def forecast_frame(df, forecaster):
    """Forecast the 96 steps that follow a DataFrame's last row.

    Parameters
    ----------
    df : pandas.DataFrame
        The series: a DatetimeIndex (naive or with a time zone) and exactly 7 numeric
        columns, in the order the network was trained on (for the ETT networks HUFL, HULL,
        MUFL, MULL, LUFL, LULL, OT). Columns are taken by position; their names are only
        carried over. At least 336 rows; the last 336 are the window. Over
        those rows the index must rise by one constant step (a fixed length of time, so
        hourly, daily or every 15 minutes, but not monthly) and every value must be
        finite once converted to float32. Older rows are not checked.
    forecaster : object with a ``predict`` method
        A ``morv_patchtst.Forecaster``, or anything whose ``predict`` takes a float32
        C-contiguous [336, 7] array and returns a [96, 7] forecast.

    Returns
    -------
    pandas.DataFrame
        A new frame of 96 float32 rows with ``df``'s column names in ``df``'s order,
        holding the values exactly as ``forecaster.predict`` returned them (converted to
        float32 if it returned another type). Its index continues ``df``'s: row k
        (1 to 96) is the last timestamp plus k steps, with the same time zone and name,
        and its ``freq`` set to the step.

    Raises
    ------
    TypeError
        ``df`` is not a DataFrame, or ``forecaster`` has no ``predict`` method.
    ValueError
        The frame cannot be forecast, with the reason: the index is not a DatetimeIndex,
        there are fewer than 336 rows, there are not exactly 7 columns, a column is not
        numeric (bool and complex columns are not), the last 336 timestamps are not
        evenly spaced and increasing (the message names the first place they break), or
        one of the last 336 rows holds NaN, a missing value or an infinite value (the
        message names the column and the timestamp). Positions in the messages count
        rows from 0, as ``df.iloc`` does. Also raised when ``predict`` returns something
        that is not [96, 7].

    Examples
    --------
    >>> forecast = forecast_frame(df, morv_patchtst.Forecaster("ETTh1"))
    >>> forecast["OT"].iloc[0]              # the oil temperature one step after df's last row
    >>> forecast_frame(df.astype(float), f)  # numbers read as text, converted first
    """
    import pandas as pd
    from pandas.api.types import is_bool_dtype, is_complex_dtype, is_numeric_dtype

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"forecast_frame needs a pandas DataFrame, found {type(df).__name__}")
    if not callable(getattr(forecaster, "predict", None)):
        raise TypeError(f"the forecaster needs a predict method, found {type(forecaster).__name__} without one")
    if not isinstance(df.index, pd.DatetimeIndex):
        raise ValueError(f"the frame's index must be a DatetimeIndex, found {type(df.index).__name__}")
    if len(df) < SEQ_LEN:
        raise ValueError(f"the frame needs at least {SEQ_LEN} rows (the window), found {len(df)}")
    if df.shape[1] != N_VARS:
        raise ValueError(f"the frame needs exactly {N_VARS} value columns, found {df.shape[1]}: {list(df.columns)}")
    for name, dtype in zip(df.columns, df.dtypes):
        # bool would pass as 0/1 and complex would lose its imaginary part: neither is a series value.
        if not is_numeric_dtype(dtype) or is_bool_dtype(dtype) or is_complex_dtype(dtype):
            raise ValueError(f"column {name!r} must hold real numbers, found dtype {dtype}")

    first = len(df) - SEQ_LEN  # position in df of the window's first row
    used = df.iloc[first:]
    step = _check_evenly_spaced(used.index, first)

    # A copy in the network's layout: predict may keep or change it without touching df.
    # pd.NA in nullable columns becomes NaN, so the check below reports it.
    with np.errstate(over="ignore", invalid="ignore"):  # overflow is reported below, by name
        window = np.array(used.to_numpy(dtype=np.float32, na_value=np.nan), dtype=np.float32, order="C", copy=True)
    bad = ~np.isfinite(window)
    if bad.any():
        row, col = np.argwhere(bad)[0]  # the earliest, then the leftmost
        raise ValueError(f"values must be finite, found {_describe_value(used.iloc[row, col])} in column "
                         f"{used.columns[col]!r} at {used.index[row]} (position {first + row})")

    values = np.array(forecaster.predict(window), dtype=np.float32, copy=True)
    if values.shape != (PRED_LEN, N_VARS):
        raise ValueError(f"the forecaster must return {PRED_LEN} x {N_VARS} values, found shape {values.shape}")

    last = used.index[-1]
    index = pd.DatetimeIndex([last + k * step for k in range(1, PRED_LEN + 1)], name=df.index.name,
                             freq=pd.tseries.frequencies.to_offset(step))
    return pd.DataFrame(values, index=index, columns=df.columns.copy())


def _check_evenly_spaced(index, first: int):
    """The index's step, or ValueError naming where it stops rising by one constant step.

    The step is the most common difference, so a single gap is reported where it is,
    whichever row it falls on. first is the position of index[0] in the whole frame.
    """
    import pandas as pd

    if index.hasnans:
        k = int(np.flatnonzero(index.isna())[0])
        raise ValueError(f"the last {SEQ_LEN} timestamps must all be set, found NaT at position {first + k}")
    gaps = index[1:] - index[:-1]
    for k, gap in enumerate(gaps):
        if gap <= pd.Timedelta(0):
            raise ValueError(f"the last {SEQ_LEN} timestamps must be strictly increasing, found {index[k]} "
                             f"(position {first + k}) followed by {index[k + 1]} (position {first + k + 1})")
    steps, counts = np.unique(gaps.asi8, return_counts=True)
    step = pd.Timedelta(int(steps[np.argmax(counts)]))
    for k, gap in enumerate(gaps):
        if gap != step:
            raise ValueError(f"the last {SEQ_LEN} timestamps must rise by one constant step, found a step of "
                             f"{_describe_step(step)} except from {index[k]} (position {first + k}) to {index[k + 1]} "
                             f"(position {first + k + 1}), {_describe_step(gap)} apart")
    return step


def _describe_step(step) -> str:
    """1:00:00 or 1 day, 0:00:00 rather than pandas' 0 days 01:00:00."""
    return str(step.to_pytimedelta()) if step.value % 1000 == 0 else str(step)


def _describe_value(value) -> str:
    import pandas as pd

    if value is pd.NA or value is None:
        return "a missing value (NA)"
    if np.isnan(value):
        return "NaN"
    if np.isinf(value):
        return repr(float(value))
    return f"{float(value)!r} (too large for float32)"
