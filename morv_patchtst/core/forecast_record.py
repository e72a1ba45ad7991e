"""The record morv-forecast writes beside a forecast file F, F.forecast.json: the series per step
(--vars K) and the steps per forecast (--horizon H) it wrote. F cannot say so itself: n x H x K
values read with another K or H that divides them are a file of the right size all the same.

A record counts only while F is the file it describes (its size and CRC-32): one left behind
when another program wrote F since is left aside, as is a file that is no such record.
"""

from __future__ import annotations

import json
import os
import zlib
from dataclasses import dataclass

from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import PRED_LEN

SUFFIX = ".forecast.json"
PROGRAM = "morv-forecast"


@dataclass(frozen=True)
class Written:
    """What the record of a forecast file says morv-forecast wrote."""
    record: str
    vars: int
    horizon: int


def record_path(forecast_path: str) -> str:
    return os.fspath(forecast_path) + SUFFIX


def _whole(x: object) -> bool:
    return isinstance(x, int) and not isinstance(x, bool) and x >= 0


def size_and_crc32(paths: list[str]) -> tuple[int, int]:
    """The byte count and zlib's CRC-32 of the files' bytes one after another, as the record gives them."""
    size, crc = 0, 0
    for path in paths:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                size += len(chunk)
                crc = zlib.crc32(chunk, crc)
    return size, crc


def _crc32(path: str) -> int | None:
    try:
        return size_and_crc32([path])[1]
    except OSError:
        return None  # reading the file itself will say what is wrong


def written(path: str) -> Written | None:
    """What the record beside the forecast file at path says, where it is a record of this very file;
    None without one. A record of the file whose shape is not whole numbers is refused as damaged."""
    record = record_path(path)
    try:
        with open(record, "rb") as f:
            data = json.loads(f.read())
    except (OSError, ValueError, RecursionError):
        return None  # no record, or not one
    if not isinstance(data, dict) or data.get("program") != PROGRAM:
        return None
    size, crc = data.get("bytes"), data.get("crc32")
    if not (_whole(size) and _whole(crc)):
        return None
    try:
        if os.stat(path).st_size != size:
            return None
    except OSError:
        return None
    if _crc32(path) != crc:
        return None
    written_vars, horizon = data.get("vars"), data.get("horizon")
    if not (_whole(written_vars) and _whole(horizon)):
        raise ToolError(f"{record}: a damaged forecast record: \"vars\" and \"horizon\" must be whole numbers, "
                        f"found {json.dumps(written_vars)} and {json.dumps(horizon)}")
    if not 1 <= horizon <= PRED_LEN:
        raise ToolError(f"{record}: a damaged forecast record: \"horizon\" must be 1 to {PRED_LEN} steps, "
                        f"found {horizon}")
    return Written(record, written_vars, horizon)


def horizon(path: str) -> int | None:
    """The steps per forecast the record beside the file says were written, or None without a record of it."""
    found = written(path)
    return None if found is None else found.horizon


_LOOK = object()


def check_shape(path: str, variables: int, steps: int, found: Written | None | object = _LOOK) -> None:
    """Refuse to read the forecast file at path as steps x variables values per window where the record
    beside it, still of this very file, says morv-forecast wrote another shape; found: written(path),
    where it was already looked up."""
    if found is _LOOK:
        found = written(path)
    if found is None:
        return
    record = found.record
    if found.vars != variables:
        raise ToolError(f"{path}: {record} says {PROGRAM} wrote {found.vars} series per step (--vars "
                        f"{found.vars}), but it is read as {variables}")
    if found.horizon != steps:
        raise ToolError(f"{path}: {record} says {PROGRAM} wrote {found.horizon} steps per forecast (--horizon "
                        f"{found.horizon}), but it is read as forecasts of {steps} steps")
