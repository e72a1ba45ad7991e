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

from morv_patchtst.core.errors import ToolError

SUFFIX = ".forecast.json"
PROGRAM = "morv-forecast"


def record_path(forecast_path: str) -> str:
    return os.fspath(forecast_path) + SUFFIX


def _whole(x: object) -> bool:
    return isinstance(x, int) and not isinstance(x, bool) and x >= 0


def _crc32(path: str) -> int | None:
    try:
        crc = 0
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                crc = zlib.crc32(chunk, crc)
        return crc
    except OSError:
        return None  # reading the file itself will say what is wrong


def check_shape(path: str, variables: int, steps: int) -> None:
    """Refuse to read the forecast file at path as steps x variables values per window where the record
    beside it, still of this very file, says morv-forecast wrote another shape."""
    record = record_path(path)
    try:
        with open(record, "rb") as f:
            data = json.loads(f.read())
    except (OSError, ValueError, RecursionError):
        return  # no record, or not one
    if not isinstance(data, dict) or data.get("program") != PROGRAM:
        return
    size, crc = data.get("bytes"), data.get("crc32")
    if not (_whole(size) and _whole(crc)):
        return
    try:
        if os.stat(path).st_size != size:
            return
    except OSError:
        return
    if _crc32(path) != crc:
        return
    written_vars, horizon = data.get("vars"), data.get("horizon")
    if not (_whole(written_vars) and _whole(horizon)):
        raise ToolError(f"{record}: a damaged forecast record: \"vars\" and \"horizon\" must be whole numbers, "
                        f"found {json.dumps(written_vars)} and {json.dumps(horizon)}")
    if written_vars != variables:
        raise ToolError(f"{path}: {record} says {PROGRAM} wrote {written_vars} series per step (--vars "
                        f"{written_vars}), but it is read as {variables}")
    if horizon != steps:
        raise ToolError(f"{path}: {record} says {PROGRAM} wrote {horizon} steps per forecast (--horizon {horizon}), "
                        f"but it is read as forecasts of {steps} steps")
