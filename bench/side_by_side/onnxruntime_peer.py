"""ONNX Runtime: the network exported once per run to ONNX (in a child with torch), run by onnxruntime-node
through bench/onnxruntime_forecast.mjs."""

from __future__ import annotations

import subprocess
from pathlib import Path

from morv_patchtst.core.shapes import N_VARS, SEQ_LEN

from .children import REPO, last_line, run_python_module
from .torch_peer import load_network

NODE_SCRIPT = REPO / "bench" / "onnxruntime_forecast.mjs"


def prepare_ort(data: str, model: Path) -> str | None:
    """Export the network and load onnxruntime-node; its version, or None after saying why not."""
    try:
        done = subprocess.run(["node", str(NODE_SCRIPT), "--version"], capture_output=True, text=True)
    except OSError as e:
        print(f"ONNX Runtime: skipped: node cannot be run ({e.strerror}); install it with bench/setup.sh")
        return None
    if done.returncode != 0:
        print(f"ONNX Runtime: skipped: {last_line(done.stderr)}")
        return None
    version = done.stdout.strip()
    exported = run_python_module("bench.side_by_side", "export-onnx", data, str(model))
    if exported.returncode != 0:
        print(f"ONNX Runtime: skipped: the ONNX export failed: {last_line(exported.stderr)}")
        return None
    return version


def forecast_command(model: Path, windows: Path, out: Path, threads: int, batch: int) -> tuple[list[str], None]:
    return ["node", str(NODE_SCRIPT), str(model), str(windows), str(out), str(threads), str(batch)], None


def latency_command(model: Path, windows: Path, threads: int, calls: int) -> tuple[list[str], None]:
    return ["node", str(NODE_SCRIPT), "--latency", str(model), str(windows), str(threads), str(calls)], None


def export_onnx(dataset: str, out_path: str) -> int:
    """Child: the PyTorch network as ONNX with a dynamic batch axis."""
    import onnx
    import torch
    from torch.onnx import symbolic_helper

    from morv_patchtst.training.model import N_PATCHES, PATCH_LEN, STRIDE

    # The exporter cannot unfold a dimension whose length depends on the batch size
    # (the end padding is an expand by the batch); the patches are a fixed gather.
    @symbolic_helper.parse_args("v", "i", "i", "i")
    def unfold(g, x, dim, size, step):
        if (size, step) != (PATCH_LEN, STRIDE):
            raise RuntimeError(f"unfold({size}, {step}): only the patching unfold ({PATCH_LEN}, {STRIDE}) is known")
        index = torch.arange(N_PATCHES)[:, None] * STRIDE + torch.arange(PATCH_LEN)
        return g.op("Gather", x, g.op("Constant", value_t=index), axis_i=dim)

    opset = 17
    torch.onnx.register_custom_op_symbolic("aten::unfold", unfold, opset)
    model = load_network(dataset)
    torch.onnx.export(model, torch.zeros(2, SEQ_LEN, N_VARS), out_path, opset_version=opset,
                      input_names=["windows"], output_names=["forecasts"],
                      dynamic_axes={"windows": {0: "batch"}, "forecasts": {0: "batch"}})
    onnx.checker.check_model(onnx.load(out_path))
    return 0
