"""Time both programs, PyTorch (eager and TorchScript) and ONNX Runtime on the same ETT
windows, side by side.

    /usr/bin/python3 -m bench.side_by_side --build BUILD --csv ETTh1.csv [--data ETTh1]
        [--split test] [--windows 1000] [--threads 1,2] [--rounds 5] [--batch 8,16,32,64,256]
        [--runtimes morv-patchtst,morv-patchtst-looped,pytorch,torchscript,onnxruntime]
        [--latency-calls 300] [--plot FILE.png] [--json FILE.json]

The windows are the first N of the split, made by morv_patchtst.make_windows. The peers'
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

# What the suite and other tools use, wherever in the package it lives.
from .arguments import parse_args
from .checks import check_forecasts
from .children import GNU_TIME, BenchError, run_child
from .command import main
from .plot import plot_label
from .rounds import WARM_UP, round_order, run_entries
from .runtimes import MAIN, PEERS, PROGRAMS, RUNTIMES
from .summary import best_batches, percentile, summarize, summarize_latency
from .tables import format_batch_table, format_latency_table, format_table

__all__ = ["BenchError", "GNU_TIME", "MAIN", "PEERS", "PROGRAMS", "RUNTIMES", "WARM_UP", "best_batches",
           "check_forecasts", "format_batch_table", "format_latency_table", "format_table", "main", "parse_args",
           "percentile", "plot_label", "round_order", "run_child", "run_entries", "summarize", "summarize_latency"]
