"""Headerless little-endian float32 batch files.

A windows file holds n x 336 x 7 values, a forecast (or truth) file n x 96 x 7, each
window time-major: value (w, t, v) at w * steps * 7 + t * 7 + v.
"""

from __future__ import annotations

import os
from typing import BinaryIO, Callable

import numpy as np

from datatools.ett import N_VARS, PRED_LEN, SEQ_LEN, DataError

def read_batch(path: str, steps: int) -> np.ndarray:
    """[n][steps][7] float32 from a headerless file of n >= 1 items."""
    item_bytes = steps * N_VARS * 4
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size == 0 or size % item_bytes:
                raise DataError(f"{path}: size {size} is not a positive multiple of {item_bytes} "
                                f"({steps} x {N_VARS} float32 values per window)")
            data = f.read(size)
    except OSError as e:
        raise DataError(f"{path}: {e.strerror}") from e
    if len(data) != size:
        raise DataError(f"{path}: file shrank while being read")
    return np.frombuffer(data, dtype="<f4").astype(np.float32).reshape(-1, steps, N_VARS)


def read_forecasts(path: str) -> np.ndarray:
    return read_batch(path, PRED_LEN)


def batch_writer(batch: np.ndarray) -> Callable[[BinaryIO], None]:
    data = np.ascontiguousarray(batch, dtype="<f4")
    return lambda f: f.write(data.tobytes())


def read_windows(path: str) -> np.ndarray:
    return read_batch(path, SEQ_LEN)
