"""The texts of series files for the suites of reading them: wide and long CSVs of coded values, and
daily dates."""

from __future__ import annotations

import numpy as np


def wide_text(dates: list[str], k: int, value=lambda r, c: r * 10 + c, names: list[str] | None = None) -> str:
    names = names or [f"s{c}" for c in range(k)]
    lines = [",".join(["date", *names])]
    lines += [",".join([d, *(repr(float(value(r, c))) for c in range(k))]) for r, d in enumerate(dates)]
    return "\n".join(lines) + "\n"


def long_text(series: dict[str, list[str]], value=lambda k, r: k * 1000 + r, header="unique_id,ds,y") -> str:
    """Rows of each series in turn (ids as given), value k * 1000 + row."""
    lines = [header]
    for k, (name, dates) in enumerate(series.items()):
        lines += [f"{name},{d},{float(value(k, r))!r}" for r, d in enumerate(dates)]
    return "\n".join(lines) + "\n"


def daily(start: str, n: int) -> list[str]:
    return [str(d) for d in np.arange(np.datetime64(start), np.datetime64(start) + n)]
