"""Small generated series and a runner for the tools, shared by the tests."""

from __future__ import annotations

import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest
import zlib
from datetime import datetime, timedelta
from pathlib import Path
from typing import Callable

REPO = Path(__file__).resolve().parents[2]
NAMES = ["HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"]


def coded(row: int, var: int) -> float:
    """A value that names its own position, exact in float32."""
    return row * 10 + var


def csv_lines(n_rows: int, value: Callable[[int, int], float] = coded, start: datetime = datetime(2016, 7, 1),
              names: list[str] = NAMES, step: timedelta = timedelta(hours=1)) -> list[str]:
    """The header and n_rows rows of a series CSV: lines[k] is file line k + 1."""
    lines = [",".join(["date", *names])]
    for r in range(n_rows):
        date = (start + step * r).isoformat(" ")  # YYYY-MM-DD HH:MM:SS, four-digit years before 1000 too
        lines.append(",".join([date, *(repr(float(value(r, v))) for v in range(7))]))
    return lines


def write_csv(path: Path, n_rows: int, value: Callable[[int, int], float] = coded,
              start: datetime = datetime(2016, 7, 1), names: list[str] = NAMES,
              step: timedelta = timedelta(hours=1)) -> Path:
    path.write_text("\n".join(csv_lines(n_rows, value, start, names, step)) + "\n")
    return path


def write_forecast_record(path: Path, variables: int, horizon: int) -> Path:
    """The record morv-forecast writes beside its forecast file: K and H, and the file's size and CRC-32."""
    data = path.read_bytes()
    record = Path(f"{path}.forecast.json")
    record.write_text(json.dumps({"program": "morv-forecast", "network": "ETTh1", "windows_file": "w.bin",
                                  "windows": len(data) // (4 * variables * horizon), "vars": variables,
                                  "horizon": horizon, "bytes": len(data), "crc32": zlib.crc32(data)}))
    return record


def run_tool(name: str, *args: object, user: int | None = None,
             stdout: int | None = None) -> subprocess.CompletedProcess:
    """Run python3 -m morv_patchtst.NAME ARGS, as another user id (and its group) if given.

    Its standard output is captured, or goes to the file descriptor stdout if given.
    """
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    ids = {} if user is None else {"user": user, "group": user, "extra_groups": []}
    streams = {"capture_output": True} if stdout is None else {"stdout": stdout, "stderr": subprocess.PIPE}
    return subprocess.run([sys.executable, "-m", f"morv_patchtst.{name}", *map(str, args)],
                          cwd=REPO, env=env, text=True, **streams, **ids)


class ToolTest(unittest.TestCase):
    def setUp(self) -> None:
        self._tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self._tmp.cleanup)
        self.dir = Path(self._tmp.name)

    def assertSucceeds(self, result: subprocess.CompletedProcess) -> None:
        self.assertEqual(result.returncode, 0, result.stderr)

    def assertFailsCleanly(self, result: subprocess.CompletedProcess, fragment: str,
                           files_before: set[str]) -> None:
        """Status 1, one "error: ..." line naming the fault (so no traceback), and no file added or changed."""
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stderr.startswith("error: "), result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn(fragment, result.stderr)
        self.assertEqual(self.snapshot(), files_before)

    def snapshot(self) -> set[str]:
        """Every entry under the test folder: the contents of a regular file, the target of a link,
        the kind and inode of anything else."""
        entries = set()
        for p in self.dir.rglob("*"):
            name, st = str(p.relative_to(self.dir)), p.lstat()
            if stat.S_ISLNK(st.st_mode):
                entries.add(f"{name} -> {os.readlink(p)}")
            elif stat.S_ISREG(st.st_mode):
                entries.add(f"{name}:{st.st_ino}:{hashlib.sha256(p.read_bytes()).hexdigest()}")
            else:
                entries.add(f"{name}:{stat.S_IFMT(st.st_mode)}:{st.st_ino}")
        return entries
