"""What a network's members read: the series' values, or their natural logarithms.

Series whose changes are proportional to their level (demand, traffic, sales) are read as
logarithms: a season's swing then has one size at every level, and an error of the logarithms is a
relative error, as sMAPE weighs it. The engine takes logf of each window value before the members
and expf of their combined forecast (core/network_file.py). The logarithm exists for values above 0
only, so `auto` takes it where every value of every series is above 0.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series.log_windows import unreadable
from morv_patchtst.training.series_set import Part, SeriesSet

TRANSFORMS = ("auto", "none", "log")


def unreadable_columns(part: Part) -> np.ndarray:
    """[k] bool: the column holds a value that has no logarithm."""
    return unreadable(part.values).any(axis=0)


def chosen(asked: str, series: SeriesSet) -> tuple[str, str]:
    """The transform a run trains under, and why, in words for its progress line; --transform log
    on series that hold values not above 0 is refused, naming how many."""
    if asked == "none":
        return "none", "--transform none"
    bad = [(part, col) for part in series.parts for col, flag in zip(part.columns, unreadable_columns(part)) if flag]
    count = sum(p.values.shape[1] for p in series.parts)
    if not bad:
        return "log", f"every value of the {count} series is above 0"
    part, col = bad[0]
    first = part.name if series.long else col
    where = f"{len(bad)} of the {count} series hold values not above 0 (the first: {first})"
    if asked == "log":
        raise ToolError(f"--transform log: {where}, which have no logarithm; give --transform none")
    return "none", where


def logged(series: SeriesSet) -> SeriesSet:
    """The series with every value replaced by its natural logarithm, as the members read them."""
    return dataclasses.replace(series, parts=[dataclasses.replace(p, values=np.log(p.values).astype(np.float32))
                                              for p in series.parts])


def read_as(transform: str, series: SeriesSet) -> SeriesSet:
    return logged(series) if transform == "log" else series


def back(transform: str, forecasts: np.ndarray) -> np.ndarray:
    """Forecasts of what the members read, as forecasts of the series."""
    return np.exp(forecasts) if transform == "log" else forecasts
