"""The Python module's predict against the program's, and one window's call against its share of a batch.

    PYTHONPATH=BUILD/python /usr/bin/python3 -m bench.module_vs_program --build BUILD
        --windows-file FILE [--count 1000] [--rounds 7] [--singles 300] [--data ETTh1]

Every round runs, for 1 and 2 threads in an order that flips each round:

- the program, morv-patchtst --data DATA on the file's first COUNT windows (its
  predict_ms, which times predict alone);
- the module, Forecaster(DATA, threads).predict on the same windows, timed around the
  call in this process (the array is already in memory; the Forecaster is made
  before, as the program's load comes before its predict_ms);
- the module on one window, SINGLES calls, the median call and their total;
- the program on its first window with --repeats SINGLES: SINGLES one-window calls of
  predict in one process, as the module's.

Ratios are taken within a round and summarised over rounds:

- module / program: the module's batch time over the program's predict_ms;
- one window / share: a one-window call over the module's batch time / COUNT at the
  same thread count, and the same call minus 1.1 x share (what is left for the
  Python call's own cost, in microseconds);
- singles module / program: the module's SINGLES one-window calls over the program's
  predict_ms for as many repeats of one window.

The module's forecasts must equal the program's bit for bit; a difference exits 1.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench.first_window import figures, spread
from morv_patchtst.core.shapes import WINDOW_BYTES


def main() -> int:
    p = argparse.ArgumentParser(prog="python3 -m bench.module_vs_program", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build folder holding bin/morv-patchtst and python/")
    p.add_argument("--windows-file", required=True, help="float32 windows, at least --count of them")
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--singles", type=int, default=300, help="one-window calls per round and thread count")
    p.add_argument("--data", default="ETTh1")
    args = p.parse_args()
    import morv_patchtst as mp

    available = os.path.getsize(args.windows_file) // WINDOW_BYTES
    if available < args.count:
        p.error(f"--windows-file: {available} windows, fewer than --count {args.count}")
    x = np.fromfile(args.windows_file, np.float32, count=args.count * WINDOW_BYTES // 4).reshape(-1, 336, 7)
    program = os.path.join(args.build, "bin", "morv-patchtst")
    forecasters = {t: mp.Forecaster(args.data, threads=t) for t in (1, 2)}
    print(f"{args.count} windows of {args.windows_file}, {args.rounds} rounds, {mp.__file__}; "
          f"load average before: {os.getloadavg()[0]:.2f}", file=sys.stderr)

    program_ms: dict[int, list[float]] = {1: [], 2: []}
    module_ms: dict[int, list[float]] = {1: [], 2: []}
    single_us: dict[int, list[float]] = {1: [], 2: []}
    singles_ms: dict[int, list[float]] = {1: [], 2: []}
    program_singles_ms: dict[int, list[float]] = {1: [], 2: []}
    mismatches = []
    with tempfile.TemporaryDirectory(prefix="module_vs_program.") as tmp_name:
        windows, out = Path(tmp_name) / "windows.f32", Path(tmp_name) / "out.f32"
        one_window = Path(tmp_name) / "one.f32"
        x.tofile(windows)
        x[:1].tofile(one_window)
        for r in range(args.rounds):
            for threads in ((1, 2) if r % 2 == 0 else (2, 1)):
                found = figures([program, "--data", args.data, "--windows", str(windows),
                                 "--threads", str(threads), "--out", str(out)])
                program_ms[threads].append(found["predict_ms"])
                f = forecasters[threads]
                start = time.perf_counter()
                y = f.predict(x)
                module_ms[threads].append((time.perf_counter() - start) * 1e3)
                if y.tobytes() != out.read_bytes():
                    mismatches.append(f"round {r + 1}, {threads} threads")
                calls = []
                for i in range(args.singles):
                    one = x[i % len(x)]
                    start = time.perf_counter()
                    f.predict(one)
                    calls.append((time.perf_counter() - start) * 1e6)
                single_us[threads].append(statistics.median(calls))
                singles_ms[threads].append(sum(calls) / 1e3)
                repeated = figures([program, "--data", args.data, "--windows", str(one_window),
                                    "--threads", str(threads), "--repeats", str(args.singles)])
                program_singles_ms[threads].append(repeated["predict_ms"])
                print(f"round {r + 1} threads {threads}: program predict_ms={found['predict_ms']:g} "
                      f"module_ms={module_ms[threads][-1]:.1f} one_window_us={single_us[threads][-1]:.0f}",
                      file=sys.stderr)
    print(f"load average after: {os.getloadavg()[0]:.2f}", file=sys.stderr)

    print(f"\n{args.rounds} rounds, {args.count} windows of {args.data}; per-round figures, "
          "then their median, min and max")
    for threads in (1, 2):
        ratio = [m / q for m, q in zip(module_ms[threads], program_ms[threads])]
        share_us = [m * 1e3 / args.count for m in module_ms[threads]]
        print(f"{threads} thread{'s' if threads > 1 else ''}:")
        print(f"  program predict_ms              {spread(program_ms[threads], 1)}")
        print(f"  module predict, ms              {spread(module_ms[threads], 1)}")
        print(f"  module / program                {spread(ratio, 3)}")
        print(f"  one-window call, us             {spread(single_us[threads], 0)}")
        print(f"  batch share per window, us      {spread(share_us, 0)}")
        print(f"  one window / share              {spread([a / b for a, b in zip(single_us[threads], share_us)], 3)}")
        print(f"  one window - 1.1 x share, us    "
              f"{spread([a - 1.1 * b for a, b in zip(single_us[threads], share_us)], 0)}")
        print(f"  {args.singles} one-window calls, ms   {spread(singles_ms[threads], 1)}")
        print(f"  program, {args.singles} repeats of one, ms {spread(program_singles_ms[threads], 1)}")
        print(f"  singles module / program        "
              f"{spread([a / b for a, b in zip(singles_ms[threads], program_singles_ms[threads])], 3)}")
    if mismatches:
        print(f"module forecasts differ from the program's: {', '.join(mismatches)}")
        return 1
    print("forecasts: the module's equal the program's bit for bit in every round")
    return 0


if __name__ == "__main__":
    sys.exit(main())
