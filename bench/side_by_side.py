"""Time both programs, PyTorch and ONNX Runtime on the same ETT windows, side by side.

    /usr/bin/python3 -m bench.side_by_side --build BUILD --csv ETTh1.csv [--data ETTh1]
        [--split test] [--windows 1000] [--threads 1,2] [--rounds 5] [--batch 8,16,32,64,256]
        [--runtimes morv-patchtst,morv-patchtst-looped,pytorch,onnxruntime] [--plot FILE.png]

The windows are the first N of the split, made by datatools.make_windows. PyTorch's
and ONNX Runtime's speed depends strongly on the batch size (windows per call), and
each is best at a different one for each thread count, so both run at every --batch
size and are compared at their best. In every round, for every thread count, each
program forecasts all the windows once and PyTorch and ONNX Runtime once per batch
size; each (runtime, batch) is one place in an order that rotates by one place each
round, so no run always comes first or right after another. Every run is its own
process and reports its prediction time alone (no loading, no file I/O):

- morv-patchtst, morv-patchtst-looped: their predict_ms (--threads T); they take the
  whole file and have no batch size.
- pytorch: training/model.py in eval mode under inference_mode, float32, in batches
  of B windows, torch.set_num_threads(T) and OPENBLAS_NUM_THREADS=T, with the
  README's MALLOC_* settings. One batch is run before the timed phase.
- onnxruntime: the same network exported once per run to ONNX (dynamic batch axis),
  run by onnxruntime-node (bench/onnxruntime_forecast.mjs), CPU execution provider,
  intra-op threads T, inter-op threads 1, batches of B windows, one warm-up batch.

The main table has one row per (runtime, threads). For PyTorch and ONNX Runtime the
row is the batch size with the lowest median time at that thread count (a tie goes
to the smaller batch), named in the batch column. Each row gives the median time, the
windows per second it means, the time relative to morv-patchtst at the same thread
count and the speed-up over the runtime's own best time at the fewest threads. A
second table gives the median time of PyTorch and ONNX Runtime at every batch size
and thread count, the chosen ones starred. The plot draws the best-batch line of each
runtime. PyTorch or ONNX Runtime that cannot be loaded is reported and left out.
Every forecast is checked: the two programs' files must be byte-identical across
programs, thread counts and rounds, and PyTorch's and ONNX Runtime's, at every batch
size, must agree with morv-patchtst's within the fixtures' relative limit. A failed
check exits with status 1.
"""

from __future__ import annotations

import argparse
import os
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
TORCH, ORT = "pytorch", "onnxruntime"
RUNTIMES = (*PROGRAMS, TORCH, ORT)
DEFAULT_BATCHES = [8, 16, 32, 64, 256]
NODE_SCRIPT = REPO / "bench" / "onnxruntime_forecast.mjs"
# The README's allocator settings: freed memory stays with the process, so a batch's
# tensors do not go back to the kernel and fault in again for the next batch.
MALLOC_ENV = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": "100000000000", "MALLOC_TOP_PAD_": "1000000000"}
PREDICT_MS = re.compile(r"predict_ms=([0-9]+(?:\.[0-9]+)?)")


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
    plot: str | None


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
                   help="comma-separated batch sizes: windows per PyTorch / ONNX Runtime call, each one "
                        "timed (the programs take the whole file)")
    p.add_argument("--runtimes", type=runtime_list, default=list(RUNTIMES),
                   help=f"comma-separated subset of {','.join(RUNTIMES)}")
    p.add_argument("--plot", metavar="FILE.png", help="write windows/s against threads as a PNG")
    args = p.parse_args(argv)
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


def summarize(times: dict[TimeKey, list[float]], count: int) -> list[Row]:
    """One row per (runtime, threads) that has times, at its best batch, in runtime then thread order."""
    medians = medians_of(times)
    best = best_batches(medians)

    def best_ms(runtime: str, threads: int) -> float:
        return medians[runtime, best[runtime, threads], threads]

    rows = []
    for runtime in [r for r in RUNTIMES if any(key[0] == r for key in best)]:
        threads = sorted(t for r, t in best if r == runtime)
        base = best_ms(runtime, threads[0])
        for t in threads:
            ms = best_ms(runtime, t)
            main = best_ms(MAIN, t) if (MAIN, t) in best else None
            rows.append(Row(runtime, best[runtime, t], t, ms, count / (ms / 1000),
                            None if main is None else ms / main, None if t == threads[0] else base / ms))
    return rows


def format_table(rows: list[Row], base_threads: int) -> str:
    def ratio(x: float | None) -> str:
        return "-" if x is None else f"{x:.2f}"

    header = (f"{'runtime':<22} {'threads':>7} {'batch':>6} {'median ms':>11} {'windows/s':>10} "
              f"{'time / ' + MAIN:>21} {f'speed-up vs {base_threads}t':>16}")
    lines = [header]
    for row in rows:
        lines.append(f"{row.runtime:<22} {row.threads:>7} {batch_text(row.batch):>6} {row.median_ms:>11.1f} "
                     f"{row.windows_per_s:>10.1f} {ratio(row.vs_main):>21} {ratio(row.speedup):>16}")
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

def parse_predict_ms(cmd: list[str], done: subprocess.CompletedProcess) -> float:
    found = PREDICT_MS.search(done.stderr + "\n" + done.stdout)
    if done.returncode != 0 or not found:
        raise BenchError(f"{' '.join(cmd)}: exit {done.returncode}\n{done.stderr.strip()}")
    return float(found.group(1))


def run_program(name: str, build: str, data: str, windows: Path, threads: int, out: Path) -> float:
    cmd = [program_path(build, name), "--data", data, "--windows", str(windows),
           "--threads", str(threads), "--out", str(out)]
    return parse_predict_ms(cmd, subprocess.run(cmd, capture_output=True, text=True))


def torch_env(threads: int) -> dict[str, str]:
    return dict(os.environ, **MALLOC_ENV, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                PYTHONDONTWRITEBYTECODE="1")


def run_torch(data: str, windows: Path, threads: int, batch: int, out: Path) -> float:
    cmd = [sys.executable, "-m", "bench.side_by_side", "torch-forecast", data, str(windows), str(out),
           str(threads), str(batch)]
    return parse_predict_ms(cmd, subprocess.run(cmd, cwd=REPO, capture_output=True, text=True,
                                                env=torch_env(threads)))


def run_ort(model: Path, windows: Path, threads: int, batch: int, out: Path) -> float:
    cmd = ["node", str(NODE_SCRIPT), str(model), str(windows), str(out), str(threads), str(batch)]
    return parse_predict_ms(cmd, subprocess.run(cmd, capture_output=True, text=True))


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
        print(f"PyTorch: not available ({last_line(done.stderr)}): PyTorch and ONNX Runtime are skipped")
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


def write_plot(rows: list[Row], path: str, title: str, rounds: int) -> None:
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    threads = sorted({row.threads for row in rows})
    for runtime in [r for r in RUNTIMES if any(row.runtime == r for row in rows)]:
        mine = [row for row in rows if row.runtime == runtime]
        ax.plot([row.threads for row in mine], [row.windows_per_s for row in mine], marker="o",
                label=plot_label(runtime, rows))
    ax.set_xticks(threads)
    ax.set_xlabel("threads")
    ax.set_ylabel(f"windows per second (median of {rounds_text(rounds)}, best batch)")
    ax.set_ylim(bottom=0)
    ax.set_title(title)
    ax.grid(alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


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
    windows_path = make_windows(options.csv, options.split, options.windows, tmp)
    windows = floats(windows_path.read_bytes(), SEQ_LEN)
    count = len(windows)
    runtimes = list(options.runtimes)

    versions = []
    if TORCH in runtimes or ORT in runtimes:
        torch_version = prepare_torch()
        if torch_version is None:
            runtimes = [r for r in runtimes if r not in (TORCH, ORT)]
        else:
            versions.append(f"torch {torch_version}")
    model = tmp / "network.onnx"
    if ORT in runtimes:
        ort_version = prepare_ort(options.data, model)
        if ort_version is None:
            runtimes.remove(ORT)
        else:
            versions.append(f"onnxruntime-node {ort_version}")
    print(f"{options.data}: {count} windows of the {options.split} split, "
          f"threads {','.join(map(str, options.threads))}, "
          f"{rounds_text(options.rounds)}, batch {','.join(map(str, options.batch))} (PyTorch, ONNX Runtime)"
          + (f"; {', '.join(versions)}" if versions else ""))

    entries = run_entries(runtimes, options.batch)
    times: dict[TimeKey, list[float]] = {(r, b, t): [] for r, b in entries for t in options.threads}
    files: dict[tuple[str, int | None, int, int], Path] = {}
    for round_index in range(options.rounds):
        for threads in options.threads:
            for runtime, batch in round_order(entries, round_index):
                size = "" if batch is None else f" batch {batch}"
                out = tmp / f"{runtime}-b{batch_text(batch)}-t{threads}-r{round_index}.f32"
                if runtime in PROGRAMS:
                    ms = run_program(runtime, options.build, options.data, windows_path, threads, out)
                elif runtime == TORCH:
                    ms = run_torch(options.data, windows_path, threads, batch, out)
                else:
                    ms = run_ort(model, windows_path, threads, batch, out)
                times[runtime, batch, threads].append(ms)
                files[runtime, batch, threads, round_index] = out
                print(f"round {round_index + 1} threads {threads} {runtime}{size}: {ms:.3f} ms", file=sys.stderr)
    print(f"load average after: {load_text()}")

    rows = summarize(times, count)
    print(f"\nmedian of {rounds_text(options.rounds)}, {count} windows per run, PyTorch and ONNX Runtime at their "
          f"best batch size")
    print(format_table(rows, options.threads[0]))
    batch_table = format_batch_table(times)
    if batch_table:
        print("\nmedian ms at every batch size (* the best, used above)")
        print(batch_table)
    if options.plot:
        write_plot(rows, options.plot, f"{options.data}, {count} windows of the {options.split} split", options.rounds)
        print(f"plot: {options.plot}")

    result = check_forecasts({key: path.read_bytes() for key, path in files.items()}, windows)
    for runtime, largest in result.worst.items():
        print(f"{runtime}: largest relative difference to {MAIN} {largest:.3e} (limit {AGREEMENT_TOLERANCE:g})")
    if result.failures:
        print("forecast check failed:")
        for failure in result.failures:
            print(f"  {failure}")
        return 1
    programs = [r for r in runtimes if r in PROGRAMS]
    print(f"forecasts: {' and '.join(programs)} byte-identical across thread counts and rounds"
          + (f"; {', '.join(r for r in runtimes if r not in PROGRAMS)} within "
             f"{AGREEMENT_TOLERANCE:g} of {MAIN} at every batch size" if len(programs) < len(runtimes) else ""))
    return 0


# ---------------------------------------------------------------- child processes

def load_network(dataset: str):
    from training.model import PatchTST, load_canonical_block

    model = PatchTST()
    load_canonical_block(model, np.fromfile(block_path(dataset), dtype="<f4"))
    return model.eval()


def torch_forecast(dataset: str, windows_path: str, out_path: str, threads: int, batch: int) -> int:
    """Child: forecast the windows file with PyTorch; prints predict_ms (prediction only)."""
    import torch

    torch.set_num_threads(threads)
    model = load_network(dataset)
    windows = torch.from_numpy(floats(Path(windows_path).read_bytes(), SEQ_LEN).copy())
    batches = list(windows.split(batch))
    with torch.inference_mode():
        model(batches[0])  # first call allocates and picks kernels
        start = time.perf_counter()
        forecasts = [model(b) for b in batches]
        ms = (time.perf_counter() - start) * 1000
    Path(out_path).write_bytes(torch.cat(forecasts).numpy().astype("<f4").tobytes())
    print(f"predict_ms={ms:.3f}")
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
        dataset, windows_file, out_file, n_threads, n_batch = sys.argv[2:7]
        sys.exit(torch_forecast(dataset, windows_file, out_file, int(n_threads), int(n_batch)))
    if len(sys.argv) > 1 and sys.argv[1] == "export-onnx":
        sys.exit(export_onnx(sys.argv[2], sys.argv[3]))
    sys.exit(main())
