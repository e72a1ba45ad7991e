"""Regenerate the forecast fixtures in models/patchtst/tests/fixtures from the committed blocks.

The windows are synthetic series shaped like hourly transformer loads and oil
temperature (daily cycles, drifts, noise, an outage), so no real data is stored.
For each dataset two forecast files are written: the PyTorch network in eval mode
(what the program must agree with) and the program's own output (what it must
reproduce bit for bit). Run again whenever a block in models/patchtst/params
changes:

    /usr/bin/python3 -m training.make_fixtures --program BUILD/bin/morv-patchtst
"""

from __future__ import annotations

import argparse
import hashlib
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from datatools.ett import N_VARS, PRED_LEN, SEQ_LEN

REPO = Path(__file__).resolve().parents[1]
FIXTURES = REPO / "models" / "patchtst" / "tests" / "fixtures"
PARAMS = REPO / "models" / "patchtst" / "params"
DATASETS = {"ETTh1": "etth1", "ETTh2": "etth2"}
WINDOWS = FIXTURES / "windows.f32"
BLOCK_HASHES = FIXTURES / "blocks.sha256"
SEED = 336_96_7

# The program and PyTorch differ only in summation order and in the libm used for
# exp and erf. Their difference is measured against the scale of each forecast
# variable: the window's spread of that variable (the network works on the
# normalised series and multiplies its error by that spread) plus the forecast
# value itself (the final rounding of the de-normalisation). Measured: about 2e-6
# for the committed blocks and for a freshly trained one; dropping an EPS or using
# the tanh form of GELU moves it to 4e-5 .. 6e-5.
AGREEMENT_TOLERANCE = 1e-5


def block_path(dataset: str) -> Path:
    return PARAMS / f"{DATASETS[dataset]}.bin"


def torch_fixture(dataset: str) -> Path:
    return FIXTURES / f"{DATASETS[dataset]}.torch.f32"


def program_fixture(dataset: str) -> Path:
    return FIXTURES / f"{DATASETS[dataset]}.program.f32"


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def floats(data: bytes, steps: int) -> np.ndarray:
    """[n][steps][7] from the bytes of a headerless little-endian float32 file."""
    return np.frombuffer(data, dtype="<f4").astype(np.float32).reshape(-1, steps, N_VARS)


def read_floats(path: Path, steps: int) -> np.ndarray:
    return floats(path.read_bytes(), steps)


def relative_difference(forecast: np.ndarray, reference: np.ndarray, windows: np.ndarray) -> np.ndarray:
    """|forecast - reference| / (spread of the variable in its window + |reference|), element by element."""
    spread = windows.astype(np.float64).std(axis=1, keepdims=True)  # [n][1][7]
    ref = reference.astype(np.float64)
    return np.abs(forecast.astype(np.float64) - ref) / (spread + np.abs(ref))


def synthetic_windows(seed: int = SEED) -> np.ndarray:
    """Six [336][7] windows like the hourly load (6 columns) and oil temperature (last column) series."""
    rng = np.random.default_rng(seed)
    t = np.arange(SEQ_LEN, dtype=np.float64)
    windows = []
    for w in range(6):
        hour0 = rng.integers(0, 24)
        day = 2 * np.pi * (t + hour0) / 24
        week = 2 * np.pi * (t + hour0 + 24 * rng.integers(0, 7)) / 168
        columns = []
        for v in range(N_VARS - 1):
            useful = v % 2 == 0  # HUFL, MUFL, LUFL carry more load than their "useless" partners
            level = rng.uniform(4, 14) if useful else rng.uniform(0.5, 4)
            amp = level * rng.uniform(0.1, 0.4)
            ar = np.zeros(SEQ_LEN)
            noise = rng.normal(0, 0.05 * level + 0.1, SEQ_LEN)
            for i in range(1, SEQ_LEN):
                ar[i] = 0.8 * ar[i - 1] + noise[i]
            columns.append(level + amp * np.sin(day + rng.uniform(-0.5, 0.5)) + 0.3 * amp * np.sin(2 * day)
                           + 0.2 * amp * np.sin(week) + rng.uniform(-2, 2) * t / SEQ_LEN + ar)
        # Oil temperature: slower, lags the load, drifts with the weather.
        load = sum(columns[0:6:2]) / 3
        lagged = np.convolve(load - load.mean(), np.full(12, 1 / 12), mode="full")[:SEQ_LEN]
        drift = np.cumsum(rng.normal(0, 0.15, SEQ_LEN))
        columns.append(rng.uniform(5, 35) + 0.8 * lagged + 1.5 * np.sin(day - 2.0) + drift)
        windows.append(np.stack(columns, axis=1))
    windows = np.stack(windows)
    # The kinds of events the real series show: a stuck temperature sensor (a constant
    # variable), an outage where the loads drop for half a day, a site whose
    # low-voltage useless load runs negative, and a site with ten times the load.
    windows[2, :, 6] = windows[2, 0, 6]
    windows[3, 200:212, :6] *= 0.1
    windows[4, :, 5] -= 6.0
    windows[5, :, :6] *= 10.0
    # The CSV files carry three decimals.
    return np.round(windows, 3).astype(np.float32)


def torch_forecasts(block: np.ndarray, windows: np.ndarray) -> np.ndarray:
    import torch

    from training.model import PatchTST, load_canonical_block

    torch.set_num_threads(1)  # one summation order from run to run
    model = PatchTST()
    load_canonical_block(model, block)
    model.eval()
    with torch.no_grad():
        return model(torch.from_numpy(windows)).numpy().astype(np.float32)


def program_forecasts(program: str, dataset: str, windows_path: Path, out: Path) -> None:
    try:
        result = subprocess.run([program, "--data", dataset, "--windows", str(windows_path), "--out", str(out)],
                                capture_output=True, text=True)
    except OSError as e:
        raise SystemExit(f"error: cannot run {program}: {e.strerror}") from None
    if result.returncode != 0:
        raise SystemExit(f"error: {program} --data {dataset} failed: {result.stderr.strip()}")


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m training.make_fixtures", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--program", required=True, help="morv-patchtst built from the committed blocks")
    args = p.parse_args(argv)

    windows = synthetic_windows()
    outputs: dict[Path, bytes] = {WINDOWS: windows.astype("<f4").tobytes()}
    hashes = []
    with tempfile.TemporaryDirectory() as tmp:
        windows_path = Path(tmp) / "windows.f32"
        windows_path.write_bytes(outputs[WINDOWS])
        for dataset in DATASETS:
            block = np.fromfile(block_path(dataset), dtype="<f4")
            reference = torch_forecasts(block, windows)
            out = Path(tmp) / f"{dataset}.f32"
            program_forecasts(args.program, dataset, windows_path, out)
            forecast = read_floats(out, PRED_LEN)
            worst = float(relative_difference(forecast, reference, windows).max())
            print(f"{dataset}: largest relative difference program vs PyTorch {worst:.3e}")
            if not worst <= AGREEMENT_TOLERANCE:
                print(f"error: {dataset}: the program and PyTorch differ by more than {AGREEMENT_TOLERANCE:g}; "
                      f"is {args.program} built from the current {block_path(dataset).name}?", file=sys.stderr)
                return 1
            outputs[torch_fixture(dataset)] = reference.astype("<f4").tobytes()
            outputs[program_fixture(dataset)] = out.read_bytes()
            hashes.append(f"{sha256(block_path(dataset))}  {block_path(dataset).relative_to(REPO)}\n")
    outputs[BLOCK_HASHES] = "".join(hashes).encode()
    FIXTURES.mkdir(parents=True, exist_ok=True)
    for path, data in outputs.items():
        path.write_bytes(data)
        print(f"wrote {path.relative_to(REPO)} ({len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
