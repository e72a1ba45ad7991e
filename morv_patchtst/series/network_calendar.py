"""The calendar a network was trained on, beside the calendar of the series it is asked to forecast.

morv-train's record of a network file names the calendar of the series it trained on (series.calendar,
in the words of files.describe_freq: a step such as "1:00:00" or "7 days, 0:00:00", "freq M" for a
calendar without a fixed step, "integers by 1"). A route that knows both that and the calendar of the
series it forecasts says so where they differ, with a CalendarWarning, and forecasts all the same.

Calendars compare by what one step of them is, not by how it is spelt: "H", "h", "60min" and a step
of 1:00:00 are an hour; "D" and "24H" a day; a week ending on any day is 7 days; month ends, month
starts and business month ends are a month; quarters (any anchor) 3 months, years 12. Business days
are not days: their weeks have 5 steps. Integers follow no calendar and are compared with none, nor
is a network without a calendar in its record: a bare block, or a built-in network. The built-ins
were trained on ETT's hours and are offered for series of any calendar; a warning on each such
forecast would be noise (a short history's warning already says they were not trained on it).
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from datetime import timedelta

import pandas as pd

from morv_patchtst.series.calendar import IntegerIndex, to_offset


class CalendarWarning(UserWarning):
    """Series of another calendar than the network's record says it was trained on: its text is note()."""


RECORD_KEYS = ("series", "calendar")  # where morv-train's record keeps the calendar it trained on

# Months per step of the calendars whose steps are months, by the offset's name without its anchor,
# as pandas 1 and 2 spell them.
MONTHS = {"M": 1, "ME": 1, "MS": 1, "BM": 1, "BME": 1, "BMS": 1, "CBM": 1, "CBMS": 1, "WOM": 1, "LWOM": 1,
          "Q": 3, "QE": 3, "QS": 3, "BQ": 3, "BQE": 3, "BQS": 3, "REQ": 3,
          "A": 12, "Y": 12, "YE": 12, "AS": 12, "YS": 12, "BA": 12, "BY": 12, "BYE": 12, "BAS": 12, "BYS": 12,
          "RE": 12}
# Steps of no fixed length that are not months either.
UNITS = {"SM": "half month", "SME": "half month", "SMS": "half month", "B": "business day",
         "C": "business day", "BH": "business hour", "CBH": "business hour"}
WEEK = pd.Timedelta(days=7).value


@dataclass(frozen=True)
class Step:
    """What one step of a calendar is: count nanoseconds (unit "ns"), months, business days, ..."""
    unit: str
    count: int


def step_of(calendar) -> Step | None:
    """The step of a calendar: a pandas offset or its name, a fixed step (a timedelta), or None for
    integers (an IntegerIndex) and an unknown calendar."""
    if calendar is None or isinstance(calendar, IntegerIndex):
        return None
    if isinstance(calendar, (timedelta, pd.Timedelta)):
        return Step("ns", pd.Timedelta(calendar).value)
    offset = to_offset(calendar) if isinstance(calendar, str) else calendar
    if isinstance(offset, pd.offsets.Tick):
        return Step("ns", int(offset.nanos))
    if isinstance(offset, pd.offsets.Week):
        return Step("ns", offset.n * WEEK)  # whatever day it ends on
    base = offset.name.split("-")[0]
    if base in MONTHS:
        return Step("month", offset.n * MONTHS[base])
    return Step(UNITS.get(base, repr(offset.base)), offset.n)  # else the offset itself, of one step


def recorded_step(text: object) -> Step | None:
    """The step of a calendar as a record words it ("1:00:00", "freq M"); None for integers, an empty
    or unknown text."""
    if not isinstance(text, str) or not text or text.startswith("integers"):
        return None
    try:
        return step_of(to_offset(text[len("freq "):]) if text.startswith("freq ") else pd.Timedelta(text))
    except (TypeError, ValueError):
        return None


def trained_calendar(forecaster) -> str | None:
    """The calendar a forecaster's network file records it was trained on (Forecaster.record), as worded
    there; None where it records none."""
    record = getattr(forecaster, "record", "") or ""
    try:
        found = json.loads(record) if isinstance(record, str) else record
    except ValueError:
        return None
    for key in RECORD_KEYS:
        found = found.get(key) if isinstance(found, dict) else None
    return found if isinstance(found, str) and found else None


def shown(calendar) -> str:
    """A calendar in a message: "freq Q-DEC", "1:00:00 steps", "integers by 1"; a record's words as they are,
    a step followed by "steps"."""
    if isinstance(calendar, str):
        return calendar if calendar.startswith(("freq ", "integers")) else f"{calendar} steps"
    if isinstance(calendar, (timedelta, pd.Timedelta)):
        return f"{pd.Timedelta(calendar).to_pytimedelta()} steps"
    if isinstance(calendar, IntegerIndex):
        return str(calendar)
    return f"freq {calendar.freqstr}"


def file_calendars(series) -> list[tuple[object, object]]:
    """(name, calendar) of each column of a series file (series.files.Series) as a network's calendar is
    compared with it: the file's fixed step where it has one, else its freq."""
    calendar = series.step if series.step is not None else series.freq
    return [(name, calendar) for name in series.columns]


def note(trained: str | None, series: list[tuple[object, object]]) -> str | None:
    """What a route says of the series (name, calendar) whose calendar is not the one the network was
    trained on (a record's words), or None where every one is, or either is unknown."""
    want = recorded_step(trained)
    if want is None:
        return None
    others = [(name, calendar) for name, calendar in series if step_of(calendar) not in (None, want)]
    if not others:
        return None
    listed = ", ".join(f"{name!r} ({shown(calendar)})" for name, calendar in others[:5])
    more = f" and {len(others) - 5} more" if len(others) > 5 else ""
    return (f"this network was trained on series of {shown(trained)}, as its record says; {len(others)} series "
            f"follow another calendar: {listed}{more}; its forecasts of them are its guess")
