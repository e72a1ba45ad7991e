"""Checks of batches read from files, with the messages every tool gives for them."""

from __future__ import annotations

import numpy as np

from morv_patchtst.core.errors import ToolError


def check_finite(path: str, values: np.ndarray, window: int | None = None) -> None:
    """Every value of a batch [n][steps][7] finite, or of one window [steps][7] (its number given)."""
    bad = np.argwhere(~np.isfinite(values))
    if not len(bad):
        return
    if window is None:
        w, t, v = (int(i) for i in bad[0])
        raise ToolError(f"{path}: {len(bad)} values are not finite, the first at window {w}, "
                        f"step {t}, variable {v}")
    t, v = (int(i) for i in bad[0])
    raise ToolError(f"{path}: window {window} has values that are not finite, "
                    f"the first at step {t}, variable {v}")


def same_counts(named: list[tuple[str, np.ndarray]]) -> None:
    """Files that go together hold as many windows as the first."""
    first_path, first = named[0]
    for path, batch in named[1:]:
        if len(batch) != len(first):
            raise ToolError(f"{first_path} holds {len(first)} windows but {path} holds {len(batch)}")


def matches_choice(path: str, count: int, items: str, label: str, csv: str, windows: int) -> None:
    """A file of count items (windows or forecasts) made from the windows that label picks in csv."""
    if count != windows:
        raise ToolError(f"{path} holds {count} {items} but {label} of {csv} gives {windows} windows")


def flat_columns(names: list[str], spread: np.ndarray) -> list[str]:
    """The names of the columns whose spread is not above 0 (NaN included): no scale to divide by."""
    return [n for n, s in zip(names, spread) if not s > 0]


def check_scale(csv: str, names: list[str], std: np.ndarray, rows: tuple[int, int]) -> None:
    """Errors are divided by the train rows' standard deviation: every column must vary there."""
    flat = flat_columns(names, std)
    if flat:
        lo, hi = rows
        raise ToolError(f"{csv}: {', '.join(flat)} do not vary over train rows {lo}:{hi}, "
                        "so there is no scale to measure errors on")
