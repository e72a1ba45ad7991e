"""The checkpoint written after every epoch: what it holds, what binds it to its run, reading and writing it.

torch is imported by the functions that need it, so the command line can name the
checkpoint before torch loads.
"""

from __future__ import annotations

import contextlib
import hashlib
import io
import math
import os
from typing import TYPE_CHECKING

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.training.block_layout import PARAM_COUNT
from morv_patchtst.training.init import NO_INIT
from morv_patchtst.training.settings import plain_setting, shown

if TYPE_CHECKING:
    import torch

    from morv_patchtst.training.networks import Networks

CHECKPOINT = "checkpoint.pt"


def checkpoint_path(work: str) -> str:
    return os.path.join(work, CHECKPOINT)


def fresh_state(settings: dict, series: dict) -> dict:
    """The training state before the first epoch."""
    return {"epoch": 0, "best_val": math.inf, "best_epoch": -1, "best_block": None, "history": [],
            "settings": settings, "series": series}


def series_record(csv: str, parts: list[tuple[list[str], np.ndarray, list[tuple[int, int]]]]) -> dict:
    """What binds a checkpoint to its series: the CSV, its columns (or series) and a digest of the rows
    the run reads of each part (columns, values, spans).

    The digest is of the float values, not of the file: the same series under another
    name or written with other digits resumes.
    """
    digest = hashlib.sha256()
    for columns, values, spans in parts:
        if len(parts) > 1:  # one table hashes as it always has, so its checkpoints resume
            digest.update(f"{','.join(columns)};".encode())
        for lo, hi in spans:
            digest.update(f"{lo}:{hi};".encode())
            # Adding zero makes -0.0 the same as 0.0.
            digest.update((np.ascontiguousarray(values[lo:hi], dtype="<f4") + np.float32(0)).tobytes())
    columns = [name for part in parts for name in part[0]]
    return {"csv": os.path.abspath(csv), "columns": columns, "rows": digest.hexdigest()}


def floats_as_tensors(value: object) -> object:
    """value with every float a 0-d float64 tensor: torch's loader of tensors only reads no floats."""
    import torch

    if isinstance(value, float):
        return torch.tensor(value, dtype=torch.float64)
    if isinstance(value, dict):
        return {k: floats_as_tensors(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(floats_as_tensors(v) for v in value)
    return value


def tensors_as_floats(value: object) -> object:
    """The inverse of floats_as_tensors."""
    import torch

    if isinstance(value, torch.Tensor) and value.dtype == torch.float64 and value.dim() == 0:
        return float(value)
    if isinstance(value, dict):
        return {k: tensors_as_floats(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(tensors_as_floats(v) for v in value)
    return value


def checkpoint_contents(networks: Networks, state: dict) -> dict:
    """What is saved after an epoch: tensors in plain dicts, lists and tuples, and whole numbers and text."""
    import torch

    opt_state = networks.opt.state_dict()
    block = state["best_block"]
    return {"model": networks.model.state_dict(), "averaged": networks.averaged.state_dict(),
            "opt": {"state": opt_state["state"], "param_groups": floats_as_tensors(opt_state["param_groups"])},
            "rng": torch.get_rng_state(),  # dropout continues as in an uninterrupted run
            "state": floats_as_tensors(dict(state, best_block=None if block is None else torch.from_numpy(block)))}


def write_checkpoint(path: str, ckpt: dict) -> None:
    """Write through a temporary file and a rename: a failed write leaves the last checkpoint as it was."""
    import torch

    # torch's file writer aborts the process when a write fails (a full disk): it writes
    # into memory, and the file is written here, where a failure is an OSError.
    data = io.BytesIO()
    torch.save(ckpt, data)
    tmp = path + ".tmp"
    try:
        with open(tmp, "wb") as f:
            f.write(data.getbuffer())
        os.replace(tmp, path)
    except OSError as e:
        with contextlib.suppress(OSError):  # nothing to remove if it could not be made, or is a folder
            os.unlink(tmp)
        raise ToolError(f"cannot write the checkpoint {path}: {e.strerror}") from e


def read_checkpoint(path: str, start_over: str) -> dict:
    import torch

    try:
        # Tensors and plain containers only: a pickle that would run code is refused before it does.
        return torch.load(path, weights_only=True)
    except OSError as e:
        raise ToolError(f"cannot read the checkpoint {path}: {e.strerror}; {start_over}") from e
    except Exception as e:  # pickle and zip readers raise many kinds for a damaged file
        raise ToolError(f"the checkpoint {path} is damaged and cannot be read; {start_over}") from e


def training_state(ckpt: dict, settings: dict, series: dict) -> dict:
    """The saved training state with its floats back; raises (any kind) on a piece missing or out of shape."""
    import torch

    state = tensors_as_floats(ckpt["state"])
    block = state["best_block"]
    if isinstance(state.get("settings"), dict):
        # Made before --init: from random weights.
        state["settings"].setdefault("init", NO_INIT)
    # A checkpoint without its settings resumes under the ones given.
    made_with = state.setdefault("settings", settings)
    # Likewise one without its series: it resumes on the one given, and is bound to it from then on.
    made_on = state.setdefault("series", series)
    if not (isinstance(state["epoch"], int) and state["epoch"] >= 0 and isinstance(state["best_epoch"], int)
            and isinstance(state["best_val"], float) and isinstance(state["history"], list)
            and isinstance(made_with, dict) and all(plain_setting(v) for v in made_with.values())
            and isinstance(made_on, dict) and isinstance(made_on.get("csv"), str)
            and isinstance(made_on.get("rows"), str) and isinstance(made_on.get("columns"), list)
            and all(isinstance(name, str) for name in made_on["columns"])
            and (block is None or isinstance(block, torch.Tensor) and block.dtype == torch.float32
                 and block.shape == (PARAM_COUNT,))):
        raise ValueError("training state out of shape")
    return state


def check_made_like(path: str, state: dict, settings: dict, series: dict, start_over: str) -> None:
    """A checkpoint resumes only under the settings and on the series it was made with."""
    made_with, made_on = state["settings"], state["series"]
    for name, value in settings.items():
        if made_with.get(name, value) != value:
            option = "--" + name.replace("_", "-")
            raise ToolError(f"the checkpoint {path} was made with {option} {shown(made_with[name])}, "
                            f"not {shown(value)}; give those settings, or {start_over}")
    if made_on["columns"] != series["columns"]:
        raise ToolError(f"the checkpoint {path} was made on the series {made_on['csv']} (columns "
                        f"{listed(made_on['columns'])}), not on --csv {series['csv']} (columns "
                        f"{listed(series['columns'])}); give that series, or {start_over}")
    if made_on["rows"] != series["rows"]:
        raise ToolError(f"the checkpoint {path} was made on the series {made_on['csv']}, not on --csv {series['csv']}: "
                        f"the values of the rows trained and validated on differ; give that series, or {start_over}")


def listed(names: list[str], most: int = 10) -> str:
    """Names for a message; the many series of a long CSV are cut short."""
    return ", ".join(names[:most]) + (f" and {len(names) - most} more" if len(names) > most else "")


def load_optimiser(opt: torch.optim.Optimizer, saved: dict) -> None:
    """Restore the moments of every weight; the optimiser's settings must be the ones this run makes."""
    import torch

    made = opt.state_dict()["param_groups"]
    opt.load_state_dict({"state": saved["state"], "param_groups": tensors_as_floats(saved["param_groups"])})
    params = [p for group in opt.param_groups for p in group["params"]]
    for fresh, group in zip(made, opt.param_groups):
        # The rate is set again before every step.
        if any(group[key] != value for key, value in fresh.items() if key not in ("lr", "params")):
            raise ValueError("optimiser settings differ")
    if len(opt.state) != len(params):
        raise ValueError("moments of other weights")
    for p in params:
        moments = opt.state.get(p)
        if not (isinstance(moments, dict) and set(moments) == {"step", "exp_avg", "exp_avg_sq"}
                and all(isinstance(t, torch.Tensor) for t in moments.values()) and moments["step"].dim() == 0
                and moments["exp_avg"].shape == p.shape and moments["exp_avg_sq"].shape == p.shape):
            raise ValueError("moments out of shape")


def restore(ckpt: dict, networks: Networks) -> None:
    """The networks, the optimiser and the random state as saved; raises (any kind) on what does not fit."""
    import torch

    networks.model.load_state_dict(ckpt["model"])
    if networks.averaging:
        networks.averaged.load_state_dict(ckpt["averaged"])
    load_optimiser(networks.opt, ckpt["opt"])
    torch.set_rng_state(ckpt["rng"])


def load_checkpoint(path: str, work: str, networks: Networks, settings: dict, series: dict) -> dict:
    """Restore the networks, optimiser and random state; a file that cannot be resumed is a ToolError."""
    start_over = f"remove it (or the --work folder {work}) to start over"
    not_a_state = f"the checkpoint {path} does not hold a training state of this network; {start_over}"
    ckpt = read_checkpoint(path, start_over)
    # Any missing or mismatched piece means the file is not this tool's checkpoint.
    try:
        state = training_state(ckpt, settings, series)
    except Exception as e:
        raise ToolError(not_a_state) from e
    check_made_like(path, state, settings, series, start_over)
    try:
        restore(ckpt, networks)
    except Exception as e:
        raise ToolError(not_a_state) from e
    if state["best_block"] is not None:
        state["best_block"] = state["best_block"].numpy()
    return state
