"""The tables printed after the rounds: throughput at the best batch, every batch size, and latency."""

from __future__ import annotations

from .runtimes import MAIN, TimeKey, batch_text, sort_key
from .summary import LatencyRow, Row, best_batches, medians_of


def rounds_text(rounds: int) -> str:
    return f"{rounds} round" if rounds == 1 else f"{rounds} rounds"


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


def format_latency_table(rows: list[LatencyRow]) -> str:
    lines = [f"{'runtime':<22} {'threads':>7} {'first ms':>10} {'median ms':>10} {'p99 ms':>8} {'calls':>7}  how"]
    for row in rows:
        p99 = "-" if row.p99_ms is None else f"{row.p99_ms:.3f}"
        how = "mean of --repeats" if row.p99_ms is None else "each call timed"
        lines.append(f"{row.runtime:<22} {row.threads:>7} {row.first_ms:>10.3f} {row.median_ms:>10.3f} {p99:>8} "
                     f"{row.calls:>7}  {how}")
    return "\n".join(lines)


def print_tables(rows: list[Row], warm: dict[TimeKey, list[float]], latency: list[LatencyRow], count: int,
                 rounds: int, base_threads: int, latency_calls: int) -> None:
    """The three tables, each under a line that says what its figures are."""
    print(f"\nmedian of {rounds_text(rounds)}, {count} windows per run: the warm pass (median ms), the "
          f"first pass of a fresh process (first ms) and the peak resident size of the process; the peers at their "
          f"best batch size")
    print(format_table(rows, base_threads))
    batch_table = format_batch_table(warm)
    if batch_table:
        print("\nmedian warm ms at every batch size (* the best, used above)")
        print(batch_table)
    print(f"\nlatency, one window per call: the first call of a fresh process (median of "
          f"{rounds_text(rounds)}), then {latency_calls} calls per round")
    print(format_latency_table(latency))
