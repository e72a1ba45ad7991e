"""The command from start to exit status: the windows, the peers that can run here, the rounds, then the
tables, the forecast checks, the plot and the record."""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

from morv_patchtst.core.floatfile import from_bytes as floats
from morv_patchtst.core.shapes import SEQ_LEN, WINDOW_BYTES

from .arguments import Options, parse_args
from .checks import check_forecasts, report_checks, same_file_failures
from .children import BenchError, run_python_module
from .peers import usable_peers
from .plot import write_plot
from .record import build_record, load_text, source_revision, write_record
from .rounds import WARM_UP, Bench, Measurements, run_rounds
from .summary import LatencyRow, Row, summarize, summarize_latency
from .tables import print_tables, rounds_text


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
    bench = prepare_bench(options, tmp)
    windows = floats(bench.windows.read_bytes(), SEQ_LEN)
    count = len(windows)
    source = source_revision()
    runtimes, peer_versions = usable_peers(options.runtimes, options.data, bench.onnx_model)
    print_heading(options, count, peer_versions)

    found = run_rounds(bench, runtimes)
    load_after = os.getloadavg()
    print(f"load average after: {load_text()}")

    rows = summarize(found.warm, count, found.first, found.peak)
    latency = summarize_latency(found.latency_first, found.latency_calls, found.latency_means)
    print_tables(rows, found.warm, latency, count, options.rounds, options.threads[0], options.latency_calls)

    checked = check_forecasts({key: path.read_bytes() for key, path in found.files.items()}, windows)
    failures = checked.failures + same_file_failures(found.files, found.same_as)
    record = build_record(options, runtimes, {"morv-patchtst source": source, **peer_versions},
                          (load_before, load_after), count, found, rows, latency, checked.worst, failures)
    write_outputs(options, record, found, rows, latency, count)
    return report_checks(checked.worst, failures, runtimes)


def prepare_bench(options: Options, tmp: Path) -> Bench:
    """The windows, the first of them alone, and a place for the exported network and the forecasts."""
    windows = make_windows(options.csv, options.split, options.windows, tmp)
    one_window = tmp / "one.f32"
    one_window.write_bytes(windows.read_bytes()[:WINDOW_BYTES])
    return Bench(options, windows, one_window, tmp / "network.onnx", tmp)


def make_windows(csv: str, split: str, count: int, tmp: Path) -> Path:
    """The first count windows of the split, by the project's own tool."""
    whole = tmp / "split.f32"
    done = run_python_module("morv_patchtst.make_windows", "--csv", os.path.abspath(csv), "--split", split,
                             "--windows", str(whole))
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


def print_heading(options: Options, count: int, peer_versions: dict[str, str]) -> None:
    print(f"{options.data}: {count} windows of the {options.split} split, "
          f"threads {','.join(map(str, options.threads))}, "
          f"{rounds_text(options.rounds)}, batch {','.join(map(str, options.batch))} (peers)"
          + "".join(f"; {name} {version}" for name, version in peer_versions.items()))
    print(WARM_UP)


def write_outputs(options: Options, record: dict, found: Measurements, rows: list[Row], latency: list[LatencyRow],
                  count: int) -> None:
    """The plot if asked for, and the record: at --json, or beside the plot."""
    json_path = options.json or (str(Path(options.plot).with_suffix(".json")) if options.plot else None)
    if options.plot:
        write_plot(found.warm, rows, latency, found.latency_calls, found.latency_means, count, options.plot,
                   f"{options.data}, {count} windows of the {options.split} split", options.rounds)
        print(f"plot: {options.plot}")
    if json_path:
        write_record(json_path, record)
        print(f"record: {json_path}")
