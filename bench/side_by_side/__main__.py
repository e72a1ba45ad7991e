"""`python3 -m bench.side_by_side`: the benchmark, or one of the children it starts for the peers."""

from __future__ import annotations

import sys

from .command import main
from .onnxruntime_peer import export_onnx
from .torch_peer import torch_forecast, torch_latency


def child_command(argv: list[str]) -> int | None:
    """A peer's child, with the arguments this package gives it; None for the benchmark's own command line."""
    name = argv[0] if argv else None
    if name == "torch-forecast":
        kind, dataset, windows_file, out_file, n_threads, n_batch = argv[1:7]
        return torch_forecast(kind, dataset, windows_file, out_file, int(n_threads), int(n_batch))
    if name == "torch-latency":
        kind, dataset, windows_file, n_threads, n_calls = argv[1:6]
        return torch_latency(kind, dataset, windows_file, int(n_threads), int(n_calls))
    if name == "export-onnx":
        return export_onnx(argv[1], argv[2])
    return None


if __name__ == "__main__":
    status = child_command(sys.argv[1:])
    sys.exit(main() if status is None else status)
