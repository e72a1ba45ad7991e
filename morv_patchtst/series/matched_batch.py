"""A forecast file read with the files that go with it (its truth, the windows it was made from),
checked to hold as many windows, and measured against the series CSV the windows were cut from."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from morv_patchtst.core import checks, floatfile
from morv_patchtst.core.shapes import N_VARS
from morv_patchtst.series import ett, files
from morv_patchtst.series.choice import WindowRequest


@dataclass
class MatchedBatch:
    forecast: np.ndarray  # [n][H][K]
    truth: np.ndarray | None  # [n][H][K]: the first H steps of the truth file's 96
    windows: np.ndarray | None  # [n][336][K]
    # The file of each batch ("forecast", "truth", "windows"), in the order read: the first leads,
    # the others are counted against it and so is the CSV's choice of windows.
    paths: dict[str, str]

    def __len__(self) -> int:
        return len(self.forecast)

    @property
    def horizon(self) -> int:
        return self.forecast.shape[1]

    def check_finite(self, window: int | None = None, with_windows: bool = True) -> None:
        """Every value finite, in every batch or (its number given) in one window of each."""
        for kind, path in self.paths.items():
            if kind == "windows" and not with_windows:
                continue
            batch = getattr(self, kind)
            checks.check_finite(path, batch if window is None else batch[window], window=window)

    def check_choice(self, series: object, csv: str, request: WindowRequest) -> ett.WindowChoice:
        """The windows the request picks in the series, as many as the lead file holds."""
        choice = request.choose(series)
        kind, path = next(iter(self.paths.items()))
        items = "windows" if kind == "windows" else "forecasts"
        checks.matches_choice(path, len(self), items, choice.label, csv, len(choice.starts))
        return choice


def read_matched(forecast: str, truth: str | None = None, windows: str | None = None,
                 windows_first: bool = False, variables: int = N_VARS, horizon: int | None = None) -> MatchedBatch:
    """The files given, of K = variables series each, read in order (the windows first if asked) and
    checked to hold as many windows; the forecasts of horizon steps (None: as floatfile.forecast_steps
    finds them), the truth over as many of its first steps."""
    steps: list[int] = []

    def forecasts(path: str, k: int) -> np.ndarray:
        batch = floatfile.read_forecasts(path, k, horizon)
        steps.append(batch.shape[1])
        return batch

    # The forecasts are read before the truth in either order, so their horizon is known by then.
    readers = [("forecast", forecast, forecasts),
               ("truth", truth, lambda path, k: floatfile.read_truth(path, k, steps[0]))]
    windows_reader = ("windows", windows, floatfile.read_windows)
    readers = [windows_reader, *readers] if windows_first else [*readers, windows_reader]
    read = {kind: (path, load(path, variables)) for kind, path, load in readers if path is not None}
    checks.same_counts(list(read.values()))
    batches = {kind: batch for kind, (_, batch) in read.items()}
    return MatchedBatch(batches["forecast"], batches.get("truth"), batches.get("windows"),
                        {kind: path for kind, (path, _) in read.items()})


def error_scale(csv: str, series: files.Series, rows: tuple[int, int]) -> np.ndarray:
    """[K] the standard deviation of the CSV's rows that errors are divided by; NaN for a column that
    does not vary there (it has no standardised score; flat_note says so)."""
    _, std = ett.train_scale(series.values, rows)
    flat = checks.flat_columns(series.columns, std)
    if len(flat) == len(series.columns):
        checks.check_scale(csv, series.columns, std, rows)
    return np.where(std > 0, std, np.nan)


def flat_note(csv: str, names: list[str], std: np.ndarray, rows: tuple[int, int], where: str) -> str | None:
    """The note a tool prints for columns error_scale could not standardise, or None; where says what
    the tool does with them instead."""
    flat = [n for n, s in zip(names, std) if np.isnan(s)]
    if not flat:
        return None
    lo, hi = rows
    verb = "does" if len(flat) == 1 else "do"
    return (f"note: {csv}: {', '.join(flat)} {verb} not vary over train rows {lo}:{hi}, so cannot be standardised: "
            f"{where}")
