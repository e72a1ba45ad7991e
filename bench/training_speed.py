"""Windows per second of training: one optimiser step of the training network (forward, MSE,
backward, AdamW) on batches of random windows, under each BLAS, thread count and OpenMP wait policy.

    /usr/bin/python3 -m bench.training_speed [--batch 128] [--series 7] [--steps 20] [--rounds 3]

Each setting runs in a child process of its own (a BLAS and OpenMP's settings are fixed once a process
has loaded them), the settings taking turns within a round; each child times --steps steps after two
warm-up steps and prints windows (of --series series) per second. Settings:

- blas: openblas (Debian's alternative, libopenblas0-pthread) or reference (Debian's libblas3, put first
  on the library path);
- threads: torch.set_num_threads, as morv-train --threads sets it;
- wait: OpenMP's OMP_WAIT_POLICY (default: active spinning for a while; passive: sleep at once);
- blas threads: OPENBLAS_NUM_THREADS (default: one per core).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys

REFERENCE_BLAS = "/usr/lib/x86_64-linux-gnu/blas"

CHILD = """
import sys, time, torch
from morv_patchtst.training.model import PatchTST
torch.manual_seed(0)
threads, batch, series, steps = (int(a) for a in sys.argv[1:5])
torch.set_num_threads(threads)
model = PatchTST()
opt = torch.optim.AdamW(model.parameters(), lr=1e-4)
x = torch.randn(batch, 336, series)
y = torch.randn(batch, 96, series)
def step():
    loss = torch.nn.functional.mse_loss(model(x), y)
    opt.zero_grad()
    loss.backward()
    opt.step()
for _ in range(2):
    step()
start = time.perf_counter()
for _ in range(steps):
    step()
took = time.perf_counter() - start
with open("/proc/self/maps") as maps:
    blas = sorted({line.split()[-1] for line in maps if "blas" in line.split()[-1]})
print(batch * steps / took, " ".join(blas))
"""

SETTINGS = [
    # (name, blas, threads, environment)
    ("reference BLAS, 1 thread", "reference", 1, {}),
    ("reference BLAS, 2 threads", "reference", 2, {}),
    ("OpenBLAS, 1 thread", "openblas", 1, {}),
    ("OpenBLAS, 2 threads", "openblas", 2, {}),
    ("OpenBLAS, 2 threads, passive wait", "openblas", 2, {"OMP_WAIT_POLICY": "PASSIVE"}),
    ("OpenBLAS, 2 threads, passive wait, 1 BLAS thread", "openblas", 2,
     {"OMP_WAIT_POLICY": "PASSIVE", "OPENBLAS_NUM_THREADS": "1"}),
    ("OpenBLAS, 2 threads, 1 BLAS thread", "openblas", 2, {"OPENBLAS_NUM_THREADS": "1"}),
]


def rate(blas: str, threads: int, env: dict[str, str], args: argparse.Namespace) -> float:
    child_env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "OPENBLAS_NUM_THREADS")}
    child_env.update(env)
    if blas == "reference":
        child_env["LD_LIBRARY_PATH"] = REFERENCE_BLAS + os.pathsep + child_env.get("LD_LIBRARY_PATH", "")
    done = subprocess.run([sys.executable, "-c", CHILD, str(threads), str(args.batch), str(args.series),
                           str(args.steps)], capture_output=True, text=True, env=child_env)
    if done.returncode != 0:
        raise SystemExit(f"a child failed: {done.stderr.strip()}")
    windows_per_second, *libraries = done.stdout.split()
    wanted = "openblas" if blas == "openblas" else "/blas/"
    if not any(wanted in library for library in libraries):
        raise SystemExit(f"{blas}: the child loaded {libraries or 'no BLAS'}")
    return float(windows_per_second)


def main() -> int:
    p = argparse.ArgumentParser(prog="python3 -m bench.training_speed", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--batch", type=int, default=128)
    p.add_argument("--series", type=int, default=7)
    p.add_argument("--steps", type=int, default=20)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    print(f"batch {args.batch} windows of {args.series} series, {args.steps} steps, {args.rounds} rounds; "
          f"load average before: {os.getloadavg()[0]:.2f}", file=sys.stderr)
    rates: dict[str, list[float]] = {name: [] for name, *_ in SETTINGS}
    for r in range(args.rounds):
        order = SETTINGS[r % len(SETTINGS):] + SETTINGS[:r % len(SETTINGS)]
        for name, blas, threads, env in order:
            rates[name].append(rate(blas, threads, env, args))
            print(f"round {r + 1}: {name}: {rates[name][-1]:.0f} windows/s", file=sys.stderr)
    base = "reference BLAS, 1 thread"
    print(f"\n| setting | windows/s (median, lowest-highest) | against {base} |")
    print("|---|---|---|")
    for name, values in rates.items():
        ratios = [v / b for v, b in zip(values, rates[base])]
        print(f"| {name} | {statistics.median(values):.0f} ({min(values):.0f}-{max(values):.0f}) | "
              f"{statistics.median(ratios):.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
