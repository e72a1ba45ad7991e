"""Network files: one or more canonical blocks with the horizon they were trained for and a record.

A bare canonical block (81,923 float32 values, 327,692 bytes) is a network of one member trained
for all 96 steps. Anything else is a network file, little-endian:

    8 bytes   b"MORVNET1"
    u32       members N (1 to MAX_MEMBERS)
    u32       horizon H (1 to 96): the steps trained and judged; no route forecasts past them
    u32       record length R
    R bytes   the record, UTF-8 JSON (what was trained, on what, how it scored); 0 to 3 zero bytes
              after it bring the blocks to a multiple of 4
    N blocks  of 81,923 float32 values each

A network whose members read the natural logarithms of the windows' values (TRANSFORMS) begins
b"MORVNET2" instead, with a u32 transform (0 none, 1 log) between the horizon and the record length.

Each member is the exact forward pass of its block; the network's forecast of a value is the
mean of the members' forecasts of it, summed in the members' order in float32 and divided by N,
the same bits on every route and at every thread count. Under log, each member reads logf of every
value, the mean is of the members' forecasts of the logarithms, and the network's forecast is expf
of it: a geometric mean.
"""

from __future__ import annotations

import json
import struct
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from morv_patchtst.core.shapes import PRED_LEN
from morv_patchtst.training.block_layout import PARAM_COUNT

MAGIC = b"MORVNET1"
HEADER = struct.Struct("<8sIII")
TRANSFORM_MAGIC = b"MORVNET2"
TRANSFORM_HEADER = struct.Struct("<8sIIII")
TRANSFORMS = ("none", "log")  # by their codes in the file
BLOCK_BYTES = PARAM_COUNT * 4
MAX_MEMBERS = 64


@dataclass(frozen=True)
class Network:
    """The members' blocks, the horizon they were trained for, and the record."""
    blocks: list[np.ndarray]  # each [81923] float32
    horizon: int = PRED_LEN
    record: dict = field(default_factory=dict)
    transform: str = "none"

    @property
    def members(self) -> int:
        return len(self.blocks)


def network_bytes(network: Network) -> bytes:
    """The file's bytes: a bare block for one member of the full horizon without a record, else the
    network file."""
    blocks = [np.asarray(b, dtype="<f4") for b in network.blocks]
    if not 1 <= len(blocks) <= MAX_MEMBERS:
        raise ValueError(f"a network has 1 to {MAX_MEMBERS} members, not {len(blocks)}")
    if any(b.size != PARAM_COUNT for b in blocks):
        raise ValueError(f"a block holds {PARAM_COUNT} values")
    if not 1 <= network.horizon <= PRED_LEN:
        raise ValueError(f"a horizon is 1 to {PRED_LEN} steps, not {network.horizon}")
    if network.transform not in TRANSFORMS:
        raise ValueError(f"a network's transform is one of {', '.join(TRANSFORMS)}, not {network.transform!r}")
    body = b"".join(b.tobytes() for b in blocks)
    plain = network.transform == "none"
    if plain and len(blocks) == 1 and network.horizon == PRED_LEN and not network.record:
        return body
    record = json.dumps(network.record, sort_keys=True).encode()
    if plain:
        head = HEADER.pack(MAGIC, len(blocks), network.horizon, len(record))
    else:
        head = TRANSFORM_HEADER.pack(TRANSFORM_MAGIC, len(blocks), network.horizon,
                                     TRANSFORMS.index(network.transform), len(record))
    return head + record + b"\0" * (-(len(head) + len(record)) % 4) + body


def parse(data: bytes) -> Network:
    """The network of a file's bytes; ValueError says why they are none."""
    if len(data) == BLOCK_BYTES:
        return Network([np.frombuffer(data, dtype="<f4").astype(np.float32)])
    transform = "none"
    if len(data) >= TRANSFORM_HEADER.size and data[:len(TRANSFORM_MAGIC)] == TRANSFORM_MAGIC:
        header = TRANSFORM_HEADER
        _, members, horizon, code, record_len = header.unpack_from(data)
        if code >= len(TRANSFORMS):
            raise ValueError(f"a network file's transform is 0 (none) or 1 (log); this one says {code}")
        transform = TRANSFORMS[code]
    elif len(data) >= HEADER.size and data[:len(MAGIC)] == MAGIC:
        header = HEADER
        _, members, horizon, record_len = header.unpack_from(data)
    else:
        raise ValueError(f"neither a parameter block ({BLOCK_BYTES} bytes) nor a network file (which begins "
                         f"{MAGIC.decode()}): {len(data)} bytes")
    if not 1 <= members <= MAX_MEMBERS:
        raise ValueError(f"a network file holds 1 to {MAX_MEMBERS} members; this one says {members}")
    if not 1 <= horizon <= PRED_LEN:
        raise ValueError(f"a network file's horizon is 1 to {PRED_LEN} steps; this one says {horizon}")
    first = header.size + record_len + (-(header.size + record_len) % 4)
    if len(data) != first + members * BLOCK_BYTES:
        raise ValueError(f"a network file of {members} members with a record of {record_len} bytes is "
                         f"{first + members * BLOCK_BYTES} bytes; this one has {len(data)}")
    # The engine does not read the record; one that is no JSON object leaves the network as it is.
    try:
        record = json.loads(data[header.size:header.size + record_len].decode()) if record_len else {}
    except (UnicodeDecodeError, json.JSONDecodeError):
        record = {}
    values = np.frombuffer(data, dtype="<f4", offset=first).astype(np.float32)
    return Network([values[i * PARAM_COUNT:(i + 1) * PARAM_COUNT] for i in range(members)], horizon,
                   record if isinstance(record, dict) else {}, transform)


def read(path: str) -> Network:
    """The network of a file; OSError or ValueError say why there is none."""
    return parse(Path(path).read_bytes())


def combine(forecasts: np.ndarray) -> np.ndarray:
    """The members' forecasts [members][...] combined as the engine combines them: summed in the
    members' order in float32, then divided by their count."""
    f = np.asarray(forecasts, dtype=np.float32)
    total = f[0].copy()
    for member in f[1:]:
        total += member
    return (total / np.float32(len(f))).astype(np.float32)
