"""Synthetic windows shaped like the hourly ETT series, so that no real data is needed or stored.

Six loads (daily and weekly cycles, drifts, autocorrelated noise) and an oil temperature
that lags them and drifts with the weather, three decimals as in the CSV files. The
windows from the third on carry the kinds of events the real series show. Deterministic:
the same count, seed and length give the same bytes with numpy's PCG64, and the first k
windows of a larger count are windows(k).
The forecast fixtures in models/patchtst/tests/fixtures are windows(6, SEED).
"""

from __future__ import annotations

import argparse

import numpy as np

from morv_patchtst.core import atomic_write, cli
from morv_patchtst.core.arguments import positive_int, whole_number
from morv_patchtst.core.shapes import N_VARS, SEQ_LEN

SEED = 336_96_7


def windows(count: int = 6, seed: int = SEED, steps: int = SEQ_LEN) -> np.ndarray:
    """[count][steps][7] float32 windows like the hourly load (6 columns) and oil temperature (last column)."""
    rng = np.random.default_rng(seed)
    t = np.arange(steps, dtype=np.float64)
    made = []
    for _ in range(count):
        hour0 = rng.integers(0, 24)
        day = 2 * np.pi * (t + hour0) / 24
        week = 2 * np.pi * (t + hour0 + 24 * rng.integers(0, 7)) / 168
        columns = []
        for v in range(N_VARS - 1):
            useful = v % 2 == 0  # HUFL, MUFL, LUFL carry more load than their "useless" partners
            level = rng.uniform(4, 14) if useful else rng.uniform(0.5, 4)
            amp = level * rng.uniform(0.1, 0.4)
            ar = np.zeros(steps)
            noise = rng.normal(0, 0.05 * level + 0.1, steps)
            for i in range(1, steps):
                ar[i] = 0.8 * ar[i - 1] + noise[i]
            columns.append(level + amp * np.sin(day + rng.uniform(-0.5, 0.5)) + 0.3 * amp * np.sin(2 * day)
                           + 0.2 * amp * np.sin(week) + rng.uniform(-2, 2) * t / steps + ar)
        # Oil temperature: slower, lags the load, drifts with the weather.
        load = sum(columns[0:6:2]) / 3
        lagged = np.convolve(load - load.mean(), np.full(12, 1 / 12), mode="full")[:steps]
        drift = np.cumsum(rng.normal(0, 0.15, steps))
        columns.append(rng.uniform(5, 35) + 0.8 * lagged + 1.5 * np.sin(day - 2.0) + drift)
        made.append(np.stack(columns, axis=1))
    batch = np.stack(made) if made else np.empty((0, steps, N_VARS))
    # The kinds of events the real series show: a stuck temperature sensor (a constant
    # variable), an outage where the loads drop for half a day, a site whose
    # low-voltage useless load runs negative, and a site with ten times the load.
    if count > 2:
        batch[2, :, 6] = batch[2, 0, 6]
    if count > 3:
        batch[3, 200:212, :6] *= 0.1
    if count > 4:
        batch[4, :, 5] -= 6.0
    if count > 5:
        batch[5, :, :6] *= 10.0
    # The CSV files carry three decimals.
    return np.round(batch, 3).astype(np.float32)


def write_windows(path: str, count: int, seed: int = SEED, steps: int = SEQ_LEN) -> None:
    """windows(count, seed, steps) as a headerless little-endian float32 file."""
    with open(path, "wb") as f:
        f.write(windows(count, seed, steps).astype("<f4").tobytes())


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog=cli.command_name("morv_patchtst.core.synthetic"),
                                description="Write COUNT synthetic windows (336 steps of 7 variables, float32) as "
                                            "a windows file, so that the programs run without outside data.")
    p.add_argument("out", metavar="FILE", help="the windows file to write")
    p.add_argument("count", metavar="COUNT", type=positive_int, help="how many windows")
    p.add_argument("--seed", type=whole_number(0), default=SEED, help=f"the generator's seed (default {SEED})")
    args = p.parse_args(argv)
    made = windows(args.count, args.seed).astype("<f4")
    atomic_write.write_all([(args.out, lambda f: f.write(made.tobytes()))])
    return 0


if __name__ == "__main__":
    cli.run(main)
