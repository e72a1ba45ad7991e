"""The digest a split record keeps of the series it was made from, so that a CSV changed since is
found even where its rows and columns stayed the same.

It is taken of the series as the tools read them (each series' name, each row's date and its
float32 value), not of the file's bytes: a CSV saved again with other line ends, quoting or
number spelling still holds the same windows and dates and is still accepted; any other date
or value, in any row, is not.
"""

from __future__ import annotations

import hashlib

import numpy as np


def series_digest(parts: list) -> str:
    """sha256 (hex) of the series of parts, each a table of one or more series on shared dates (values
    [rows][K], columns, times: datetimes or integers). A series is hashed on its own, so a long CSV's
    series give the same digest read side by side or each with its own rows."""
    h = hashlib.sha256()
    for table in parts:
        # An integer index is hashed as its digits, a date as its ISO text.
        dates = "\n".join(str(t) if isinstance(t, int) else t.isoformat() for t in table.times).encode()
        for k, name in enumerate(table.columns):
            values = np.ascontiguousarray(table.values[:, k], dtype="<f4").tobytes()
            for piece in (name.encode(), dates, values):
                # Lengths first: no two different series hash the same bytes.
                h.update(len(piece).to_bytes(8, "little"))
                h.update(piece)
    return h.hexdigest()
