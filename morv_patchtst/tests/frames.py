"""What the suites of forecast_frame share: frames whose values tell their rows and columns, long frames,
a stand-in forecaster that keeps what it is given, and the module with its engine where it is built."""

from __future__ import annotations

from pathlib import Path

try:
    import numpy as np
    import pandas as pd
    MISSING = None
except ImportError as e:  # pragma: no cover - depends on the machine
    MISSING = f"needs numpy and pandas (Debian python3-numpy, python3-pandas): {e}"

REPO = Path(__file__).resolve().parents[2]
FIXTURES = REPO / "models" / "patchtst" / "tests" / "fixtures"


def load() -> "object | None":
    """The package with its engine, or None where the engine is not built (only an absent one falls back)."""
    import morv_patchtst
    try:
        morv_patchtst.Forecaster
    except ModuleNotFoundError as e:
        if e.name != "morv_patchtst._engine":
            raise
        return None
    return morv_patchtst


if MISSING is None:
    from morv_patchtst.frame import forecast_frame
    mp = load()
else:
    mp, forecast_frame = None, None
NO_ENGINE = "morv_patchtst's engine is not built: build it and run with PYTHONPATH=build/python"

# Not in the ETT files' order, so a frame whose columns were sorted or looked up by the usual names shows.
COLUMNS = ["OT", "HUFL", "LULL", "HULL", "MUFL", "LUFL", "MULL"]


def coded_frame(rows: int = 400, index: "pd.Index | None" = None, columns: list = COLUMNS) -> "pd.DataFrame":
    """Value row * 10 + column, exact in float32, hourly from 2016-07-01 unless index is given."""
    if index is None:
        index = pd.date_range("2016-07-01", periods=rows, freq="H", name="date")
    values = np.arange(len(index))[:, None] * 10.0 + np.arange(len(columns))[None, :]
    return pd.DataFrame(values, index=index, columns=columns)


def no_freq(index: "pd.DatetimeIndex") -> "pd.DatetimeIndex":
    """The same timestamps without a freq, so that the frequency has to be found from them."""
    return pd.DatetimeIndex(list(index), name=index.name)


def long_frame(parts: list, id_col: str = "unique_id", time_col: str = "ds", value_col: str = "y") -> "pd.DataFrame":
    """parts: (id, timestamps) per series, one after the other; series p holds 1000 * p + row, exact in float32."""
    return pd.concat([pd.DataFrame({id_col: name, time_col: stamps, value_col: 1000.0 * p + np.arange(len(stamps))})
                      for p, (name, stamps) in enumerate(parts)], ignore_index=True)


def coded_window(rows: int) -> "np.ndarray":
    """What coded_frame(rows)'s last 336 rows are as a window."""
    return (np.arange(rows - 336, rows)[:, None] * 10.0 + np.arange(7)[None, :]).astype(np.float32)


class Recorder:
    """Keeps every window and h it is given; forecasts the first h of the window's last 96 rows plus a quarter."""

    def __init__(self) -> None:
        self.windows: list = []
        self.hs: list = []

    def predict(self, x, h=96):
        self.windows.append(x)
        self.hs.append(h)
        return x[-96:][:h] + np.float32(0.25)
