"""Time both programs, PyTorch (eager and TorchScript) and ONNX Runtime on the same ETT
windows, side by side.

    /usr/bin/python3 -m bench.side_by_side --build BUILD --csv ETTh1.csv [--data ETTh1]
        [--split test] [--windows 1000] [--threads 1,2] [--rounds 5] [--batch 8,16,32,64,256]
        [--runtimes morv-patchtst,morv-patchtst-looped,pytorch,torchscript,onnxruntime]
        [--latency-calls 300] [--plot FILE.png] [--json FILE.json]

The windows are the first N of the split, made by datatools.make_windows. The peers'
speed depends strongly on the batch size (windows per call), and each is best at a
different one for each thread count, so they run at every --batch size and are
compared at their best. In every round, for every thread count, each program
forecasts all the windows and each peer does so once per batch size; then every
runtime forecasts one window per call (latency). Each run is one place in an order
that rotates by one place each round, so no run always comes first or right after
another. Every run is its own process; its times cover prediction alone (no loading,
no file I/O), and its peak resident size is taken from the kernel when it exits.

Warm-up, the same for every runtime: nothing is run before the timed phase. The
first pass over all windows in a fresh process is reported as "first", the pass that
follows it as "warm" (the main figure). The programs time their whole phase, so
their warm pass is predict_ms of --repeats 2 minus predict_ms of --repeats 1, two
processes of the same round. Latency: the first one-window call of a fresh process,
then --latency-calls more, each timed alone in process (median and 99th percentile);
for the programs a one-window file with --repeats N gives the mean of the N - 1
calls after the first (again minus a --repeats 1 run), and no percentile.

- morv-patchtst, morv-patchtst-looped: their predict_ms (--threads T); they take the
  whole file and have no batch size.
- pytorch: training/model.py in eval mode under inference_mode, float32, in batches
  of B windows, torch.set_num_threads(T) and OPENBLAS_NUM_THREADS=T, with the
  README's MALLOC_* settings.
- torchscript: the same module traced on a batch of B windows, frozen and optimised
  for inference (torch.jit.trace, torch.jit.freeze, torch.jit.optimize_for_inference)
  before the timed phase, run the same way.
- onnxruntime: the same network exported once per run to ONNX (dynamic batch axis),
  run by onnxruntime-node (bench/onnxruntime_forecast.mjs), CPU execution provider,
  intra-op threads T, inter-op threads 1, batches of B windows.

The main table has one row per (runtime, threads). For the peers the row is the batch
size with the lowest median warm time at that thread count (a tie goes to the smaller
batch), named in the batch column. Each row gives the median warm time, the windows
per second it means, the time relative to morv-patchtst at the same thread count, the
speed-up over the runtime's own best time at the fewest threads, the median first
pass and the median peak resident size. A second table gives the median warm time
of the peers at every batch size and thread count, the chosen ones starred; a third
the latency. The plot draws throughput and latency with every round; the JSON record
(beside the plot, or --json) holds the machine, the versions and every figure of
every round. A peer that cannot be loaded is reported and left out. Every forecast
is checked: the two programs' files must be byte-identical across programs, thread
counts, rounds and repeats, and the peers', at every batch size, must agree with
morv-patchtst's within the fixtures' relative limit. A failed check exits with
status 1.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from datatools.ett import SPLITS
from toolcore.agreement import AGREEMENT_TOLERANCE, describe_mismatch, relative_difference
from toolcore.arguments import positive_int
from toolcore.errors import ToolError
from toolcore.floatfile import from_bytes as floats
from toolcore.shapes import FORECAST_BYTES, N_VARS, PRED_LEN, SEQ_LEN, WINDOW_BYTES
from training.make_fixtures import DATASETS, block_path

REPO = Path(__file__).resolve().parents[1]

MAIN = "morv-patchtst"
PROGRAMS = (MAIN, "morv-patchtst-looped")
TORCH, SCRIPT, ORT = "pytorch", "torchscript", "onnxruntime"
PEERS = (TORCH, SCRIPT, ORT)
RUNTIMES = (*PROGRAMS, *PEERS)
DEFAULT_BATCHES = [8, 16, 32, 64, 256]
NODE_SCRIPT = REPO / "bench" / "onnxruntime_forecast.mjs"
# The README's allocator settings: freed memory stays with the process, so a batch's
# tensors do not go back to the kernel and fault in again for the next batch.
MALLOC_ENV = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": "100000000000", "MALLOC_TOP_PAD_": "1000000000"}
PREDICT_MS = re.compile(r"predict_ms=([0-9]+(?:\.[0-9]+)?)")
FIRST_MS = re.compile(r"first_ms=([0-9]+(?:\.[0-9]+)?)")
LATENCY_MS = re.compile(r"latency_ms=([0-9.,]+)")
WARM_UP = ("warm-up: none before the timed phase, for every runtime; first = the first pass (or call) of a "
           "fresh process, warm = the pass (or calls) after it")


class BenchError(ToolError):
    """A run or a step failed; the message says which and why."""


# ---------------------------------------------------------------- arguments

def count_list(text: str, what: str) -> list[int]:
    """A comma-separated list of distinct whole numbers >= 1, sorted; `what` names them in errors."""
    counts = []
    for part in text.split(","):
        try:
            value = int(part)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r}: {part!r} is not a whole number") from None
        if value < 1:
            raise argparse.ArgumentTypeError(f"{text!r}: {what} are at least 1")
        if value in counts:
            raise argparse.ArgumentTypeError(f"{text!r}: {value} is given twice")
        counts.append(value)
    return sorted(counts)


def thread_list(text: str) -> list[int]:
    """argparse type for --threads."""
    return count_list(text, "thread counts")


def batch_list(text: str) -> list[int]:
    """argparse type for --batch."""
    return count_list(text, "batch sizes")


def runtime_list(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    unknown = [name for name in names if name not in RUNTIMES]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown runtime {unknown[0]!r} (choose from {', '.join(RUNTIMES)})")
    if len(set(names)) != len(names):
        raise argparse.ArgumentTypeError(f"{text!r}: a runtime is given twice")
    if MAIN not in names:
        raise argparse.ArgumentTypeError(f"{MAIN} must be one of them: it is the reference for the checks")
    return [name for name in RUNTIMES if name in names]


def dataset_name(text: str) -> str:
    """The dataset as the fixtures name it; matched without regard to case, like the programs."""
    for name in DATASETS:
        if name.lower() == text.lower():
            return name
    raise argparse.ArgumentTypeError(f"{text!r}: choose from {', '.join(DATASETS)}")


@dataclass(frozen=True)
class Options:
    """A checked command line."""
    build: str
    csv: str
    data: str
    split: str
    windows: int
    threads: list[int]
    rounds: int
    batch: list[int]
    runtimes: list[str]
    latency_calls: int
    plot: str | None
    json: str | None


def parse_args(argv: list[str] | None = None) -> Options:
    p = argparse.ArgumentParser(prog="python3 -m bench.side_by_side", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build folder holding bin/morv-patchtst*")
    p.add_argument("--csv", required=True, help="ETT-style series CSV")
    p.add_argument("--data", type=dataset_name, default="ETTh1", help="network to run (ETTh1 or ETTh2)")
    p.add_argument("--split", choices=list(SPLITS), default="test", help="split whose first windows are used")
    p.add_argument("--windows", type=positive_int, default=1000, help="number of windows (the first of the split)")
    p.add_argument("--threads", type=thread_list, default=[1, 2], help="comma-separated thread counts")
    p.add_argument("--rounds", type=positive_int, default=5)
    p.add_argument("--batch", type=batch_list, default=list(DEFAULT_BATCHES),
                   help="comma-separated batch sizes: windows per call of the peers, each one "
                        "timed (the programs take the whole file)")
    p.add_argument("--runtimes", type=runtime_list, default=list(RUNTIMES),
                   help=f"comma-separated subset of {','.join(RUNTIMES)}")
    p.add_argument("--latency-calls", type=positive_int, default=300,
                   help="one-window calls timed per latency run, after its first call (at least 2)")
    p.add_argument("--plot", metavar="FILE.png", help="write throughput and latency against threads as a PNG, "
                                                      "and the run's JSON record beside it (FILE.json)")
    p.add_argument("--json", metavar="FILE.json", help="write the run's JSON record here")
    args = p.parse_args(argv)
    if args.latency_calls < 2:
        p.error("--latency-calls: at least 2 (the programs' calls after the first are a difference)")
    if not os.path.isfile(args.csv):
        p.error(f"--csv {args.csv}: no such file")
    for name in PROGRAMS:
        if name in args.runtimes and not os.access(program_path(args.build, name), os.X_OK):
            p.error(f"--build {args.build}: no executable bin/{name} in it")
    return Options(**vars(args))


def program_path(build: str, name: str) -> str:
    return os.path.join(build, "bin", name)


# ---------------------------------------------------------------- order, table, checks

# A run's times are kept under (runtime, batch, threads); the programs' batch is None.
TimeKey = tuple[str, int | None, int]


def run_entries(runtimes: list[str], batches: list[int]) -> list[tuple[str, int | None]]:
    """What one round runs at each thread count: each program once, the others once per batch size."""
    entries: list[tuple[str, int | None]] = []
    for runtime in runtimes:
        entries += [(runtime, None)] if runtime in PROGRAMS else [(runtime, b) for b in batches]
    return entries


def round_order(entries: list, round_index: int) -> list:
    """The entries of one round: the list rotated left by the round number."""
    k = round_index % len(entries)
    return entries[k:] + entries[:k]


def batch_text(batch: int | None) -> str:
    return "-" if batch is None else str(batch)


def sort_key(runtime: str, batch: int | None, *rest: int) -> tuple:
    return (RUNTIMES.index(runtime), 0 if batch is None else batch, *rest)


def medians_of(times: dict[TimeKey, list[float]]) -> dict[TimeKey, float]:
    return {key: statistics.median(ms) for key, ms in times.items() if ms}


def best_batches(medians: dict[TimeKey, float]) -> dict[tuple[str, int], int | None]:
    """(runtime, threads) -> the batch with the lowest median there; a tie goes to the smaller batch,
    which needs less memory for the same speed."""
    best: dict[tuple[str, int], tuple[float, int, int | None]] = {}
    for (runtime, batch, threads), ms in medians.items():
        candidate = (ms, 0 if batch is None else batch, batch)
        if (runtime, threads) not in best or candidate[:2] < best[runtime, threads][:2]:
            best[runtime, threads] = candidate
    return {key: value[2] for key, value in best.items()}


@dataclass
class Row:
    runtime: str
    batch: int | None       # the best batch size at these threads; None for the programs
    threads: int
    median_ms: float
    windows_per_s: float
    vs_main: float | None   # median time / morv-patchtst's median time at the same threads
    speedup: float | None   # best median time at the fewest threads / this median time
    first_ms: float | None = None  # median first pass of a fresh process, at the same batch
    peak_mb: float | None = None   # median peak resident size of the runs, at the same batch


def summarize(times: dict[TimeKey, list[float]], count: int, first: dict[TimeKey, list[float]] | None = None,
              peak: dict[TimeKey, list[float]] | None = None) -> list[Row]:
    """One row per (runtime, threads) that has times, at its best batch, in runtime then thread order;
    `times` are the warm passes, by which the batch is chosen, `first` and `peak` are shown beside them."""
    medians = medians_of(times)
    best = best_batches(medians)
    first_medians = medians_of(first or {})
    peak_medians = medians_of(peak or {})

    def best_ms(runtime: str, threads: int) -> float:
        return medians[runtime, best[runtime, threads], threads]

    rows = []
    for runtime in [r for r in RUNTIMES if any(key[0] == r for key in best)]:
        threads = sorted(t for r, t in best if r == runtime)
        base = best_ms(runtime, threads[0])
        for t in threads:
            ms = best_ms(runtime, t)
            main = best_ms(MAIN, t) if (MAIN, t) in best else None
            key = (runtime, best[runtime, t], t)
            rows.append(Row(runtime, best[runtime, t], t, ms, count / (ms / 1000),
                            None if main is None else ms / main, None if t == threads[0] else base / ms,
                            first_medians.get(key), peak_medians.get(key)))
    return rows


def format_table(rows: list[Row], base_threads: int) -> str:
    def ratio(x: float | None) -> str:
        return "-" if x is None else f"{x:.2f}"

    def figure(x: float | None) -> str:
        return "-" if x is None else f"{x:.1f}"

    header = (f"{'runtime':<22} {'threads':>7} {'batch':>6} {'median ms':>11} {'windows/s':>10} "
              f"{'time / ' + MAIN:>21} {f'speed-up vs {base_threads}t':>16} {'first ms':>10} {'peak MB':>8}")
    lines = [header]
    for row in rows:
        lines.append(f"{row.runtime:<22} {row.threads:>7} {batch_text(row.batch):>6} {row.median_ms:>11.1f} "
                     f"{row.windows_per_s:>10.1f} {ratio(row.vs_main):>21} {ratio(row.speedup):>16} "
                     f"{figure(row.first_ms):>10} {figure(row.peak_mb):>8}")
    return "\n".join(lines)


def format_batch_table(times: dict[TimeKey, list[float]]) -> str:
    """Median ms of every (runtime, batch) at every thread count, the main table's choice starred;
    empty when no runtime has a batch size."""
    medians = medians_of(times)
    best = best_batches(medians)
    threads = sorted({t for _, _, t in medians})
    pairs = sorted({(r, b) for r, b, _ in medians if b is not None}, key=lambda pair: sort_key(*pair))
    if not pairs:
        return ""
    lines = [f"{'runtime':<22} {'batch':>6}" + "".join(f"{f'{t}t ms':>12}" for t in threads)]
    for runtime, batch in pairs:
        cells = []
        for t in threads:
            ms = medians.get((runtime, batch, t))
            cells.append("- " if ms is None else f"{ms:.1f}" + ("*" if best[runtime, t] == batch else " "))
        lines.append((f"{runtime:<22} {batch:>6}" + "".join(f"{cell:>12}" for cell in cells)).rstrip())
    return "\n".join(lines)


def plot_label(runtime: str, rows: list[Row]) -> str:
    """The runtime with its best batch at each thread count of its line, once if always the same."""
    batches = [row.batch for row in sorted(rows, key=lambda row: row.threads) if row.runtime == runtime]
    if not batches or None in batches:
        return runtime
    if len(set(batches)) == 1:
        return f"{runtime} (batch {batches[0]})"
    return f"{runtime} (batch {' / '.join(map(str, batches))})"


@dataclass
class LatencyRow:
    runtime: str
    threads: int
    first_ms: float        # median over rounds of the first one-window call of a fresh process
    median_ms: float       # peers: median of every timed call; programs: median over rounds of the mean call
    p99_ms: float | None   # peers only: the 99th percentile of every timed call
    calls: int             # the calls behind median_ms


def percentile(values: list[float], q: float) -> float:
    """The nearest-rank q-th percentile: the smallest value with at least q% of them at or below it."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * q // 100))
    return ordered[int(rank) - 1]


def summarize_latency(first: dict[tuple[str, int], list[float]], calls: dict[tuple[str, int], list[float]],
                      means: dict[tuple[str, int], list[tuple[float, int]]]) -> list[LatencyRow]:
    """One row per (runtime, threads) with a first call, in runtime then thread order. `calls` holds the
    peers' single calls, `means` the programs' (mean ms per call, calls) of each round."""
    rows = []
    for runtime, threads in sorted((k for k, v in first.items() if v), key=lambda k: sort_key(k[0], None, k[1])):
        key = (runtime, threads)
        if calls.get(key):
            rows.append(LatencyRow(runtime, threads, statistics.median(first[key]), statistics.median(calls[key]),
                                   percentile(calls[key], 99), len(calls[key])))
        elif means.get(key):
            rows.append(LatencyRow(runtime, threads, statistics.median(first[key]),
                                   statistics.median(mean for mean, _ in means[key]), None,
                                   sum(n for _, n in means[key])))
    return rows


def format_latency_table(rows: list[LatencyRow]) -> str:
    lines = [f"{'runtime':<22} {'threads':>7} {'first ms':>10} {'median ms':>10} {'p99 ms':>8} {'calls':>7}  how"]
    for row in rows:
        p99 = "-" if row.p99_ms is None else f"{row.p99_ms:.3f}"
        how = "mean of --repeats" if row.p99_ms is None else "each call timed"
        lines.append(f"{row.runtime:<22} {row.threads:>7} {row.first_ms:>10.3f} {row.median_ms:>10.3f} {p99:>8} "
                     f"{row.calls:>7}  {how}")
    return "\n".join(lines)


@dataclass
class CheckResult:
    failures: list[str]
    worst: dict[str, float]  # largest relative difference to morv-patchtst, per runtime that is not a program


def check_forecasts(outputs: dict[tuple[str, int | None, int, int], bytes], windows: np.ndarray) -> CheckResult:
    """Programs byte-identical to morv-patchtst's first file; the others within AGREEMENT_TOLERANCE of it.

    outputs maps (runtime, batch, threads, round) to the bytes of that run's forecast file.
    """
    keys = sorted(outputs, key=lambda k: sort_key(*k))
    main_keys = [k for k in keys if k[0] == MAIN]
    if not main_keys:
        return CheckResult([f"no {MAIN} forecast to check against"], {})
    ref_key = main_keys[0]
    expected = outputs[ref_key]
    expected_size = len(windows) * FORECAST_BYTES
    if len(expected) != expected_size:
        return CheckResult([f"{describe(ref_key)}: {len(expected)} bytes, expected {expected_size}"], {})
    reference = floats(expected, PRED_LEN)
    failures, worst = [], {}
    for key in keys:
        data = outputs[key]
        if key[0] in PROGRAMS:
            if data != expected:
                failures.append(f"{describe(key)} differs from {describe(ref_key)}: "
                                f"{describe_mismatch(data, expected)}")
            continue
        if len(data) != expected_size:
            failures.append(f"{describe(key)}: {len(data)} bytes, expected {expected_size}")
            continue
        difference = relative_difference(floats(data, PRED_LEN), reference, windows)
        if np.isnan(difference).any():
            at = np.unravel_index(int(np.flatnonzero(np.isnan(difference))[0]), difference.shape)
            failures.append(f"{describe(key)}: not a number at {position(at)}")
            worst[key[0]] = float("nan")
            continue
        at = np.unravel_index(int(difference.argmax()), difference.shape)
        largest = float(difference[at])
        if not largest <= worst.get(key[0], 0.0):
            worst[key[0]] = largest
        if not largest <= AGREEMENT_TOLERANCE:
            value = floats(data, PRED_LEN)[at]
            failures.append(f"{describe(key)}: relative difference {largest:.3e} to {MAIN} at {position(at)} "
                            f"({value!r} instead of {reference[at]!r}), limit {AGREEMENT_TOLERANCE:g}")
    return CheckResult(failures, worst)


def describe(key: tuple[str, int | None, int, int]) -> str:
    runtime, batch, threads, round_index = key
    size = "" if batch is None else f"batch {batch}, "
    return f"{runtime} ({size}threads {threads}, round {round_index + 1})"


def position(at: tuple) -> str:
    w, t, v = (int(i) for i in at)
    return f"window {w} step {t} variable {v}"


# ---------------------------------------------------------------- runs

@dataclass
class Done:
    """A finished child process, with its peak resident size (NaN when it could not be taken)."""
    returncode: int
    stdout: str
    stderr: str
    peak_mb: float


# A process started straight from this one inherits, in its peak resident size, the size of
# this Python process at the fork; GNU time forks from a small process and reports the
# command's own peak.
GNU_TIME = "/usr/bin/time"


def run_child(cmd: list[str], cwd: Path | None = None, env: dict[str, str] | None = None) -> Done:
    """Runs cmd to its end, under GNU time when there is one, for its own peak resident size."""
    with tempfile.TemporaryDirectory(prefix="run.") as folder:
        peak_file = Path(folder) / "peak"
        timed = [GNU_TIME, "-f", "%M", "-o", str(peak_file), *cmd] if os.access(GNU_TIME, os.X_OK) else cmd
        try:
            done = subprocess.run(timed, cwd=cwd, env=env, capture_output=True, text=True)
        except OSError as e:
            raise BenchError(f"{cmd[0]}: {e.strerror}") from None
        lines = peak_file.read_text().split() if peak_file.exists() else []
        peak_mb = int(lines[-1]) / 1024 if lines and lines[-1].isdigit() else float("nan")
        return Done(done.returncode, done.stdout, done.stderr, peak_mb)


def figure_of(pattern: re.Pattern, cmd: list[str], done: Done) -> str:
    found = pattern.search(done.stderr + "\n" + done.stdout)
    if done.returncode != 0 or not found:
        raise BenchError(f"{' '.join(cmd)}: exit {done.returncode}\n{done.stderr.strip()}")
    return found.group(1)


@dataclass
class Pass:
    """One throughput run: its first pass, the pass after it (None until known) and its peak size."""
    first_ms: float
    warm_ms: float | None
    peak_mb: float


def run_program(name: str, build: str, data: str, windows: Path, threads: int, out: Path, repeats: int = 1
                ) -> tuple[float, float]:
    """predict_ms of --repeats `repeats` and the peak resident size in MB."""
    cmd = [program_path(build, name), "--data", data, "--windows", str(windows),
           "--threads", str(threads), "--repeats", str(repeats), "--out", str(out)]
    done = run_child(cmd)
    return float(figure_of(PREDICT_MS, cmd, done)), done.peak_mb


def torch_env(threads: int) -> dict[str, str]:
    return dict(os.environ, **MALLOC_ENV, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                PYTHONDONTWRITEBYTECODE="1")


def peer_command(runtime: str, model: Path, data: str, windows: Path, threads: int, batch: int, out: Path
                 ) -> tuple[list[str], dict[str, str] | None]:
    if runtime == ORT:
        return ["node", str(NODE_SCRIPT), str(model), str(windows), str(out), str(threads), str(batch)], None
    return ([sys.executable, "-m", "bench.side_by_side", "torch-forecast", runtime, data, str(windows), str(out),
             str(threads), str(batch)], torch_env(threads))


def run_peer(runtime: str, model: Path, data: str, windows: Path, threads: int, batch: int, out: Path) -> Pass:
    cmd, env = peer_command(runtime, model, data, windows, threads, batch, out)
    done = run_child(cmd, cwd=REPO, env=env)
    return Pass(float(figure_of(FIRST_MS, cmd, done)), float(figure_of(PREDICT_MS, cmd, done)), done.peak_mb)


def run_peer_latency(runtime: str, model: Path, data: str, windows: Path, threads: int, calls: int
                     ) -> tuple[float, list[float]]:
    """The first one-window call of a fresh process and `calls` more, each timed."""
    if runtime == ORT:
        cmd, env = ["node", str(NODE_SCRIPT), "--latency", str(model), str(windows), str(threads), str(calls)], None
    else:
        cmd = [sys.executable, "-m", "bench.side_by_side", "torch-latency", runtime, data, str(windows),
               str(threads), str(calls)]
        env = torch_env(threads)
    done = run_child(cmd, cwd=REPO, env=env)
    latencies = [float(ms) for ms in figure_of(LATENCY_MS, cmd, done).split(",")]
    return float(figure_of(FIRST_MS, cmd, done)), latencies


def make_windows(csv: str, split: str, count: int, tmp: Path) -> Path:
    """The first count windows of the split, by the project's own tool."""
    whole = tmp / "split.f32"
    cmd = [sys.executable, "-m", "datatools.make_windows", "--csv", os.path.abspath(csv),
           "--split", split, "--windows", str(whole)]
    done = subprocess.run(cmd, cwd=REPO, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    if done.returncode != 0:
        raise BenchError(f"making the windows failed: {done.stderr.strip()}")
    available = whole.stat().st_size // WINDOW_BYTES
    if count > available:
        raise BenchError(f"--windows {count}: the {split} split of {csv} has {available} windows")
    path = tmp / "windows.f32"
    with open(whole, "rb") as f:
        path.write_bytes(f.read(count * WINDOW_BYTES))
    whole.unlink()
    return path


def last_line(text: str) -> str:
    """The last non-blank line: the error itself, after any traceback."""
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else "no message"


# Which BLAS torch's dense layers end up in: the README's numbers assume Debian's
# OpenBLAS (libopenblas0-pthread) behind the libblas.so.3 alternative.
TORCH_PROBE = """
import torch
torch.ones(64, 64) @ torch.ones(64, 64)
blas = sorted({line.split()[-1] for line in open("/proc/self/maps") if "blas" in line.split("/")[-1]})
print(torch.__version__, ",".join(blas) or "none")
"""


def prepare_torch() -> str | None:
    """torch's version and BLAS, or None after saying why it cannot be used."""
    done = subprocess.run([sys.executable, "-c", TORCH_PROBE], capture_output=True, text=True, env=torch_env(1))
    if done.returncode != 0:
        print(f"PyTorch: not available ({last_line(done.stderr)}): PyTorch, TorchScript and ONNX Runtime "
              "are skipped")
        return None
    version, blas = done.stdout.split()
    if "openblas-pthread" not in blas:
        print(f"PyTorch: warning: torch uses {blas}, not Debian's OpenBLAS (libopenblas0-pthread)")
    return f"{version} with {blas}"


def prepare_ort(data: str, model: Path) -> str | None:
    """Export the network and load onnxruntime-node; its version, or None after saying why not."""
    try:
        done = subprocess.run(["node", str(NODE_SCRIPT), "--version"], capture_output=True, text=True)
    except OSError as e:
        print(f"ONNX Runtime: skipped: node cannot be run ({e.strerror}); install it with bench/setup.sh")
        return None
    if done.returncode != 0:
        print(f"ONNX Runtime: skipped: {last_line(done.stderr)}")
        return None
    version = done.stdout.strip()
    cmd = [sys.executable, "-m", "bench.side_by_side", "export-onnx", data, str(model)]
    exported = subprocess.run(cmd, cwd=REPO, capture_output=True, text=True,
                              env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    if exported.returncode != 0:
        print(f"ONNX Runtime: skipped: the ONNX export failed: {last_line(exported.stderr)}")
        return None
    return version


def write_plot(times: dict[TimeKey, list[float]], rows: list[Row], latency: list[LatencyRow],
               latency_calls: dict[tuple[str, int], list[float]], latency_means: dict[tuple[str, int], list],
               count: int, path: str, title: str, rounds: int) -> None:
    """Throughput (every round's warm pass at the best batch, the median joined) and latency (per call:
    the median, the whiskers from the fastest call to the 99th percentile, or every round's mean)."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 5))
    threads = sorted({row.threads for row in rows})
    present = [r for r in RUNTIMES if any(row.runtime == r for row in rows)]
    colours = {runtime: f"C{i}" for i, runtime in enumerate(RUNTIMES)}
    width = 0.6 / max(1, len(present))
    for i, runtime in enumerate(present):
        colour = colours[runtime]
        offset = (i - (len(present) - 1) / 2) * width
        mine = sorted((row for row in rows if row.runtime == runtime), key=lambda row: row.threads)
        left.plot([row.threads for row in mine], [row.windows_per_s for row in mine], marker="o", color=colour,
                  label=plot_label(runtime, rows))
        for row in mine:
            rates = [count / (ms / 1000) for ms in times[runtime, row.batch, row.threads]]
            left.scatter([row.threads + offset] * len(rates), rates, s=10, color=colour, alpha=0.5, linewidths=0)
        for row in (row for row in latency if row.runtime == runtime):
            x = row.threads + offset
            if row.p99_ms is None:
                means = [mean for mean, _ in latency_means[runtime, row.threads]]
                right.scatter([x] * len(means), means, s=10, color=colour, alpha=0.5, linewidths=0)
                right.plot([x], [row.median_ms], marker="s", color=colour)
            else:
                low = min(latency_calls[runtime, row.threads])
                right.errorbar([x], [row.median_ms], yerr=[[row.median_ms - low], [row.p99_ms - row.median_ms]],
                               marker="o", color=colour, capsize=3)
    left.set_xticks(threads)
    left.set_xlabel("threads")
    left.set_ylabel("windows per second (warm pass, best batch)")
    left.set_ylim(bottom=0)
    left.set_title(f"throughput: median, and a dot for each of {rounds_text(rounds)}", fontsize=10)
    right.set_xticks(threads)
    right.set_xlabel("threads")
    right.set_yscale("log")
    right.set_ylabel("ms per call of one window")
    right.set_title("latency: median, whiskers from the fastest call to p99;\n"
                    "programs (squares): the mean per call, a dot for each round", fontsize=10)
    for ax in (left, right):
        ax.grid(alpha=0.3)
    handles, labels = left.get_legend_handles_labels()
    # Below the axes, so that it covers no data.
    fig.legend(handles, labels, loc="lower center", ncol=min(3, len(labels)), frameon=False)
    fig.suptitle(title)
    fig.tight_layout(rect=(0, 0.12, 1, 1))
    fig.savefig(path, dpi=120)
    plt.close(fig)


def machine() -> dict[str, object]:
    """What a run on another machine needs to be compared with this one."""
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    libc, libc_version = platform.libc_ver()
    return {"cpu": cpu, "cores": os.cpu_count(), "affinity": len(os.sched_getaffinity(0)),
            "kernel": platform.release(), "libc": f"{libc} {libc_version}".strip(), "python": platform.python_version(),
            "numpy": np.__version__}


def source_revision() -> str:
    try:
        done = subprocess.run(["git", "-C", str(REPO), "describe", "--always", "--dirty"], capture_output=True,
                              text=True)
    except OSError:
        return "unknown"
    return done.stdout.strip() if done.returncode == 0 else "unknown"


def key_text(key: tuple) -> str:
    return "/".join(str(part) for part in key)


def rounds_text(rounds: int) -> str:
    return f"{rounds} round" if rounds == 1 else f"{rounds} rounds"


def load_text() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f} {five:.2f} {fifteen:.2f} (1, 5, 15 min) on {os.cpu_count()} cores"


def main(argv: list[str] | None = None) -> int:
    options = parse_args(argv)
    print(f"load average before: {load_text()}")
    with tempfile.TemporaryDirectory(prefix="side_by_side.") as tmp_name:
        tmp = Path(tmp_name)
        try:
            return measure(options, tmp)
        except BenchError as e:
            print(f"error: {e}", file=sys.stderr)
            return 1


def measure(options: Options, tmp: Path) -> int:
    load_before = os.getloadavg()
    windows_path = make_windows(options.csv, options.split, options.windows, tmp)
    windows = floats(windows_path.read_bytes(), SEQ_LEN)
    count = len(windows)
    one_path = tmp / "one.f32"
    one_path.write_bytes(windows_path.read_bytes()[:WINDOW_BYTES])
    runtimes = list(options.runtimes)

    versions = {"morv-patchtst source": source_revision()}
    if any(r in PEERS for r in runtimes):
        torch_version = prepare_torch()
        if torch_version is None:
            runtimes = [r for r in runtimes if r not in PEERS]
        else:
            versions["torch"] = torch_version
    model = tmp / "network.onnx"
    if ORT in runtimes:
        ort_version = prepare_ort(options.data, model)
        if ort_version is None:
            runtimes.remove(ORT)
        else:
            versions["onnxruntime-node"] = ort_version
    print(f"{options.data}: {count} windows of the {options.split} split, "
          f"threads {','.join(map(str, options.threads))}, "
          f"{rounds_text(options.rounds)}, batch {','.join(map(str, options.batch))} (peers)"
          + "".join(f"; {name} {version}" for name, version in versions.items() if name != "morv-patchtst source"))
    print(WARM_UP)

    entries = [("pass", runtime, batch) for runtime, batch in run_entries(runtimes, options.batch)]
    entries += [("latency", runtime, None) for runtime in runtimes]
    warm: dict[TimeKey, list[float]] = {(r, b, t): [] for _, r, b in entries if _ == "pass" for t in options.threads}
    first: dict[TimeKey, list[float]] = {key: [] for key in warm}
    peak: dict[TimeKey, list[float]] = {key: [] for key in warm}
    latency_first: dict[tuple[str, int], list[float]] = {(r, t): [] for r in runtimes for t in options.threads}
    latency_calls: dict[tuple[str, int], list[float]] = {key: [] for key in latency_first}
    latency_means: dict[tuple[str, int], list[tuple[float, int]]] = {key: [] for key in latency_first}
    files: dict[tuple[str, int | None, int, int], Path] = {}
    # Further program files and what each must equal (None: the first forecast of the reference file).
    same_as: list[tuple[str, Path, Path | None]] = []
    calls = options.latency_calls
    for round_index in range(options.rounds):
        for threads in options.threads:
            for kind, runtime, batch in round_order(entries, round_index):
                name = f"{runtime}-b{batch_text(batch)}-t{threads}-r{round_index}"
                if kind == "latency" and runtime in PROGRAMS:
                    out = tmp / f"{name}-one.f32"
                    once, _ = run_program(runtime, options.build, options.data, one_path, threads, out)
                    total, _ = run_program(runtime, options.build, options.data, one_path, threads,
                                           tmp / f"{name}-many.f32", calls + 1)
                    latency_first[runtime, threads].append(once)
                    latency_means[runtime, threads].append(((total - once) / calls, calls))
                    same_as.append((f"{runtime} (one window, threads {threads}, round {round_index + 1})", out,
                                    None))
                    same_as.append((f"{runtime} (one window, --repeats {calls + 1}, threads {threads}, "
                                    f"round {round_index + 1})", tmp / f"{name}-many.f32", out))
                    print(f"round {round_index + 1} threads {threads} {runtime} latency: first {once:.3f} ms, "
                          f"{(total - once) / calls:.3f} ms per call after it", file=sys.stderr)
                    continue
                if kind == "latency":
                    once, timed = run_peer_latency(runtime, model, options.data, one_path, threads, calls)
                    latency_first[runtime, threads].append(once)
                    latency_calls[runtime, threads] += timed
                    print(f"round {round_index + 1} threads {threads} {runtime} latency: first {once:.3f} ms, "
                          f"median {statistics.median(timed):.3f} ms of {len(timed)} calls", file=sys.stderr)
                    continue
                size = "" if batch is None else f" batch {batch}"
                out = tmp / f"{name}.f32"
                if runtime in PROGRAMS:
                    # The two runs of a pair take turns in coming first.
                    twice_out = tmp / f"{name}-twice.f32"
                    if round_index % 2 == 0:
                        once, once_mb = run_program(runtime, options.build, options.data, windows_path, threads, out)
                    twice, twice_mb = run_program(runtime, options.build, options.data, windows_path, threads,
                                                  twice_out, 2)
                    if round_index % 2 == 1:
                        once, once_mb = run_program(runtime, options.build, options.data, windows_path, threads, out)
                    result = Pass(once, twice - once, max(once_mb, twice_mb))
                    same_as.append((f"{runtime} (--repeats 2, threads {threads}, round {round_index + 1})",
                                    twice_out, out))
                else:
                    result = run_peer(runtime, model, options.data, windows_path, threads, batch, out)
                warm[runtime, batch, threads].append(result.warm_ms)
                first[runtime, batch, threads].append(result.first_ms)
                peak[runtime, batch, threads].append(result.peak_mb)
                files[runtime, batch, threads, round_index] = out
                print(f"round {round_index + 1} threads {threads} {runtime}{size}: first {result.first_ms:.3f} ms, "
                      f"warm {result.warm_ms:.3f} ms, peak {result.peak_mb:.1f} MB", file=sys.stderr)
    load_after = os.getloadavg()
    print(f"load average after: {load_text()}")

    rows = summarize(warm, count, first, peak)
    print(f"\nmedian of {rounds_text(options.rounds)}, {count} windows per run: the warm pass (median ms), the "
          f"first pass of a fresh process (first ms) and the peak resident size of the process; the peers at their "
          f"best batch size")
    print(format_table(rows, options.threads[0]))
    batch_table = format_batch_table(warm)
    if batch_table:
        print("\nmedian warm ms at every batch size (* the best, used above)")
        print(batch_table)
    latency = summarize_latency(latency_first, latency_calls, latency_means)
    print(f"\nlatency, one window per call: the first call of a fresh process (median of "
          f"{rounds_text(options.rounds)}), then {calls} calls per round")
    print(format_latency_table(latency))

    result = check_forecasts({key: path.read_bytes() for key, path in files.items()}, windows)
    failures = list(result.failures)
    reference = next((path for key, path in sorted(files.items(), key=lambda item: sort_key(*item[0]))
                      if key[0] == MAIN), None)
    first_forecast = b"" if reference is None else reference.read_bytes()[:FORECAST_BYTES]
    for what, path, expected in same_as:
        wanted = first_forecast if expected is None else expected.read_bytes()
        if path.read_bytes() != wanted:
            failures.append(f"{what} differs: {describe_mismatch(path.read_bytes(), wanted)}")

    record = {
        "machine": machine(), "load_average": {"before": load_before, "after": load_after},
        "versions": versions, "options": vars(options) | {"runtimes": runtimes}, "windows": count,
        "warm_up": WARM_UP,
        "throughput": [{"runtime": r, "batch": b, "threads": t, "first_ms": first[r, b, t], "warm_ms": warm[r, b, t],
                        "peak_mb": peak[r, b, t]} for r, b, t in sorted(warm, key=lambda k: sort_key(*k))],
        "latency": [{"runtime": r, "threads": t, "first_ms": latency_first[r, t], "calls_ms": latency_calls[r, t],
                     "mean_ms_per_round": [mean for mean, _ in latency_means[r, t]]}
                    for r, t in sorted(latency_first, key=lambda k: sort_key(k[0], None, k[1]))],
        "summary": [vars(row) for row in rows], "latency_summary": [vars(row) for row in latency],
        "checks": {"largest_relative_difference": result.worst, "failures": failures},
    }
    json_path = options.json or (str(Path(options.plot).with_suffix(".json")) if options.plot else None)
    if options.plot:
        write_plot(warm, rows, latency, latency_calls, latency_means, count, options.plot,
                   f"{options.data}, {count} windows of the {options.split} split", options.rounds)
        print(f"plot: {options.plot}")
    if json_path:
        Path(json_path).write_text(json.dumps(record, indent=1) + "\n")
        print(f"record: {json_path}")

    for runtime, largest in result.worst.items():
        print(f"{runtime}: largest relative difference to {MAIN} {largest:.3e} (limit {AGREEMENT_TOLERANCE:g})")
    if failures:
        print("forecast check failed:")
        for failure in failures:
            print(f"  {failure}")
        return 1
    programs = [r for r in runtimes if r in PROGRAMS]
    print(f"forecasts: {' and '.join(programs)} byte-identical across thread counts, rounds and repeats"
          + (f"; {', '.join(r for r in runtimes if r not in PROGRAMS)} within "
             f"{AGREEMENT_TOLERANCE:g} of {MAIN} at every batch size" if len(programs) < len(runtimes) else ""))
    return 0


# ---------------------------------------------------------------- child processes

def load_network(dataset: str):
    from training.model import PatchTST, load_canonical_block

    model = PatchTST()
    load_canonical_block(model, np.fromfile(block_path(dataset), dtype="<f4"))
    return model.eval()


def torch_model(runtime: str, dataset: str, example):
    """The eager module, or for torchscript the module traced on `example`, frozen and optimised for inference."""
    import torch

    model = load_network(dataset)
    if runtime != SCRIPT:
        return model
    with torch.no_grad():
        traced = torch.jit.trace(model, example)
        return torch.jit.optimize_for_inference(torch.jit.freeze(traced))


def torch_forecast(runtime: str, dataset: str, windows_path: str, out_path: str, threads: int, batch: int) -> int:
    """Child: forecast the windows file twice with PyTorch or TorchScript, nothing run before; prints the first
    pass's time and the second's (predict_ms), prediction only, and writes the second pass's forecasts."""
    import torch

    torch.set_num_threads(threads)
    windows = torch.from_numpy(floats(Path(windows_path).read_bytes(), SEQ_LEN).copy())
    batches = list(windows.split(batch))
    model = torch_model(runtime, dataset, batches[0])
    times = []
    with torch.inference_mode():
        for _ in range(2):
            start = time.perf_counter()
            forecasts = [model(b) for b in batches]
            times.append((time.perf_counter() - start) * 1000)
    Path(out_path).write_bytes(torch.cat(forecasts).numpy().astype("<f4").tobytes())
    print(f"first_ms={times[0]:.3f} predict_ms={times[1]:.3f}")
    return 0


def torch_latency(runtime: str, dataset: str, windows_path: str, threads: int, calls: int) -> int:
    """Child: the first window, one per call: the first call of the process, then `calls` more, each timed."""
    import torch

    torch.set_num_threads(threads)
    window = torch.from_numpy(floats(Path(windows_path).read_bytes(), SEQ_LEN)[:1].copy())
    model = torch_model(runtime, dataset, window)
    times = []
    with torch.inference_mode():
        for _ in range(calls + 1):
            start = time.perf_counter()
            model(window)
            times.append((time.perf_counter() - start) * 1000)
    print(f"first_ms={times[0]:.4f} latency_ms={','.join(f'{ms:.4f}' for ms in times[1:])}")
    return 0


def export_onnx(dataset: str, out_path: str) -> int:
    """Child: the PyTorch network as ONNX with a dynamic batch axis."""
    import onnx
    import torch
    from torch.onnx import symbolic_helper

    from training.model import N_PATCHES, PATCH_LEN, STRIDE

    # The exporter cannot unfold a dimension whose length depends on the batch size
    # (the end padding is an expand by the batch); the patches are a fixed gather.
    @symbolic_helper.parse_args("v", "i", "i", "i")
    def unfold(g, x, dim, size, step):
        if (size, step) != (PATCH_LEN, STRIDE):
            raise RuntimeError(f"unfold({size}, {step}): only the patching unfold ({PATCH_LEN}, {STRIDE}) is known")
        index = torch.arange(N_PATCHES)[:, None] * STRIDE + torch.arange(PATCH_LEN)
        return g.op("Gather", x, g.op("Constant", value_t=index), axis_i=dim)

    opset = 17
    torch.onnx.register_custom_op_symbolic("aten::unfold", unfold, opset)
    model = load_network(dataset)
    torch.onnx.export(model, torch.zeros(2, SEQ_LEN, N_VARS), out_path, opset_version=opset,
                      input_names=["windows"], output_names=["forecasts"],
                      dynamic_axes={"windows": {0: "batch"}, "forecasts": {0: "batch"}})
    onnx.checker.check_model(onnx.load(out_path))
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "torch-forecast":
        kind, dataset, windows_file, out_file, n_threads, n_batch = sys.argv[2:8]
        sys.exit(torch_forecast(kind, dataset, windows_file, out_file, int(n_threads), int(n_batch)))
    if len(sys.argv) > 1 and sys.argv[1] == "torch-latency":
        kind, dataset, windows_file, n_threads, n_calls = sys.argv[2:7]
        sys.exit(torch_latency(kind, dataset, windows_file, int(n_threads), int(n_calls)))
    if len(sys.argv) > 1 and sys.argv[1] == "export-onnx":
        sys.exit(export_onnx(sys.argv[2], sys.argv[3]))
    sys.exit(main())
