"""What Naive2's seasonality test costs a backtest of a long series: its autocorrelations from the
power spectrum (as measures.autocorrelations takes them from 64 lags on) against the competition's
formula summed lag by lag (measures.direct_autocorrelations, one pass over the history per lag),
beside forecast_frame.

    PYTHONPATH=build/python /usr/bin/python3 -m bench.seasonality_speed [--rows 2000000] [--rounds 5]

Two series of minutes (season 1440) of --rows rows: noise about 0, which the test finds not
seasonal (Naive2 is then the last value), and a positive daily cycle, which it finds seasonal (Naive2
then decomposes the history too). backtest forecasts the last 96 rows with the built-in ETTh1 network
(the mean of its window where the module is not built), without ETS and Theta. Each round runs every
case once, in an order that rotates by one place each round; the ratio is taken within a round and
its median and spread printed. Both autocorrelations must give the same Naive2 forecast bit for bit
(exit status 1 otherwise).
"""

from __future__ import annotations

import argparse
import contextlib
import statistics
import sys
import time
import warnings
from unittest import mock

import numpy as np


class WindowMean:
    """The mean of each window: a forecaster for a checkout whose module is not built."""

    def predict(self, x, h=96):
        return np.repeat(x.mean(axis=0, keepdims=True), h, axis=0).astype(np.float32)


def forecaster():
    try:
        import morv_patchtst as mp

        return mp.Forecaster("ETTh1"), "the built-in ETTh1 network"
    except ImportError:
        return WindowMean(), "each window's mean (the module is not built)"


def minutes(rows: int, seasonal: bool):
    import pandas as pd

    t = np.arange(rows)
    noise = np.random.default_rng(3).normal(0, 2, rows)
    values = 50 + 10 * np.sin(2 * np.pi * t / 1440) + noise if seasonal else noise
    return pd.DataFrame({"y": values}, index=pd.date_range("2020-01-01", periods=rows, freq="T"))


def main() -> int:
    p = argparse.ArgumentParser(prog="python3 -m bench.seasonality_speed", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=2_000_000, help="rows of the minute series (default 2000000)")
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    model, named = forecaster()
    print(f"{args.rows} rows of minutes, season 1440, forecast by {named}; {args.rounds} rounds")
    same = [timed_cases(minutes(args.rows, seasonal), model, args.rounds, what)
            for seasonal, what in [(False, "noise about 0"), (True, "a positive daily cycle")]]
    return 0 if all(same) else 1


def timed_cases(frame, model, rounds: int, what: str) -> bool:
    """The cases' times on one series, printed; whether both autocorrelations gave the same Naive2."""
    import morv_patchtst as mp
    from morv_patchtst import measures

    def backtest(lag_by_lag: bool):
        slow = mock.patch.object(measures, "autocorrelations", measures.direct_autocorrelations)
        with warnings.catch_warnings(), (slow if lag_by_lag else contextlib.nullcontext()):
            warnings.simplefilter("ignore")
            return mp.backtest(frame, model, h=96, classical_methods=False)["naive2"].to_numpy()

    cases = {"backtest, power spectrum": lambda: backtest(False),
             "backtest, lag by lag": lambda: backtest(True),
             "forecast_frame": lambda: mp.forecast_frame(frame, model, h=96)}
    times: dict[str, list[float]] = {name: [] for name in cases}
    naive2 = {}
    names = list(cases)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            start = time.perf_counter()
            result = cases[name]()
            times[name].append(time.perf_counter() - start)
            if name.startswith("backtest"):
                naive2[name] = result
    print(f"{what}:")
    for name, seconds in times.items():
        print(f"  {name:<26} median {statistics.median(seconds):7.3f} s  (min {min(seconds):.3f}, "
              f"max {max(seconds):.3f})")
    ratios = [slow / fast for slow, fast in zip(times["backtest, lag by lag"], times["backtest, power spectrum"])]
    print(f"  lag by lag / power spectrum, per round: median {statistics.median(ratios):.1f} "
          f"(min {min(ratios):.1f}, max {max(ratios):.1f})")
    same = np.array_equal(naive2["backtest, power spectrum"], naive2["backtest, lag by lag"])
    print(f"  Naive2 forecasts identical: {'yes' if same else 'NO'}")
    return same


if __name__ == "__main__":
    sys.exit(main())
