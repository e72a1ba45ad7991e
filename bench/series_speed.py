"""Series per second from Python: packed seven to a pass against padded one to a window, and a long
frame of many series from frame to frame against the engine's own time on the same windows.

    PYTHONPATH=build/python /usr/bin/python3 -m bench.series_speed [--series 7000] [--frame-series 10000]
        [--rounds 5] [--threads 1,2]

Each round runs every case once, in an order that rotates by one place each round, so that the
cases of a round meet the same machine; ratios are taken within a round and their medians printed.
Packed and padded forecasts of each series must agree bit for bit (exit status 1 otherwise).
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time

import numpy as np

from morv_patchtst.core.shapes import N_VARS, SEQ_LEN
from morv_patchtst.core.synthetic import windows


def series(count: int) -> np.ndarray:
    """[336][count] float32: the synthetic generator's variables, round and round."""
    made = windows(-(-count // N_VARS)).transpose(2, 0, 1).reshape(-1, SEQ_LEN)  # one row per variable
    return np.ascontiguousarray(made[:count].T)


def long_frame(values: np.ndarray):
    import pandas as pd

    count = values.shape[1]
    ds = pd.date_range("2024-01-01", periods=SEQ_LEN, freq="H")
    return pd.DataFrame({"unique_id": np.repeat(np.arange(count), SEQ_LEN), "ds": np.tile(ds, count),
                         "y": values.T.ravel()})


def timed(call) -> tuple[float, object]:
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main() -> int:
    import morv_patchtst as mp

    p = argparse.ArgumentParser(prog="python3 -m bench.series_speed", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--series", type=int, default=7000, help="univariate series to forecast (default 7000)")
    p.add_argument("--frame-series", type=int, default=10000, help="series in the long frame (default 10000)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--threads", default="1,2", help="thread counts, comma-separated (default 1,2)")
    args = p.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    x = series(args.series)
    padded = np.zeros((args.series, SEQ_LEN, N_VARS), np.float32)
    padded[:, :, 0] = x.T
    frame_values = series(args.frame_series)
    frame = long_frame(frame_values)
    forecasters = {t: mp.Forecaster("ETTh1", threads=t) for t in threads}

    cases = []
    for t in threads:
        f = forecasters[t]
        cases += [(f"packed, {t} thread(s)", lambda f=f: f.predict(x)),
                  (f"padded, {t} thread(s)", lambda f=f: f.predict(padded)[:, :, 0].T),
                  (f"frame, {t} thread(s)", lambda f=f: mp.forecast_frame(frame, f)),
                  (f"engine on the frame's windows, {t} thread(s)", lambda f=f: f.predict(frame_values))]
    seconds = {name: [] for name, _ in cases}
    results = {}
    for r in range(args.rounds):
        for name, call in cases[r % len(cases):] + cases[:r % len(cases)]:
            took, results[name] = timed(call)
            seconds[name].append(took)
    status = 0
    for t in threads:
        packed, padded_out = results[f"packed, {t} thread(s)"], results[f"padded, {t} thread(s)"]
        if not np.array_equal(packed.view(np.uint32), np.ascontiguousarray(padded_out).view(np.uint32)):
            print(f"packed and padded forecasts differ at {t} thread(s)", file=sys.stderr)
            status = 1
        ratio = statistics.median(a / b for a, b in zip(seconds[f"padded, {t} thread(s)"],
                                                         seconds[f"packed, {t} thread(s)"]))
        frame_times = seconds[f"frame, {t} thread(s)"]
        engine_times = seconds[f"engine on the frame's windows, {t} thread(s)"]
        frame_ratio = statistics.median(a / b for a, b in zip(frame_times, engine_times))
        per_second = args.series / statistics.median(seconds[f"packed, {t} thread(s)"])
        padded_per_second = args.series / statistics.median(seconds[f"padded, {t} thread(s)"])
        print(f"{t} thread(s): {per_second:,.0f} series/s packed, {padded_per_second:,.0f} padded "
              f"(padded / packed time, per-round median {ratio:.2f}); {args.frame_series} series frame to frame / "
              f"engine {frame_ratio:.2f}")
    return status


if __name__ == "__main__":
    sys.exit(main())
