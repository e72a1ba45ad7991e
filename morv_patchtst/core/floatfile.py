"""Headerless little-endian float32 batch files.

A windows file holds n x 336 x K values, a forecast (or truth) file n x 96 x K, each
window time-major: value (w, t, v) at w * steps * K + t * K + v. K is the number of
variables (series) of the data the file was made from: 7 for the ETT files, any K >= 1
otherwise; the file does not record it, so every reader is told K (and morv-forecast's record beside
a forecast file, where there is one, is held to it).
"""

from __future__ import annotations

import os
from typing import BinaryIO, Callable

import numpy as np

from morv_patchtst.core import forecast_record
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN


def _check_size(path: str, size: int, steps: int, variables: int) -> int:
    """The number of items in a file of size bytes, if it holds n >= 1 whole items."""
    if variables < 1:
        raise ToolError(f"{path}: {variables} variables per step; at least 1 is needed")
    item_bytes = steps * variables * 4
    if size == 0 or size % item_bytes:
        raise ToolError(f"{path}: size {size} is not a positive multiple of {item_bytes} "
                        f"({steps} x {variables} float32 values per window)")
    return size // item_bytes


def count_items(path: str, steps: int, variables: int = N_VARS) -> int:
    """Whole items of steps x variables in a file that holds at least one and nothing else,
    without reading it."""
    try:
        size = os.stat(path).st_size
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    return _check_size(path, size, steps, variables)


def from_bytes(data: bytes, steps: int, variables: int = N_VARS) -> np.ndarray:
    """[n][steps][variables] from the bytes of a headerless little-endian float32 file."""
    return np.frombuffer(data, dtype="<f4").astype(np.float32).reshape(-1, steps, variables)


def read_batch(path: str, steps: int, variables: int = N_VARS) -> np.ndarray:
    """[n][steps][variables] float32 from a headerless file of n >= 1 items."""
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            _check_size(path, size, steps, variables)
            data = f.read(size)
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    if len(data) != size:
        raise ToolError(f"{path}: file shrank while being read")
    return from_bytes(data, steps, variables)


def read_forecasts(path: str, variables: int = N_VARS) -> np.ndarray:
    """[n][96][variables] forecasts (or truth, or bounds); refused where morv-forecast's record beside the
    file says it wrote another number of series or steps (forecast_record)."""
    forecast_record.check_shape(path, variables, PRED_LEN)
    return read_batch(path, PRED_LEN, variables)


def read_windows(path: str, variables: int = N_VARS) -> np.ndarray:
    """[n][336][variables] input windows."""
    return read_batch(path, SEQ_LEN, variables)


def batch_writer(batch: np.ndarray) -> Callable[[BinaryIO], None]:
    """Writes [n][steps][K] as little-endian float32, whatever its dtype in memory."""
    data = np.ascontiguousarray(batch, dtype="<f4")
    return lambda f: f.write(data.tobytes())
