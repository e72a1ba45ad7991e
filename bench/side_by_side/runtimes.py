"""The runtimes compared, in the order every table lists them, and what a throughput run of any of them gives."""

from __future__ import annotations

from dataclasses import dataclass

MAIN = "morv-patchtst"
PROGRAMS = (MAIN, "morv-patchtst-looped")
TORCH, SCRIPT, ORT = "pytorch", "torchscript", "onnxruntime"
PEERS = (TORCH, SCRIPT, ORT)
RUNTIMES = (*PROGRAMS, *PEERS)

# A run's times are kept under (runtime, batch, threads); the programs' batch is None.
TimeKey = tuple[str, int | None, int]
# A throughput run's forecast file is kept under (runtime, batch, threads, round).
RunKey = tuple[str, int | None, int, int]


def batch_text(batch: int | None) -> str:
    return "-" if batch is None else str(batch)


def sort_key(runtime: str, batch: int | None, *rest: int) -> tuple:
    return (RUNTIMES.index(runtime), 0 if batch is None else batch, *rest)


@dataclass
class Pass:
    """One throughput run: its first pass, the pass after it (None until known) and its peak size."""
    first_ms: float
    warm_ms: float | None
    peak_mb: float
