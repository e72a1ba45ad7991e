"""Rows of a file read into a numpy array as they come, a chunk at a time: only the rows since the last
chunk are Python objects, so that reading a file holds about its packed size, not an object per row."""

from __future__ import annotations

import numpy as np

CHUNK = 1 << 16  # rows held as Python objects before they are packed


class RowChunks:
    """Items appended one row at a time (numbers, rows of numbers or ASCII texts), packed into one numpy
    array of dtype every CHUNK rows. The array grows in place (a large block is remapped, not copied),
    by an eighth at least, so that it never stands twice in memory; texts widen it where they are
    longer than those before."""

    def __init__(self, dtype):
        self._packed: np.ndarray | None = None
        self._count = 0
        self._dtype = dtype
        self._rows: list = []

    def append(self, item) -> None:
        self._rows.append(item)
        if len(self._rows) == CHUNK:
            self._pack(np.array(self._rows, dtype=self._dtype))

    def extend(self, packed: np.ndarray) -> None:
        """Rows already packed, after those appended so far."""
        self._pack(np.array(self._rows, dtype=self._dtype))
        self._pack(packed)

    def finish(self) -> np.ndarray:
        """Every row, in the order appended; the reader holds nothing more."""
        self._pack(np.array(self._rows, dtype=self._dtype))
        packed, self._packed, count, self._count = self._packed, None, self._count, 0
        if packed is None:
            return np.empty(0, self._dtype)
        packed.resize((count, *packed.shape[1:]), refcheck=False)
        return packed

    def _pack(self, chunk: np.ndarray) -> None:
        self._rows = []
        if not len(chunk):
            return
        if self._packed is None:
            self._packed = chunk.copy()
        else:
            if chunk.dtype != self._packed.dtype:  # longer texts
                self._packed = self._packed.astype(np.result_type(self._packed, chunk))
            need = self._count + len(chunk)
            if need > len(self._packed):
                grown = max(need, len(self._packed) + len(self._packed) // 8)
                self._packed.resize((grown, *self._packed.shape[1:]), refcheck=False)
            self._packed[self._count:need] = chunk
        self._count += len(chunk)
