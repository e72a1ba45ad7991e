"""What a calendar tells every route about its series: the season they repeat, the season the M4
measures read them at, and the horizon forecasters use for them.

calendar.py finds a series' calendar; this module is what follows from it, so that a frame, a
file, a backtest, evaluate and training give one answer. A calendar is a pandas offset (or its
name), an IntegerIndex (plain integers: no calendar) or None (none known: a series of one row).
Integers and unknown calendars have no season (1) and no horizon of their own (None).

    season_of           observations per season however long: 24 hourly, 96 for 15 minutes,
                        1440 for minutes; 1 where the offset's multiple does not divide it (7 hours)
    calendar_season     the season a forecast's 336 steps repeat: season_of, or 1 where it is
                        longer than them (a day of minutes holds no whole season there)
    measures_season     the season the M4 measures and Naive2 read a whole history at: season_of,
                        but 1 for weeks, as the competition scores them (a year is no whole
                        number of weeks)
    forecast_horizon    the horizon the M4 competition forecasts the calendar for: 48 hourly,
                        14 daily, 13 weekly, 18 monthly, 8 quarterly, 6 yearly; None for others
"""

from __future__ import annotations

from dataclasses import dataclass

from morv_patchtst.core.shapes import SEQ_LEN


@dataclass(frozen=True)
class Kind:
    """A kind of calendar at a multiple of one: its observations per season and M4's horizon for it."""
    season: int
    horizon: int | None = None


# By the offset's base name (without its multiple or anchor): a day of hours, a week of days, a
# year of weeks, months or quarters; years repeat nothing.
KINDS = {
    "H": Kind(24, 48), "BH": Kind(8), "T": Kind(24 * 60), "D": Kind(7, 14), "B": Kind(5, 14), "C": Kind(5, 14),
    "W": Kind(52, 13), "M": Kind(12, 18), "MS": Kind(12, 18), "BM": Kind(12, 18), "BMS": Kind(12, 18),
    "SM": Kind(24), "SMS": Kind(24), "Q": Kind(4, 8), "QS": Kind(4, 8), "BQ": Kind(4, 8), "BQS": Kind(4, 8),
    "A": Kind(1, 6), "AS": Kind(1, 6), "BA": Kind(1, 6), "BAS": Kind(1, 6),
}
# pandas 2's names of the same bases.
ALIASES = {"h": "H", "min": "T", "ME": "M", "BME": "BM", "SME": "SM", "QE": "Q", "BQE": "BQ", "YE": "A",
           "YS": "AS", "BYE": "BA", "BYS": "BAS", "Y": "A"}
NO_CALENDAR = Kind(1)


def _kind_and_multiple(freq) -> tuple[Kind, int, str | None]:
    """The calendar's kind, its offset's multiple and base name (None without a calendar)."""
    import pandas as pd

    from morv_patchtst.series.calendar import IntegerIndex

    if freq is None or isinstance(freq, IntegerIndex):
        return NO_CALENDAR, 1, None
    offset = pd.tseries.frequencies.to_offset(freq)
    base = offset.name.split("-")[0]
    base = ALIASES.get(base, base)
    return KINDS.get(base, NO_CALENDAR), offset.n, base


def season_of(freq) -> int:
    """Observations per season of a calendar: 24 for hourly, 7 for daily, 96 for 15 minutes, ...; 1 (no
    season) for calendars without one (yearly), whose multiple does not divide their season (7 hours),
    for integers and for an unknown calendar."""
    kind, n, _ = _kind_and_multiple(freq)
    return kind.season // n if kind.season % n == 0 else 1


def window_season(season: int) -> int:
    """A season the 336 steps a forecast reads can repeat: itself, or 1 where it is longer than them."""
    return season if season <= SEQ_LEN else 1


def calendar_season(freq) -> int:
    """The season a series of this calendar repeats within a forecast's 336 steps (window_season)."""
    return window_season(season_of(freq))


def measures_season(freq) -> int:
    """The season the M4 measures and Naive2 read a series' whole history at: the calendar's own however
    long (a day of minutes too), 1 for weeks as the competition scores them, 1 without a calendar."""
    _, _, base = _kind_and_multiple(freq)
    return 1 if base == "W" else season_of(freq)


def forecast_horizon(freq) -> int | None:
    """The horizon the M4 competition forecasts series of this calendar for (48 hourly, 14 daily or business
    daily, 13 weekly, 18 monthly, 8 quarterly, 6 yearly); None for a multiple other than one (2 hours),
    other calendars, integers and an unknown calendar, which have no such horizon."""
    kind, n, _ = _kind_and_multiple(freq)
    return kind.horizon if n == 1 else None
