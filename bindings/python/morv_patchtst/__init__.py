"""Exact PatchTST forecasts in process: the engine of morv-patchtst for numpy and pandas.

A Forecaster holds a trained network and forecasts the next 96 steps of the 7
variables from windows of the last 336 steps, bit for bit as
``morv-patchtst --out`` does on the same windows, at every thread count::

    import numpy as np, morv_patchtst as mp
    f = mp.Forecaster("ETTh1", threads=2)                  # a built-in network
    g = mp.Forecaster.from_params("mine.bin", threads=2)   # a block from training.train
    y = f.predict(x)   # x (n, 336, 7) or (336, 7) -> new float32 (n, 96, 7) or (96, 7)

forecast_frame(df, forecaster) does the same for a DataFrame of 7 columns with
a regular DatetimeIndex: the forecast rows come back under the next 96
timestamps and the same column names.

The windows' variables are in the order the network was trained on (for the
ETT networks HUFL, HULL, MUFL, MULL, LUFL, LULL, OT) and on the scale of the
series: each window is normalised inside the network.
"""

from ._engine import Forecaster
from .frame import forecast_frame

Forecaster.__module__ = __name__

__all__ = ["Forecaster", "forecast_frame"]
