"""The plot: throughput and latency against threads, a colour per runtime, every round drawn."""

from __future__ import annotations

from .runtimes import RUNTIMES, TimeKey
from .summary import LatencyRow, Row
from .tables import rounds_text

# A runtime keeps its colour whichever others are left out.
COLOURS = {runtime: f"C{i}" for i, runtime in enumerate(RUNTIMES)}


def plot_label(runtime: str, rows: list[Row]) -> str:
    """The runtime with its best batch at each thread count of its line, once if always the same."""
    batches = [row.batch for row in sorted(rows, key=lambda row: row.threads) if row.runtime == runtime]
    if not batches or None in batches:
        return runtime
    if len(set(batches)) == 1:
        return f"{runtime} (batch {batches[0]})"
    return f"{runtime} (batch {' / '.join(map(str, batches))})"


def write_plot(times: dict[TimeKey, list[float]], rows: list[Row], latency: list[LatencyRow],
               latency_calls: dict[tuple[str, int], list[float]], latency_means: dict[tuple[str, int], list],
               count: int, path: str, title: str, rounds: int) -> None:
    """Throughput (every round's warm pass at the best batch, the median joined) and latency (per call:
    the median, the whiskers from the fastest call to the 99th percentile, or every round's mean)."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 5))
    present = [r for r in RUNTIMES if any(row.runtime == r for row in rows)]
    width = 0.6 / max(1, len(present))
    for i, runtime in enumerate(present):
        # Side by side at each thread count, so that the runtimes' dots do not cover each other.
        offset = (i - (len(present) - 1) / 2) * width
        draw_throughput(left, runtime, rows, times, count, offset)
        draw_latency(right, runtime, latency, latency_calls, latency_means, offset)
    label_axes(left, right, sorted({row.threads for row in rows}), rounds)
    handles, labels = left.get_legend_handles_labels()
    # Below the axes, so that it covers no data.
    fig.legend(handles, labels, loc="lower center", ncol=min(3, len(labels)), frameon=False)
    fig.suptitle(title)
    fig.tight_layout(rect=(0, 0.12, 1, 1))
    fig.savefig(path, dpi=120)
    plt.close(fig)


def draw_throughput(ax, runtime: str, rows: list[Row], times: dict[TimeKey, list[float]], count: int,
                    offset: float) -> None:
    """The runtime's windows per second at its best batch: the medians joined, a dot for each round."""
    colour = COLOURS[runtime]
    mine = sorted((row for row in rows if row.runtime == runtime), key=lambda row: row.threads)
    ax.plot([row.threads for row in mine], [row.windows_per_s for row in mine], marker="o", color=colour,
            label=plot_label(runtime, rows))
    for row in mine:
        rates = [count / (ms / 1000) for ms in times[runtime, row.batch, row.threads]]
        ax.scatter([row.threads + offset] * len(rates), rates, s=10, color=colour, alpha=0.5, linewidths=0)


def draw_latency(ax, runtime: str, latency: list[LatencyRow], latency_calls: dict[tuple[str, int], list[float]],
                 latency_means: dict[tuple[str, int], list], offset: float) -> None:
    """The runtime's ms per call: a peer's median with whiskers, a program's rounds' means and their median."""
    colour = COLOURS[runtime]
    for row in (row for row in latency if row.runtime == runtime):
        x = row.threads + offset
        if row.p99_ms is None:
            means = [mean for mean, _ in latency_means[runtime, row.threads]]
            ax.scatter([x] * len(means), means, s=10, color=colour, alpha=0.5, linewidths=0)
            ax.plot([x], [row.median_ms], marker="s", color=colour)
        else:
            low = min(latency_calls[runtime, row.threads])
            ax.errorbar([x], [row.median_ms], yerr=[[row.median_ms - low], [row.p99_ms - row.median_ms]],
                        marker="o", color=colour, capsize=3)


def label_axes(left, right, threads: list[int], rounds: int) -> None:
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
