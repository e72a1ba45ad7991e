"""How far two forecast files are apart: the program against PyTorch, or a run against another."""

from __future__ import annotations

import numpy as np

from morv_patchtst.core.shapes import N_VARS, PRED_LEN

# The program and PyTorch differ only in summation order and in the libm used for
# exp and erf. Their difference is measured against the scale of each forecast
# variable: the window's spread of that variable (the network works on the
# normalised series and multiplies its error by that spread) plus the forecast
# value itself (the final rounding of the de-normalisation). Measured: about 2e-6
# for the committed blocks and for a freshly trained one; dropping an EPS or using
# the tanh form of GELU moves it to 4e-5 .. 6e-5.
AGREEMENT_TOLERANCE = 1e-5


def relative_difference(forecast: np.ndarray, reference: np.ndarray, windows: np.ndarray) -> np.ndarray:
    """|forecast - reference| / (spread of the variable in its window + |reference|), element by element."""
    spread = windows.astype(np.float64).std(axis=1, keepdims=True)  # [n][1][7]
    ref = reference.astype(np.float64)
    return np.abs(forecast.astype(np.float64) - ref) / (spread + np.abs(ref))


def describe_mismatch(actual: bytes, expected: bytes) -> str:
    """Where two forecast files differ, for a failure message."""
    if len(actual) != len(expected):
        return f"{len(actual)} bytes, expected {len(expected)}"
    a = np.frombuffer(actual, dtype="<u4")
    e = np.frombuffer(expected, dtype="<u4")
    diff = np.flatnonzero(a != e)
    first = int(diff[0])
    w, rest = divmod(first, PRED_LEN * N_VARS)
    t, v = divmod(rest, N_VARS)
    fa, fe = a[first:first + 1].view("<f4")[0], e[first:first + 1].view("<f4")[0]
    return (f"{len(diff)} of {len(a)} values differ; first at window {w} step {t} variable {v}: "
            f"{fa!r} instead of {fe!r}")
