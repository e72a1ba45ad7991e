"""The forecast checks: the programs' files byte-identical to morv-patchtst's first, the peers' within the
fixtures' relative limit of it, and the verdict that decides the exit status."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from morv_patchtst.core.agreement import AGREEMENT_TOLERANCE, describe_mismatch, relative_difference
from morv_patchtst.core.floatfile import from_bytes as floats
from morv_patchtst.core.shapes import FORECAST_BYTES, PRED_LEN

from .runtimes import MAIN, PROGRAMS, RunKey, sort_key


@dataclass
class CheckResult:
    failures: list[str]
    worst: dict[str, float]  # largest relative difference to morv-patchtst, per runtime that is not a program


def check_forecasts(outputs: dict[RunKey, bytes], windows: np.ndarray) -> CheckResult:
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


def describe(key: RunKey) -> str:
    runtime, batch, threads, round_index = key
    size = "" if batch is None else f"batch {batch}, "
    return f"{runtime} ({size}threads {threads}, round {round_index + 1})"


def position(at: tuple) -> str:
    w, t, v = (int(i) for i in at)
    return f"window {w} step {t} variable {v}"


def same_file_failures(files: dict[RunKey, Path], same_as: list[tuple[str, Path, Path | None]]) -> list[str]:
    """Each further program file against what it must equal: another file, or (None) the first forecast
    of morv-patchtst's first throughput file."""
    reference = next((path for key, path in sorted(files.items(), key=lambda item: sort_key(*item[0]))
                      if key[0] == MAIN), None)
    first_forecast = b"" if reference is None else reference.read_bytes()[:FORECAST_BYTES]
    failures = []
    for what, path, expected in same_as:
        wanted = first_forecast if expected is None else expected.read_bytes()
        if path.read_bytes() != wanted:
            failures.append(f"{what} differs: {describe_mismatch(path.read_bytes(), wanted)}")
    return failures


def report_checks(worst: dict[str, float], failures: list[str], runtimes: list[str]) -> int:
    """Prints the peers' largest differences and the verdict; the exit status."""
    for runtime, largest in worst.items():
        print(f"{runtime}: largest relative difference to {MAIN} {largest:.3e} (limit {AGREEMENT_TOLERANCE:g})")
    if failures:
        print("forecast check failed:")
        for failure in failures:
            print(f"  {failure}")
        return 1
    programs = [r for r in runtimes if r in PROGRAMS]
    print(f"forecasts: {' and '.join(programs)} byte-identical across thread counts, rounds and repeats"
          + (f"; {', '.join(r for r in runtimes if r not in PROGRAMS)} within "
             f"{AGREEMENT_TOLERANCE:g} of {MAIN} at every batch size" if len(programs) < len(runtimes) else ""))
    return 0
