"""The first window against the thousandth: one-window runs, single passes over many
windows at 1 and 2 threads, and what load's setup costs, side by side in one run.

    /usr/bin/python3 -m bench.first_window --build BUILD --windows-file FILE
        [--count 1000] [--rounds 9] [--baseline OTHER_BUILD] [--data ETTh1]

Every round runs, in an order that rotates by one place each round, each build's
morv-patchtst on the file's first window at 1 thread, on its first COUNT windows
(one pass, no --repeats) at 1 and at 2 threads, and BUILD's load_time at 1 and 2
threads (the time and page faults of load's setup, in a fresh process). Ratios are
taken within a round, so that both sides of one meet the same machine:

- first window / share: a one-window run's predict_ms over predict_ms / COUNT of
  the COUNT-window run at 1 thread;
- 2-thread speed-up: the COUNT-window run at 1 thread over the same at 2 threads.

Every forecast file of a build must be byte-identical to its 1-thread file, and a
baseline's to BUILD's; a difference exits with status 1.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from morv_patchtst.core.shapes import WINDOW_BYTES

FIGURE = re.compile(r"([a-z_]+)=([0-9]+(?:\.[0-9]+)?)")


def figures(cmd: list[str]) -> dict[str, float]:
    done = subprocess.run(cmd, capture_output=True, text=True)
    found = {k: float(v) for k, v in FIGURE.findall(done.stderr + done.stdout)}
    if done.returncode != 0 or not found:
        sys.exit(f"{' '.join(cmd)}: exit {done.returncode}\n{done.stderr}")
    return found


def spread(values: list[float], digits: int = 2) -> str:
    return (f"median {statistics.median(values):.{digits}f}  min {min(values):.{digits}f}  "
            f"max {max(values):.{digits}f}")


def main() -> int:
    p = argparse.ArgumentParser(prog="python3 -m bench.first_window", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build folder holding bin/morv-patchtst and bin/load_time")
    p.add_argument("--windows-file", required=True, help="float32 windows, at least --count of them")
    p.add_argument("--count", type=int, default=1000, help="windows of the many-window runs")
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--baseline", help="another build folder whose morv-patchtst runs beside BUILD's")
    p.add_argument("--data", default="ETTh1")
    args = p.parse_args()
    available = os.path.getsize(args.windows_file) // WINDOW_BYTES
    if available < args.count:
        p.error(f"--windows-file: {available} windows, fewer than --count {args.count}")
    builds = {"build": args.build} | ({"baseline": args.baseline} if args.baseline else {})

    with tempfile.TemporaryDirectory(prefix="first_window.") as tmp_name:
        tmp = Path(tmp_name)
        data = Path(args.windows_file).read_bytes()
        one, many = tmp / "one.f32", tmp / "many.f32"
        one.write_bytes(data[:WINDOW_BYTES])
        many.write_bytes(data[:args.count * WINDOW_BYTES])
        print(f"{args.count} windows of {args.windows_file}, {args.rounds} rounds, builds: "
              + ", ".join(f"{k} {v}" for k, v in builds.items())
              + f"; load average before: {os.getloadavg()[0]:.2f}", file=sys.stderr)

        entries = [(name, windows, threads) for name in builds
                   for windows, threads in (("one", 1), ("many", 1), ("many", 2))]
        entries += [("load_time", None, 1), ("load_time", None, 2)]
        results: dict[tuple, list[dict[str, float]]] = {e: [] for e in entries}
        outputs: dict[tuple, list[bytes]] = {}
        for r in range(args.rounds):
            k = r % len(entries)
            for entry in entries[k:] + entries[:k]:
                name, windows, threads = entry
                if name == "load_time":
                    cmd = [os.path.join(args.build, "bin", "load_time"), "--threads", str(threads)]
                    found = figures(cmd)
                else:
                    out = tmp / f"{name}-{windows}-{threads}.f32"
                    cmd = [os.path.join(builds[name], "bin", "morv-patchtst"), "--data", args.data,
                           "--windows", str(one if windows == "one" else many), "--threads", str(threads),
                           "--out", str(out)]
                    found = figures(cmd)
                    outputs.setdefault((windows, threads), []).append(out.read_bytes())
                results[entry].append(found)
                print(f"round {r + 1} {name} {windows or ''} threads {threads}: "
                      + " ".join(f"{k}={v:g}" for k, v in found.items()), file=sys.stderr)
    print(f"load average after: {os.getloadavg()[0]:.2f}", file=sys.stderr)

    def ms(name: str, windows: str, threads: int) -> list[float]:
        return [f["predict_ms"] for f in results[name, windows, threads]]

    print(f"\n{args.rounds} rounds; per-round ratios, then their median, min and max")
    for name in builds:
        first = ms(name, "one", 1)
        share = [m / args.count for m in ms(name, "many", 1)]
        speedup = [a / b for a, b in zip(ms(name, "many", 1), ms(name, "many", 2))]
        print(f"{name}:")
        print(f"  one-window predict_ms            {spread(first, 3)}")
        print(f"  ms per window of {args.count:<5} (1 thread) {spread(share, 3)}")
        print(f"  first window / share             {spread([a / b for a, b in zip(first, share)])}")
        print(f"  2-thread speed-up, one pass      {spread(speedup)}")
    for threads in (1, 2):
        runs = results["load_time", None, threads]
        print(f"load's setup at {threads} thread{'s' if threads > 1 else ''}: "
              f"setup_ms {spread([f['setup_ms'] for f in runs])}, "
              f"page faults {int(statistics.median(f['setup_faults'] for f in runs))}; "
              f"pool start ms {spread([f['pool_ms'] for f in runs])}")

    differing = []
    for (windows, threads), files in outputs.items():
        reference = outputs[windows, 1][0]
        differing += [f"{windows} window(s), {threads} threads" for f in files if f != reference]
    if differing:
        print(f"forecasts differ: {', '.join(sorted(set(differing)))}")
        return 1
    print("forecasts: byte-identical across builds, thread counts and rounds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
