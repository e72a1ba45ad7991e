"""Histories shorter than the 336 steps the network reads, extended to 336 steps before it reads them.

The rule: the series' own values fill the newest rows of the window; every older row repeats
the value a whole number of seasons after it, so the series' first season is laid backwards,
season by season, in phase with the calendar. Where the history holds no whole season (or
its calendar none: season 1) its first value is held instead. Row t of the window, for a
history x_0..x_{L-1} whose first value sits at row s = 336 - L, reads

    x_{t - s}                   for t >= s
    x_{(t - s) mod P}           for t < s,  P = season where L >= season, else 1

A history of 336 steps or more is its newest 336 values, unchanged: extension never touches
a series long enough not to need it, so the forecasts of such series keep their bits.

The shortest history forecast is MIN_HISTORY = 16 steps, one patch: the network reads its
window in patches of 16 steps, and the newest patch, which the forecast leans on most, is
then the series' own. Shorter series are refused, named, with this minimum.

The network normalises each window by its own mean and spread, so an extended window needs
nothing more: the repeated season keeps the level and the swing of the history's start.
"""

from __future__ import annotations

import numpy as np

from morv_patchtst.core.shapes import SEQ_LEN

MIN_HISTORY = 16
RULE = "the first season repeated backwards (the first value held without a whole season)"


def period(length: int, season: int) -> int:
    """The rows the extension repeats: a season where the history holds one, else 1 (the first value)."""
    return season if season > 1 and length >= season else 1


def source_rows(length: int, season: int) -> np.ndarray:
    """[336] the history position each window row reads; length at least MIN_HISTORY."""
    if length < MIN_HISTORY:
        raise ValueError(too_short(length))
    t = np.arange(SEQ_LEN, dtype=np.int64)
    first = SEQ_LEN - length  # the window row of the history's first value; negative: rows before it unread
    offset = t - first
    return np.where(offset >= 0, offset, np.mod(offset, period(length, season)))


def extended(history: np.ndarray, season: int = 1) -> np.ndarray:
    """The 336-step window of a history along its first axis: its newest 336 rows, or all of it with the
    older rows extended by the rule (one rule for every column, which share the history's length)."""
    history = np.asarray(history)
    length = history.shape[0]
    if length >= SEQ_LEN:
        return history[length - SEQ_LEN:]
    return history[source_rows(length, season)]


NEED = f"a history needs at least {MIN_HISTORY} steps (one patch of the network's input)"


def too_short(length: int, name: object = None) -> str:
    who = "a series" if name is None else f"series {name!r}"
    return f"{who} of {length} steps is too short to forecast: {NEED}"


class ShortHistoryWarning(UserWarning):
    """A forecast read a history shorter than 336 steps, extended by the rule: its text is note()."""


def note(extended_series: list[tuple[object, int]], trained: bool, count: int | None = None) -> str:
    """What a route says of the series it extended: (name, history length) each. count: how many were
    extended, where only the first of them are listed (the series of a large array)."""
    count = len(extended_series) if count is None else count
    shown = ", ".join(f"{name!r} ({length})" for name, length in extended_series[:5])
    more = f" and {count - 5} more" if count > 5 else ""
    text = (f"{count} series shorter than {SEQ_LEN} steps extended to {SEQ_LEN} by {RULE}: {shown}{more}")
    if not trained:
        text += "; this network was not trained on extended histories, so their forecasts are its guess"
    return text


RECORD_KEY = "short_histories"


def trained_on_extension(forecaster) -> bool:
    """Whether the forecaster's network file records training on extended histories (morv-train's record)."""
    import json

    record = getattr(forecaster, "record", "") or ""
    try:
        found = json.loads(record) if record else {}
    except ValueError:
        return False
    return isinstance(found, dict) and bool(found.get(RECORD_KEY))
