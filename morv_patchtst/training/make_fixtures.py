"""Regenerate the forecast fixtures in models/patchtst/tests/fixtures from the committed blocks.

The windows are morv_patchtst.core.synthetic's, shaped like hourly transformer loads and oil
temperature (daily cycles, drifts, noise, an outage), so no real data is stored.
For each dataset two forecast files are written: the PyTorch network in eval mode
(what the program must agree with) and the program's own output (what it must
reproduce bit for bit). Run again whenever a block in models/patchtst/params
changes:

    /usr/bin/python3 -m morv_patchtst.training.make_fixtures --program BUILD/bin/morv-patchtst
"""

from __future__ import annotations

import argparse
import hashlib
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from morv_patchtst.core import synthetic
from morv_patchtst.core.agreement import AGREEMENT_TOLERANCE, relative_difference
from morv_patchtst.core.floatfile import from_bytes
from morv_patchtst.core.shapes import PRED_LEN

REPO = Path(__file__).resolve().parents[2]
FIXTURES = REPO / "models" / "patchtst" / "tests" / "fixtures"
PARAMS = REPO / "models" / "patchtst" / "params"
DATASETS = {"ETTh1": "etth1", "ETTh2": "etth2"}
WINDOWS = FIXTURES / "windows.f32"
BLOCK_HASHES = FIXTURES / "blocks.sha256"


def block_path(dataset: str) -> Path:
    return PARAMS / f"{DATASETS[dataset]}.bin"


def torch_fixture(dataset: str) -> Path:
    return FIXTURES / f"{DATASETS[dataset]}.torch.f32"


def program_fixture(dataset: str) -> Path:
    return FIXTURES / f"{DATASETS[dataset]}.program.f32"


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def torch_forecasts(block: np.ndarray, windows: np.ndarray) -> np.ndarray:
    import torch

    from morv_patchtst.training.model import PatchTST, load_canonical_block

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
    p = argparse.ArgumentParser(prog="python3 -m morv_patchtst.training.make_fixtures", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--program", required=True, help="morv-patchtst built from the committed blocks")
    args = p.parse_args(argv)

    windows = synthetic.windows()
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
            forecast = from_bytes(out.read_bytes(), PRED_LEN)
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
