"""The command line: its options, each value checked and put in one order."""

from __future__ import annotations

import argparse
import os
from dataclasses import dataclass

from morv_patchtst.core.arguments import positive_int
from morv_patchtst.series.ett import SPLITS
from morv_patchtst.training.make_fixtures import DATASETS

# The package's docstring is the command's description in --help.
from . import __doc__ as DESCRIPTION
from .program import program_path
from .runtimes import MAIN, PROGRAMS, RUNTIMES

DEFAULT_BATCHES = [8, 16, 32, 64, 256]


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
    p = argparse.ArgumentParser(prog="python3 -m bench.side_by_side", description=DESCRIPTION,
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
