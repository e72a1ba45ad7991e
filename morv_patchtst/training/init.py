"""The network a run starts from (--init): a built-in network's block, a block file, or a network
file of one member, read and checked.

Fine-tuning starts from trained weights instead of random ones; the block is the
canonical one every network is shipped in, so any block morv-train wrote will do, bare or in
its network file. Read before the series, without torch, so a bad --init fails at once.
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from morv_patchtst.core import network_file
from morv_patchtst.core.errors import ToolError
from morv_patchtst.series import network_calendar
from morv_patchtst.training.block_layout import (ATTN_SCALE, ATTN_SCALE_AT, D_MODEL, LAYER_LEN, N_LAYERS,
                                                 PARAM_COUNT, PATCH_END, STATS_AT, STATS_LEN)

# The built-in networks' blocks, as the build embeds them: beside the package where it was
# built or installed (the build copies them there), else in the repository it sits in.
PARAMS_FOLDERS = (Path(__file__).resolve().parents[1] / "params",
                  Path(__file__).resolve().parents[2] / "models" / "patchtst" / "params")
BUILT_IN = {"etth1": "ETTh1", "etth2": "ETTh2"}
NO_INIT = "none"  # the setting of a run from random weights


@dataclass(frozen=True)
class Init:
    """A block to start from: how it is shown, its values, and what binds a checkpoint to it."""
    shown: str
    block: np.ndarray  # [81923] float32
    setting: str  # the built-in's name, or sha256:HEX of a file's values
    calendar: str | None = None  # as a network file's record names it: what the weights were trained on


def block_fault(block: np.ndarray) -> str | None:
    """Why the values are not a network's block, or None; the engine's own checks."""
    if block.size != PARAM_COUNT:
        return f"a parameter block holds {PARAM_COUNT} float32 values ({PARAM_COUNT * 4} bytes), this one {block.size}"
    bad = np.flatnonzero(~np.isfinite(block))
    if len(bad):
        return f"value {int(bad[0])} is not finite"
    for layer in range(N_LAYERS):
        if block[PATCH_END + layer * LAYER_LEN + ATTN_SCALE_AT] != ATTN_SCALE:
            return f"layer {layer} stores an attention scale other than {ATTN_SCALE}"
        stats = block[STATS_AT + layer * STATS_LEN:STATS_AT + (layer + 1) * STATS_LEN].reshape(4, D_MODEL)
        if not (np.all(stats[1] > 0) and np.all(stats[3] > 0)):  # the two variances
            return f"layer {layer} has a variance that is not positive"
    return None


def read_block(path: str, label: str) -> np.ndarray:
    """The float32 values of a block file; one that cannot be read or is not a block is a ToolError."""
    return read_start(path, label)[0]


def read_start(path: str, label: str) -> tuple[np.ndarray, str | None]:
    """The block of a block file or of a network file of one member, with the calendar the network
    file's record names (None for a bare block); one that cannot be read or is neither is a ToolError."""
    try:
        data = Path(path).read_bytes()
    except OSError as e:
        raise ToolError(f"{label}: {e.strerror}") from e
    if data[:len(network_file.MAGIC)] in (network_file.MAGIC, network_file.TRANSFORM_MAGIC):
        try:
            network = network_file.parse(data)
        except ValueError as e:
            raise ToolError(f"{label}: {e}") from None
        if len(network.blocks) != 1:
            raise ToolError(f"{label}: a network of {len(network.blocks)} members; a run starts from one "
                            "(a block, or a network file of one member)")
        fault = block_fault(network.blocks[0])
        if fault is not None:
            raise ToolError(f"{label}: its member is not a parameter block: {fault}")
        return network.blocks[0], network_calendar.trained_calendar(network)
    if len(data) % 4:
        raise ToolError(f"{label}: not a parameter block: {len(data)} bytes are not whole float32 values")
    block = np.frombuffer(data, dtype="<f4").astype(np.float32)
    fault = block_fault(block)
    if fault is not None:
        raise ToolError(f"{label}: not a parameter block: {fault}")
    return block, None


def init_file(text: str) -> str:
    """The file of the block --init names: a built-in network's (any case), or the path given."""
    if text.lower() not in BUILT_IN:
        return text
    found = [f for f in (folder / f"{text.lower()}.bin" for folder in PARAMS_FOLDERS) if f.exists()]
    if not found:
        raise ToolError(f"--init {text}: the built-in block {text.lower()}.bin is in none of "
                        f"{', '.join(map(str, PARAMS_FOLDERS))}; give the path of a block file")
    return str(found[0])


def read_init(text: str | None) -> Init | None:
    """The block --init names (a built-in network, any case, or a file), or None without --init."""
    if text is None:
        return None
    name = BUILT_IN.get(text.lower())
    if name is not None:
        path = init_file(text)
        return Init(name, read_block(path, f"--init {text} ({path})"), name)
    block, calendar = read_start(text, f"--init {text}")
    # Bound by the values, not the name: the same block under another name resumes.
    return Init(text, block, "sha256:" + hashlib.sha256(block.astype("<f4").tobytes()).hexdigest(), calendar)


def calendar_warning(init: Init | None, series: list[tuple[object, object]]) -> str | None:
    """The warning line where --init's network was trained on another calendar than the series
    (name, calendar) of the run; None where it was not, or either is unknown."""
    note = None if init is None else network_calendar.note(init.calendar, series)
    return None if note is None else f"warning: --init {init.shown}: {note}"
