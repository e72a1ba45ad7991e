"""Exact PatchTST forecasts in process: the engine of morv-patchtst for numpy and pandas.

A Forecaster holds a trained network and forecasts the next steps of series
(96 for a built-in network, the horizon a network file's members were trained
for) from their last 336 steps, bit for bit as ``morv-patchtst --out`` and
``morv-forecast`` do, at every thread count::

    import numpy as np, morv_patchtst as mp
    f = mp.Forecaster("ETTh1", threads=2)                  # a built-in network
    g = mp.Forecaster.from_params("mine.bin", threads=2)   # a network file from morv-train
    y = f.predict(x)        # x (n, 336, k), (336, k) or (336,) -> new float32 (n, 96, k), (96, k) or (96,)
    g.horizon, g.members    # the steps its network was trained for, the blocks it combines (their mean)
    y = f.predict(x, h=24)  # the first 24 steps only

Every variable is forecast on its own: a series' forecast depends only on its
own 336 values, never on the other series beside it or their order, so one
series, seven or thousands go in alike (packed seven to a forward pass). Each
series gets the bits the program gives a window holding it in any slot. The
series are on their own scale: each is normalised inside the network.

forecast_frame(df, forecaster, h=96) does the same for DataFrames: a wide frame (a
DatetimeIndex or PeriodIndex, a column per series) or a long one (unique_id, ds,
y; many series of any lengths), at the series' own calendar (hours, days,
business days, weeks, month ends, quarters, ...). backtest(df, forecaster, h,
windows, step) forecasts each series from several origins beside seasonal naive,
the last value, ETS and Theta, and score(backtest_frame) tells which wins.

A history shorter than 336 steps (16 at least) is extended to 336 by the rule of
morv_patchtst.series.short_history (its first season repeated backwards; predict's
season=, a frame's calendar), with a ShortHistoryWarning that says so.

The package also holds the forecaster's tools, each a command in
morv_patchtst.commands (``python3 -m morv_patchtst.NAME``, or ``morv-NAME`` once
pip-installed): make_windows, forecast_csv, evaluate, intervals, plot and train
(which needs torch). They share morv_patchtst.core; series reads CSV series and
chooses windows, conformal holds the prediction intervals' arithmetic and files,
training the network in PyTorch. No library module imports a command.
"""

from pkgutil import extend_path

# A source tree beside a CMake build: the compiled engine may lie in the build's copy
# of the package (build/python/morv_patchtst) while the sources are read from here.
__path__ = extend_path(__path__, __name__)

__all__ = ["CalendarWarning", "Forecaster", "ShortHistoryWarning", "backtest", "forecast_frame", "score"]


def __getattr__(name: str):
    # The engine loads on first use, so that the tools run where it is not built.
    if name == "Forecaster":
        from ._engine import Forecaster
        Forecaster.__module__ = __name__
        globals()[name] = Forecaster
        return Forecaster
    if name == "forecast_frame":
        from .frame import forecast_frame
        globals()[name] = forecast_frame
        return forecast_frame
    if name == "ShortHistoryWarning":
        from .series.short_history import ShortHistoryWarning
        globals()[name] = ShortHistoryWarning
        return ShortHistoryWarning
    if name == "CalendarWarning":
        from .series.network_calendar import CalendarWarning
        globals()[name] = CalendarWarning
        return CalendarWarning
    if name in ("backtest", "score"):
        from . import backtesting
        globals()[name] = getattr(backtesting, name)
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
