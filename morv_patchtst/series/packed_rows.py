"""A series file's rows held in numpy arrays rather than as a Python object per row: the date texts,
file lines and times a Series keeps read like the lists they stand for (len, an index, a slice, a loop,
== a list), each item made when asked for. A Python str, int or datetime per row costs 30 to 70 bytes;
a packed row costs its bytes alone, so that a file of millions of rows is held in about its own size.
"""

from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import Callable, Iterator

import numpy as np

from morv_patchtst.series.dates import parse_date

BATCH = 1 << 16  # rows made into objects at a time by a loop


class Packed(Sequence):
    """A read-only list over a numpy array: objects(array[rows]) makes the items of those rows, item(array[k])
    one item (where given: a row at a time is the common use, as each forecast row takes its date)."""

    def __init__(self, array: np.ndarray, objects: Callable[[np.ndarray], list], item: Callable | None = None):
        self.array = array
        self._made = objects
        self._item = item

    def __len__(self) -> int:
        return len(self.array)

    def __getitem__(self, k):
        if isinstance(k, slice):
            return self._objects(k)
        k = operator.index(k)
        if not -len(self) <= k < len(self):
            raise IndexError("row index out of range")
        if self._item is not None:
            return self._item(self.array[k])
        k %= len(self)
        return self._objects(slice(k, k + 1))[0]

    def __iter__(self) -> Iterator:
        for lo in range(0, len(self), BATCH):
            yield from self._objects(slice(lo, lo + BATCH))

    def __eq__(self, other) -> bool:
        if isinstance(other, (Packed, list)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    __hash__ = None  # as a list's

    def __repr__(self) -> str:
        return repr(list(self))

    def _objects(self, rows: slice) -> list:
        return self._made(self.array[rows])


def _decoded(texts: np.ndarray) -> list[str]:
    return [b.decode("ascii") for b in texts.tolist()]


def _text(b: bytes) -> str:
    return b.decode("ascii")


def date_texts(texts: np.ndarray) -> Packed:
    """Date texts as written, from an array of bytes: dates and integers are ASCII only."""
    return Packed(texts, _decoded, _text)


def file_lines(lines: np.ndarray) -> Packed:
    return Packed(lines, np.ndarray.tolist, int)


class PackedTimes(Packed):
    """Each row's time, a datetime (as parse_date reads its text) or an integer, kept as int64 keys: the
    integers, or microseconds since 1970 (in UTC where the dates carry offsets), so that two rows' keys
    are equal exactly where their times are. Dates with offsets are read from their texts again, each
    with its own offset."""

    def __init__(self, texts: np.ndarray, keys: np.ndarray, kind: str):
        super().__init__(keys, np.ndarray.tolist)
        self.texts, self.keys, self.kind = texts, keys, kind

    def _objects(self, rows: slice) -> list:
        return times_of(self.keys[rows], self.texts[rows], self.kind)


def times_of(keys: np.ndarray, texts: np.ndarray, kind: str) -> list:
    """The Python times of packed rows of a kind: "integers", "dates" (naive) or "offsets" (dates with
    UTC offsets)."""
    if kind == "integers":
        return keys.tolist()
    if kind == "dates":
        return keys.astype("datetime64[us]").tolist()
    return [parse_date(b.decode("ascii")) for b in texts.tolist()]
