"""Peak memory of reading a series CSV: the maximum resident set of a process that reads a generated
long CSV (--series ids of --rows hours each) and a generated wide one (--wide-rows hours of 7 columns),
against the CSV's size, and against a process that only imports the reader.

    /usr/bin/python3 -m bench.csv_reading_memory [--series 10000] [--rows 400] [--wide-rows 2000000]
        [--dir scratch/csv-memory] [--package-root .] [--rounds 1]

Each reading runs in a fresh interpreter under /usr/bin/time -v (its "Maximum resident set size");
--package-root picks the source tree whose morv_patchtst is read from, so that an older tree can be
measured beside this one. The generated files are kept in --dir and made again only when missing.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np

CHUNK = 100_000  # rows written at a time
START = datetime(2000, 1, 1)

# What each reading does in its own process: read, then touch what every tool touches after it.
READ = {
    "import only": "from morv_patchtst.series import files\nassert files.__file__.startswith({root!r})",
    "read_series_list --long": ("from morv_patchtst.series import files\n"
                                "found = files.read_series_list({path!r}, files.SeriesFormat(long=('id', 'ds', 'y')))\n"
                                "print(len(found), sum(len(s.values) for s in found))"),
    "read_series --long": ("from morv_patchtst.series import files\n"
                           "s = files.read_series({path!r}, files.SeriesFormat(long=('id', 'ds', 'y')))\n"
                           "print(s.values.shape, s.dates[-1])"),
    "read_series (wide)": ("from morv_patchtst.series import files\n"
                           "s = files.read_series({path!r})\n"
                           "print(s.values.shape, s.dates[-1])"),
    "morv-make-windows --long --last 1": ("from morv_patchtst import make_windows\n"
                                          "make_windows.main(['--csv', {path!r}, '--long', 'id,ds,y', '--last', '1', "
                                          "'--windows', {path!r} + '.windows'])"),
}


def hours(n: int) -> list[str]:
    return [(START + timedelta(hours=r)).strftime("%Y-%m-%d %H:%M:%S") for r in range(n)]


def write_long(path: Path, series: int, rows: int) -> None:
    """id,ds,y: every series on the same hours, its rows together, values of three decimals."""
    rng = np.random.default_rng(0)
    dates = hours(rows)
    with open(path, "w") as f:
        f.write("id,ds,y\n")
        for s in range(series):
            values = rng.normal(100.0, 20.0, rows)
            f.write("".join(f"S{s:05d},{d},{v:.3f}\n" for d, v in zip(dates, values)))


def write_wide(path: Path, rows: int, columns: int = 7) -> None:
    """date and seven value columns, as the ETT files have them."""
    rng = np.random.default_rng(1)
    with open(path, "w") as f:
        f.write("date," + ",".join(f"v{k}" for k in range(columns)) + "\n")
        for lo in range(0, rows, CHUNK):
            n = min(CHUNK, rows - lo)
            values = rng.normal(10.0, 3.0, (n, columns))
            stamps = [(START + timedelta(hours=lo + r)).strftime("%Y-%m-%d %H:%M:%S") for r in range(n)]
            f.write("".join(d + "," + ",".join(f"{v:.3f}" for v in row) + "\n" for d, row in zip(stamps, values)))


def peak_rss(code: str, root: str) -> int:
    """Maximum resident set in bytes of /usr/bin/python3 -c code, reading morv_patchtst from root."""
    root = os.path.abspath(root)
    # Run in root: python3 -c reads the package from its working folder before PYTHONPATH.
    done = subprocess.run(["/usr/bin/time", "-v", "/usr/bin/python3", "-c", code],
                          env=dict(os.environ, PYTHONPATH=root), cwd=root, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"reading failed:\n{done.stderr}")
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    return int(found.group(1)) * 1024


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--series", type=int, default=10_000)
    p.add_argument("--rows", type=int, default=400)
    p.add_argument("--wide-rows", type=int, default=2_000_000)
    p.add_argument("--dir", default="scratch/csv-memory")
    p.add_argument("--package-root", default=".", help="the source tree whose morv_patchtst is measured")
    p.add_argument("--rounds", type=int, default=1, help="readings of each kind (the largest is printed)")
    args = p.parse_args(argv)

    folder = Path(args.dir)
    folder.mkdir(parents=True, exist_ok=True)
    long_csv = folder / f"long-{args.series}x{args.rows}.csv"
    wide_csv = folder / f"wide-{args.wide_rows}x7.csv"
    if not long_csv.exists():
        write_long(long_csv, args.series, args.rows)
    if not wide_csv.exists():
        write_wide(wide_csv, args.wide_rows)

    cases = [("import only", None), ("read_series_list --long", long_csv), ("read_series --long", long_csv),
             ("read_series (wide)", wide_csv), ("morv-make-windows --long --last 1", long_csv)]
    base = None
    print(f"package from {os.path.abspath(args.package_root)}")
    print("| reading | CSV MB | max RSS MB | RSS / CSV | (RSS - import) / CSV |")
    print("|---|---|---|---|---|")
    for name, path in cases:
        code = READ[name].format(path=str(path and path.resolve()), root=os.path.abspath(args.package_root))
        rss = max(peak_rss(code, args.package_root) for _ in range(args.rounds))
        if path is None:
            base = rss
            print(f"| {name} | | {rss / 1e6:.0f} | | |")
            continue
        size = path.stat().st_size
        print(f"| {name} | {size / 1e6:.0f} | {rss / 1e6:.0f} | {rss / size:.2f} | {(rss - base) / size:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
