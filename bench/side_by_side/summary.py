"""The figures over the rounds: medians, the best batch size of each peer, percentiles, and the rows of the
throughput and latency tables."""

from __future__ import annotations

import statistics
from dataclasses import dataclass

from .runtimes import MAIN, RUNTIMES, TimeKey, sort_key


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
