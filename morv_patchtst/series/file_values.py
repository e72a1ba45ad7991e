"""The value fields of a series file: plain ASCII decimals, read exactly as Python's float() reads
them; missing values (an empty field, NA, NaN, null...) refused with their line and column, or
interpolated in time with --fill interpolate."""

from __future__ import annotations

import math
import re

import numpy as np
import pandas as pd

from morv_patchtst.core.errors import ToolError
from morv_patchtst.series.dates import key_index

# Smallest magnitude that rounds to infinity in float32: 2^128 minus half a unit in the last place.
FLOAT32_OVERFLOW = 2.0**128 - 2.0**103
# Texts that mean "no value here" in the exports of R, pandas, spreadsheets and databases.
MISSING = frozenset(["", "NA", "N/A", "n/a", "#N/A", "NaN", "nan", "-nan", "-NaN", "NULL", "null", "None", "<NA>", "."])

# ASCII only: strptime and float() also take other scripts' digits, float() "1_000" and "inf".
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)


def is_number(text: str) -> bool:
    """A plain ASCII decimal, with an optional exponent; spaces or tabs around it are allowed."""
    return _NUMBER.fullmatch(text.strip(" \t")) is not None


def field_value(text: str) -> tuple[float, str | None]:
    """The value of a field and what is wrong with it, if anything ("missing" for a missing value)."""
    if text.strip(" \t") in MISSING:
        return math.nan, "missing"
    if not is_number(text):
        try:
            finite = math.isfinite(float(text))
        except ValueError:
            finite = True
        return math.nan, "not a decimal number" if finite else "not a finite float32 number"
    value = float(text)
    # Windows carry float32: anything from FLOAT32_OVERFLOW up would round to infinity.
    if not abs(value) < FLOAT32_OVERFLOW:
        return math.nan, "not a finite float32 number"
    return value, None


class Faults:
    """The earliest fault of a file by line: value faults are kept while the reading goes on,
    so that a calendar break found only at the end is still reported if it comes first."""

    def __init__(self) -> None:
        self.first: tuple[int, str] | None = None

    def add(self, line: int, message: str) -> None:
        if self.first is None or line < self.first[0]:
            self.first = (line, message)

    def now(self, line: int, message: str) -> ToolError:
        self.add(line, message)
        return ToolError(self.first[1])

    def raise_any(self) -> None:
        if self.first is not None:
            raise ToolError(self.first[1])


def value_fault(path: str, line: int, text: str, what: str, where: str, fill: str | None) -> str | None:
    if what == "missing":
        if fill is not None:
            return None
        return (f"{path}: line {line}: value {text!r} in {where} is missing "
                "(--fill interpolate fills missing values in time)")
    return f"{path}: line {line}: value {text!r} in {where} is {what}"


def filled(path: str, values: np.ndarray, keys: np.ndarray, kind: str, columns: list[str], what: str) -> np.ndarray:
    """values with each column's NaN interpolated in time (nearest value at the ends); the rows' times
    as DateColumn keeps them (keys of a kind of packed_rows.times_of)."""
    holes = np.isnan(values)
    if not holes.any():
        return values
    # Integers rise by one step: interpolating by position is interpolating in their time.
    index = None if kind == "integers" else key_index(keys, kind == "offsets")
    out = values.astype(np.float64)
    for k in np.flatnonzero(holes.any(axis=0)):
        if holes[:, k].all():
            raise ToolError(f"{path}: {what} {columns[k]} has no value to interpolate from")
        column = pd.Series(out[:, k], index=index if index is not None else None)
        method = "time" if index is not None else "linear"
        out[:, k] = column.interpolate(method=method, limit_direction="both").to_numpy(np.float64)
    return out.astype(np.float32)
