"""Cutting a windows file into shards of whole windows, and joining their forecasts in order."""

from __future__ import annotations

import os
from typing import BinaryIO, Callable

from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import FORECAST_BYTES, WINDOW_BYTES

COPY_CHUNK = 1 << 20


def shard_sizes(windows: int, shards: int) -> list[int]:
    """Windows per shard, in order: as even as possible, the first windows % shards one larger."""
    if not 1 <= shards <= windows:
        raise ValueError(f"{shards} shards of {windows} windows")
    base, extra = divmod(windows, shards)
    return [base + 1 if i < extra else base for i in range(shards)]


def _copy(source: BinaryIO, target: BinaryIO, length: int, path: str) -> None:
    while length:
        chunk = source.read(min(length, COPY_CHUNK))
        if not chunk:
            raise ToolError(f"{path}: file shrank while being read")
        target.write(chunk)
        length -= len(chunk)


def write_shards(windows_path: str, sizes: list[int], shard_paths: list[str],
                 window_bytes: int = WINDOW_BYTES) -> None:
    """Copy consecutive runs of sizes[i] windows of window_bytes each (by default 7 series) into
    shard_paths[i]."""
    with open(windows_path, "rb") as source:
        for size, path in zip(sizes, shard_paths, strict=True):
            with open(path, "xb") as target:  # new files of this run only
                _copy(source, target, size * window_bytes, windows_path)


def forecast_problem(path: str, windows: int, forecast_bytes: int = FORECAST_BYTES) -> str | None:
    """Why a shard's forecast file is not whole, or None if it holds a forecast of forecast_bytes
    (by default 96 steps of 7 series) per window."""
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size  # fstat after open: fresh on a network file system
    except OSError as e:
        return f"no forecast file {path}: {e.strerror}"
    if size != windows * forecast_bytes:
        return f"forecast file {path} holds {size} bytes, not {windows * forecast_bytes} ({windows} forecasts)"
    return None


def concatenation(paths: list[str]) -> Callable[[BinaryIO], None]:
    """A writer for morv_patchtst.core.atomic_write that copies the files one after another."""
    def write(target: BinaryIO) -> None:
        for path in paths:
            with open(path, "rb") as source:
                _copy(source, target, os.fstat(source.fileno()).st_size, path)
    return write
