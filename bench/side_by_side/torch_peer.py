"""PyTorch and TorchScript: the child that forecasts the windows or times one window per call, and how
this process finds torch usable and starts that child."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from morv_patchtst.core.floatfile import from_bytes as floats
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.training.make_fixtures import block_path

from .children import last_line
from .runtimes import SCRIPT

# The README's allocator settings: freed memory stays with the process, so a batch's
# tensors do not go back to the kernel and fault in again for the next batch.
MALLOC_ENV = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": "100000000000", "MALLOC_TOP_PAD_": "1000000000"}

# Which BLAS torch's dense layers end up in: the README's numbers assume Debian's
# OpenBLAS (libopenblas0-pthread) behind the libblas.so.3 alternative.
TORCH_PROBE = """
import torch
torch.ones(64, 64) @ torch.ones(64, 64)
blas = sorted({line.split()[-1] for line in open("/proc/self/maps") if "blas" in line.split("/")[-1]})
print(torch.__version__, ",".join(blas) or "none")
"""


def torch_env(threads: int) -> dict[str, str]:
    return dict(os.environ, **MALLOC_ENV, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                PYTHONDONTWRITEBYTECODE="1")


def prepare_torch() -> str | None:
    """torch's version and BLAS, or None after saying why it cannot be used."""
    done = subprocess.run([sys.executable, "-c", TORCH_PROBE], capture_output=True, text=True, env=torch_env(1))
    if done.returncode != 0:
        print(f"PyTorch: not available ({last_line(done.stderr)}): PyTorch, TorchScript and ONNX Runtime "
              "are skipped")
        return None
    version, blas = done.stdout.split()
    if "openblas-pthread" not in blas:
        print(f"PyTorch: warning: torch uses {blas}, not Debian's OpenBLAS (libopenblas0-pthread)")
    return f"{version} with {blas}"


def forecast_command(runtime: str, data: str, windows: Path, out: Path, threads: int, batch: int
                     ) -> tuple[list[str], dict[str, str]]:
    return ([sys.executable, "-m", "bench.side_by_side", "torch-forecast", runtime, data, str(windows), str(out),
             str(threads), str(batch)], torch_env(threads))


def latency_command(runtime: str, data: str, windows: Path, threads: int, calls: int
                    ) -> tuple[list[str], dict[str, str]]:
    return ([sys.executable, "-m", "bench.side_by_side", "torch-latency", runtime, data, str(windows),
             str(threads), str(calls)], torch_env(threads))


# ---------------------------------------------------------------- in the child

def load_network(dataset: str):
    from morv_patchtst.training.model import PatchTST, load_canonical_block

    model = PatchTST()
    load_canonical_block(model, np.fromfile(block_path(dataset), dtype="<f4"))
    return model.eval()


def torch_model(runtime: str, dataset: str, example):
    """The eager module, or for torchscript the module traced on `example`, frozen and optimised for inference."""
    import torch

    model = load_network(dataset)
    if runtime != SCRIPT:
        return model
    with torch.no_grad():
        traced = torch.jit.trace(model, example)
        return torch.jit.optimize_for_inference(torch.jit.freeze(traced))


def torch_forecast(runtime: str, dataset: str, windows_path: str, out_path: str, threads: int, batch: int) -> int:
    """Child: forecast the windows file twice with PyTorch or TorchScript, nothing run before; prints the first
    pass's time and the second's (predict_ms), prediction only, and writes the second pass's forecasts."""
    import torch

    torch.set_num_threads(threads)
    windows = torch.from_numpy(floats(Path(windows_path).read_bytes(), SEQ_LEN).copy())
    batches = list(windows.split(batch))
    model = torch_model(runtime, dataset, batches[0])
    times = []
    with torch.inference_mode():
        for _ in range(2):
            start = time.perf_counter()
            forecasts = [model(b) for b in batches]
            times.append((time.perf_counter() - start) * 1000)
    Path(out_path).write_bytes(torch.cat(forecasts).numpy().astype("<f4").tobytes())
    print(f"first_ms={times[0]:.3f} predict_ms={times[1]:.3f}")
    return 0


def torch_latency(runtime: str, dataset: str, windows_path: str, threads: int, calls: int) -> int:
    """Child: the first window, one per call: the first call of the process, then `calls` more, each timed."""
    import torch

    torch.set_num_threads(threads)
    window = torch.from_numpy(floats(Path(windows_path).read_bytes(), SEQ_LEN)[:1].copy())
    model = torch_model(runtime, dataset, window)
    times = []
    with torch.inference_mode():
        for _ in range(calls + 1):
            start = time.perf_counter()
            model(window)
            times.append((time.perf_counter() - start) * 1000)
    print(f"first_ms={times[0]:.4f} latency_ms={','.join(f'{ms:.4f}' for ms in times[1:])}")
    return 0
