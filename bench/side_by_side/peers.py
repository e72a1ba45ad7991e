"""The peers, each started its own way and timed alike: which can run here, a throughput run at one batch
size (its first pass and the pass after it) and a latency run (one window per call)."""

from __future__ import annotations

from pathlib import Path

from . import onnxruntime_peer, torch_peer
from .children import FIRST_MS, LATENCY_MS, PREDICT_MS, REPO, figure_of, run_child
from .runtimes import ORT, PEERS, Pass


def usable_peers(runtimes: list[str], data: str, model: Path) -> tuple[list[str], dict[str, str]]:
    """`runtimes` less the peers that cannot run here (each said why), and the versions of those that can;
    ONNX Runtime's network is exported to `model` on the way."""
    runtimes = list(runtimes)
    versions = {}
    if any(r in PEERS for r in runtimes):
        torch_version = torch_peer.prepare_torch()
        if torch_version is None:
            runtimes = [r for r in runtimes if r not in PEERS]
        else:
            versions["torch"] = torch_version
    if ORT in runtimes:
        ort_version = onnxruntime_peer.prepare_ort(data, model)
        if ort_version is None:
            runtimes.remove(ORT)
        else:
            versions["onnxruntime-node"] = ort_version
    return runtimes, versions


def run_peer(runtime: str, model: Path, data: str, windows: Path, threads: int, batch: int, out: Path) -> Pass:
    if runtime == ORT:
        cmd, env = onnxruntime_peer.forecast_command(model, windows, out, threads, batch)
    else:
        cmd, env = torch_peer.forecast_command(runtime, data, windows, out, threads, batch)
    done = run_child(cmd, cwd=REPO, env=env)
    return Pass(float(figure_of(FIRST_MS, cmd, done)), float(figure_of(PREDICT_MS, cmd, done)), done.peak_mb)


def run_peer_latency(runtime: str, model: Path, data: str, windows: Path, threads: int, calls: int
                     ) -> tuple[float, list[float]]:
    """The first one-window call of a fresh process and `calls` more, each timed."""
    if runtime == ORT:
        cmd, env = onnxruntime_peer.latency_command(model, windows, threads, calls)
    else:
        cmd, env = torch_peer.latency_command(runtime, data, windows, threads, calls)
    done = run_child(cmd, cwd=REPO, env=env)
    latencies = [float(ms) for ms in figure_of(LATENCY_MS, cmd, done).split(",")]
    return float(figure_of(FIRST_MS, cmd, done)), latencies
