"""The lower and upper bound files around forecasts: written by intervals apply in the forecast
file's layout (n x H x K float32), read back by intervals coverage."""

from __future__ import annotations

import numpy as np

from morv_patchtst.core import atomic_write, checks, floatfile
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import N_VARS, PRED_LEN


def write_bounds(lower_path: str, upper_path: str, lower: np.ndarray, upper: np.ndarray) -> None:
    atomic_write.write_all([(lower_path, floatfile.batch_writer(lower)),
                            (upper_path, floatfile.batch_writer(upper))])


def read_bounds(truth_path: str, truth: np.ndarray, lower_path: str, upper_path: str,
                variables: int = N_VARS, steps: int = PRED_LEN) -> tuple[np.ndarray, np.ndarray]:
    """Bounds of steps steps for as many windows as the truth, every value a number, the lower never above
    the upper."""
    lower = floatfile.read_forecasts(lower_path, variables, steps)
    upper = floatfile.read_forecasts(upper_path, variables, steps)
    checks.same_counts([(truth_path, truth), (lower_path, lower), (upper_path, upper)])
    for path, b in [(lower_path, lower), (upper_path, upper)]:
        bad = np.argwhere(np.isnan(b))
        if len(bad):
            w, t, i = (int(x) for x in bad[0])
            raise ToolError(f"{path}: {len(bad)} values are not numbers, the first at window {w}, step {t}, "
                            f"variable {i}")
    crossed = np.argwhere(lower > upper)
    if len(crossed):
        w, t, i = (int(x) for x in crossed[0])
        raise ToolError(f"{lower_path} lies above {upper_path} at {len(crossed)} values, the first at window {w}, "
                        f"step {t}, variable {i}")
    return lower, upper
