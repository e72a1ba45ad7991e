"""Time morv-patchtst against morv-patchtst-looped on one windows file.

Both programs run on the same file for each thread count, taking turns (the order
flips every round), for several rounds. The table shows the median predict_ms of
each (program, threads), the windows per second it means, and the time ratio
looped/unrolled. The forecast files of every run must be byte-identical.

    /usr/bin/python3 -m bench.compare_programs --build BUILD [--windows N]
        [--windows-file PATH] [--threads 1,2] [--rounds 5] [--repeats 1] [--data ETTh1]
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

from morv_patchtst.core import synthetic
from morv_patchtst.core.shapes import WINDOW_BYTES

PROGRAMS = ("morv-patchtst", "morv-patchtst-looped")
SUMMARY = re.compile(r"predict_ms=([0-9]+\.[0-9]+)")


def run(program: str, data: str, repeats: int, windows: str, threads: int, out: str) -> float:
    """One run of a program; returns its predict_ms."""
    cmd = [program, "--data", data, "--windows", windows, "--threads", str(threads),
           "--repeats", str(repeats), "--out", out]
    done = subprocess.run(cmd, capture_output=True, text=True)
    found = SUMMARY.search(done.stderr)
    if done.returncode != 0 or not found:
        sys.exit(f"{' '.join(cmd)}: exit {done.returncode}\n{done.stderr}")
    return float(found.group(1))


def main() -> int:
    p = argparse.ArgumentParser(prog="python3 -m bench.compare_programs", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build folder holding bin/morv-patchtst*")
    p.add_argument("--windows", type=int, default=1000, help="synthetic windows to make (at least 1000)")
    p.add_argument("--windows-file", help="use this windows file instead of synthetic windows")
    p.add_argument("--threads", default="1,2", help="comma-separated thread counts")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--repeats", type=int, default=1, help="--repeats of every run")
    p.add_argument("--data", default="ETTh1")
    args = p.parse_args()
    if args.windows_file is None and args.windows < 1000:
        p.error("--windows: at least 1000")
    thread_counts = [int(t) for t in args.threads.split(",")]
    programs = [os.path.join(args.build, "bin", name) for name in PROGRAMS]

    with tempfile.TemporaryDirectory(prefix="compare_programs.") as tmp:
        windows = args.windows_file or os.path.join(tmp, "windows.f32")
        if args.windows_file is None:
            synthetic.write_windows(windows, args.windows)
        count = os.path.getsize(windows) // WINDOW_BYTES
        print(f"{count} windows, data={args.data}, repeats={args.repeats}, rounds={args.rounds}, "
              f"load average before: {os.getloadavg()[0]:.2f}", file=sys.stderr)

        times: dict[tuple[str, int], list[float]] = {(name, t): [] for name in PROGRAMS for t in thread_counts}
        outputs = []
        for r in range(args.rounds):
            for t in thread_counts:
                order = list(zip(PROGRAMS, programs))
                for name, program in order if r % 2 == 0 else reversed(order):
                    out = os.path.join(tmp, f"{name}-t{t}.f32")
                    ms = run(program, args.data, args.repeats, windows, t, out)
                    times[name, t].append(ms)
                    outputs.append(out)
                    print(f"round {r + 1} threads {t} {name}: predict_ms={ms:.3f}", file=sys.stderr)

        with open(outputs[0], "rb") as f:
            reference = f.read()
        differing = []
        for out in sorted(set(outputs)):
            with open(out, "rb") as f:
                if f.read() != reference:
                    differing.append(os.path.basename(out))

    print(f"\nmedian of {args.rounds} runs, {count} windows x {args.repeats} repeats per run")
    print(f"{'threads':>7}  {'unrolled ms':>12}  {'looped ms':>12}  {'unrolled win/s':>14}  "
          f"{'looped win/s':>12}  {'looped/unrolled':>15}")
    for t in thread_counts:
        fast, slow = (statistics.median(times[name, t]) for name in PROGRAMS)
        rate = [count * args.repeats / (ms / 1000) for ms in (fast, slow)]
        print(f"{t:>7}  {fast:>12.1f}  {slow:>12.1f}  {rate[0]:>14.1f}  {rate[1]:>12.1f}  {slow / fast:>15.2f}")
    if differing:
        print(f"forecasts differ from {os.path.basename(outputs[0])}: {', '.join(differing)}")
        return 1
    print("forecasts: byte-identical across programs and thread counts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
