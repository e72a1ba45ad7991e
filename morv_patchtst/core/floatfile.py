"""Headerless little-endian float32 batch files.

A windows file holds n x 336 x 7 values, a forecast (or truth) file n x 96 x 7, each
window time-major: value (w, t, v) at w * steps * 7 + t * 7 + v.
"""

from __future__ import annotations

import os
from typing import BinaryIO, Callable

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN


def _check_size(path: str, size: int, steps: int) -> int:
    """The number of items in a file of size bytes, if it holds n >= 1 whole items."""
    item_bytes = steps * N_VARS * 4
    if size == 0 or size % item_bytes:
        raise ToolError(f"{path}: size {size} is not a positive multiple of {item_bytes} "
                        f"({steps} x {N_VARS} float32 values per window)")
    return size // item_bytes


def count_items(path: str, steps: int) -> int:
    """Whole items of steps x 7 in a file that holds at least one and nothing else, without reading it."""
    try:
        size = os.stat(path).st_size
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    return _check_size(path, size, steps)


def from_bytes(data: bytes, steps: int) -> np.ndarray:
    """[n][steps][7] from the bytes of a headerless little-endian float32 file."""
    return np.frombuffer(data, dtype="<f4").astype(np.float32).reshape(-1, steps, N_VARS)


def read_batch(path: str, steps: int) -> np.ndarray:
    """[n][steps][7] float32 from a headerless file of n >= 1 items."""
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            _check_size(path, size, steps)
            data = f.read(size)
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    if len(data) != size:
        raise ToolError(f"{path}: file shrank while being read")
    return from_bytes(data, steps)


def read_forecasts(path: str) -> np.ndarray:
    return read_batch(path, PRED_LEN)


def read_windows(path: str) -> np.ndarray:
    return read_batch(path, SEQ_LEN)


def batch_writer(batch: np.ndarray) -> Callable[[BinaryIO], None]:
    data = np.ascontiguousarray(batch, dtype="<f4")
    return lambda f: f.write(data.tobytes())
