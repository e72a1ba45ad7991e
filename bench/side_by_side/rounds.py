"""The rounds: what runs, in which order, and every run's figures and forecast files kept by what ran."""

from __future__ import annotations

import statistics
import sys
from dataclasses import dataclass, field
from pathlib import Path

from .arguments import Options
from .peers import run_peer, run_peer_latency
from .program import Program
from .runtimes import PROGRAMS, Pass, RunKey, TimeKey, batch_text

WARM_UP = ("warm-up: none before the timed phase, for every runtime; first = the first pass (or call) of a "
           "fresh process, warm = the pass (or calls) after it")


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


@dataclass(frozen=True)
class Bench:
    """What every run reads: the command line and the input files, and where the forecasts go."""
    options: Options
    windows: Path      # the first --windows windows of the split
    one_window: Path   # the first of them alone, for latency
    onnx_model: Path   # the network as ONNX Runtime runs it
    folder: Path


@dataclass(frozen=True)
class Run:
    """One run of one round: a runtime at a batch size (None for the programs) on a number of threads."""
    runtime: str
    batch: int | None
    threads: int
    round_index: int

    @property
    def key(self) -> RunKey:
        return (self.runtime, self.batch, self.threads, self.round_index)

    @property
    def heading(self) -> str:
        return f"round {self.round_index + 1} threads {self.threads} {self.runtime}"

    def file(self, bench: Bench, suffix: str = "") -> Path:
        name = f"{self.runtime}-b{batch_text(self.batch)}-t{self.threads}-r{self.round_index}"
        return bench.folder / f"{name}{suffix}.f32"

    def program(self, bench: Bench) -> Program:
        return Program(self.runtime, bench.options.build, bench.options.data, self.threads)


@dataclass
class Measurements:
    """Every round's figures, listed under what ran, and the forecast files to check."""
    warm: dict[TimeKey, list[float]]   # the pass after the first, ms
    first: dict[TimeKey, list[float]]  # the first pass of a fresh process, ms
    peak: dict[TimeKey, list[float]]   # the peak resident size, MB
    latency_first: dict[tuple[str, int], list[float]]   # the first one-window call, ms
    latency_calls: dict[tuple[str, int], list[float]]   # peers: every call after it, ms
    latency_means: dict[tuple[str, int], list[tuple[float, int]]]  # programs: (mean ms per call, calls) a round
    files: dict[RunKey, Path] = field(default_factory=dict)  # each throughput run's forecasts
    # Further program files and what each must equal (None: the first forecast of the reference file).
    same_as: list[tuple[str, Path, Path | None]] = field(default_factory=list)

    @classmethod
    def empty(cls, passes: list[tuple[str, int | None]], runtimes: list[str], threads: list[int]) -> Measurements:
        warm = {(r, b, t): [] for r, b in passes for t in threads}
        latency_first = {(r, t): [] for r in runtimes for t in threads}
        return cls(warm, {key: [] for key in warm}, {key: [] for key in warm}, latency_first,
                   {key: [] for key in latency_first}, {key: [] for key in latency_first})

    def add_pass(self, run: Run, result: Pass, out: Path) -> None:
        key = (run.runtime, run.batch, run.threads)
        self.warm[key].append(result.warm_ms)
        self.first[key].append(result.first_ms)
        self.peak[key].append(result.peak_mb)
        self.files[run.key] = out


def run_rounds(bench: Bench, runtimes: list[str]) -> Measurements:
    """Every round: at each thread count, each entry in the round's order, then one latency run a runtime."""
    passes = run_entries(runtimes, bench.options.batch)
    entries = [("pass", runtime, batch) for runtime, batch in passes]
    entries += [("latency", runtime, None) for runtime in runtimes]
    found = Measurements.empty(passes, runtimes, bench.options.threads)
    for round_index in range(bench.options.rounds):
        for threads in bench.options.threads:
            for kind, runtime, batch in round_order(entries, round_index):
                run = Run(runtime, batch, threads, round_index)
                if kind == "pass":
                    measure_pass(bench, run, found)
                elif runtime in PROGRAMS:
                    measure_program_latency(bench, run, found)
                else:
                    measure_peer_latency(bench, run, found)
    return found


def measure_pass(bench: Bench, run: Run, found: Measurements) -> None:
    """All the windows, twice: the first pass and the warm one."""
    out = run.file(bench)
    if run.runtime in PROGRAMS:
        twice_out = run.file(bench, "-twice")
        # The two runs of a pair take turns in coming first.
        result = run.program(bench).warm_pass(bench.windows, out, twice_out, once_first=run.round_index % 2 == 0)
        found.same_as.append((f"{run.runtime} (--repeats 2, threads {run.threads}, round {run.round_index + 1})",
                              twice_out, out))
    else:
        result = run_peer(run.runtime, bench.onnx_model, bench.options.data, bench.windows, run.threads, run.batch,
                          out)
    found.add_pass(run, result, out)
    size = "" if run.batch is None else f" batch {run.batch}"
    print(f"{run.heading}{size}: first {result.first_ms:.3f} ms, warm {result.warm_ms:.3f} ms, "
          f"peak {result.peak_mb:.1f} MB", file=sys.stderr)


def measure_program_latency(bench: Bench, run: Run, found: Measurements) -> None:
    """The first window alone: one call, then as many more as --latency-calls, whose mean is a difference."""
    calls = bench.options.latency_calls
    out, many_out = run.file(bench, "-one"), run.file(bench, "-many")
    once, mean = run.program(bench).latency(bench.one_window, out, many_out, calls)
    found.latency_first[run.runtime, run.threads].append(once)
    found.latency_means[run.runtime, run.threads].append((mean, calls))
    where = f"threads {run.threads}, round {run.round_index + 1}"
    found.same_as.append((f"{run.runtime} (one window, {where})", out, None))
    found.same_as.append((f"{run.runtime} (one window, --repeats {calls + 1}, {where})", many_out, out))
    print(f"{run.heading} latency: first {once:.3f} ms, {mean:.3f} ms per call after it", file=sys.stderr)


def measure_peer_latency(bench: Bench, run: Run, found: Measurements) -> None:
    """The first window alone: the first call, then --latency-calls more, each timed."""
    once, timed = run_peer_latency(run.runtime, bench.onnx_model, bench.options.data, bench.one_window,
                                   run.threads, bench.options.latency_calls)
    found.latency_first[run.runtime, run.threads].append(once)
    found.latency_calls[run.runtime, run.threads] += timed
    print(f"{run.heading} latency: first {once:.3f} ms, median {statistics.median(timed):.3f} ms of "
          f"{len(timed)} calls", file=sys.stderr)
