"""Headerless little-endian float32 batch files.

A windows file holds n x 336 x K values, a truth file n x 96 x K and a forecast file n x H x K
(H = 96 unless morv-forecast was given --horizon H), each window time-major: value (w, t, v) at
w * steps * K + t * K + v. K is the number of variables (series) of the data the file was made from:
7 for the ETT files, any K >= 1 otherwise; the file records neither K nor H, so every reader is told K
and H comes from morv-forecast's record beside a forecast file, where there is one (and is held to
it), else from the reader.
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


def forecast_steps(path: str, given: int | None = None) -> int:
    """The steps per forecast to read the forecast file at path as: given (--horizon), else what
    morv-forecast's record beside it says where it describes the file, else 96."""
    if given is not None:
        return given
    recorded = forecast_record.horizon(path)
    return PRED_LEN if recorded is None else recorded


def read_forecasts(path: str, variables: int = N_VARS, steps: int | None = None) -> np.ndarray:
    """[n][H][variables] forecasts (or bounds, or with steps=96 truth), H = steps or as forecast_steps
    finds it; refused where morv-forecast's record beside the file says it wrote another number of series
    or steps (forecast_record)."""
    found = forecast_record.written(path)
    if steps is None:
        steps = PRED_LEN if found is None else found.horizon
    forecast_record.check_shape(path, variables, steps, found)
    return read_batch(path, steps, variables)


def read_truth(path: str, variables: int = N_VARS, steps: int = PRED_LEN) -> np.ndarray:
    """[n][steps][variables]: the first steps of each window of a truth file (n x 96 x K, as make_windows
    writes it), what forecasts of steps steps are compared with."""
    return read_forecasts(path, variables, PRED_LEN)[:, :steps]


def read_windows(path: str, variables: int = N_VARS) -> np.ndarray:
    """[n][336][variables] input windows."""
    return read_batch(path, SEQ_LEN, variables)


def batch_writer(batch: np.ndarray) -> Callable[[BinaryIO], None]:
    """Writes [n][steps][K] as little-endian float32, whatever its dtype in memory."""
    data = np.ascontiguousarray(batch, dtype="<f4")
    return lambda f: f.write(data.tobytes())
