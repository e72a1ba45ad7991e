"""The settings of a run: which options bind a checkpoint, and how a value is shown as it is given."""

from __future__ import annotations

from typing import Protocol

# What shapes the run: a checkpoint resumes only under the same values (--epochs and
# --patience may change, except that the one-cycle and cosine schedules are laid out over --epochs).
# --init binds too: a run from other weights is another run.
SETTINGS = ("batch", "lr", "decay", "schedule", "loss", "weight_decay", "dropout", "seed", "ema",
            "train_rows", "val_rows", "init", "short_windows")


class Settings(Protocol):
    """What run_settings reads of a run's Options: its schedule, and each option SETTINGS names."""
    schedule: str


def run_settings(options: Settings) -> dict:
    names = SETTINGS + ("epochs",) if options.schedule in ("onecycle", "cosine") else SETTINGS
    return {name: getattr(options, name) for name in names}


def plain_setting(value: object) -> bool:
    # None: rows chosen per series of a long CSV.
    return (value is None or isinstance(value, (int, float, str))
            or isinstance(value, tuple) and all(isinstance(v, int) for v in value))


def shown(value: object) -> str:
    if value is None:
        return "(none)"
    return f"{value[0]}:{value[1]}" if isinstance(value, tuple) else str(value)
