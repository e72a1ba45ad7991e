"""A build folder of stand-in programs for bench.side_by_side's suites, and the repository it runs in."""

from __future__ import annotations

import stat
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def make_fake_build(folder: Path, programs: dict[str, str]) -> Path:
    """A build folder whose bin/ holds the given shell scripts."""
    (folder / "bin").mkdir(parents=True)
    for name, body in programs.items():
        path = folder / "bin" / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return folder
