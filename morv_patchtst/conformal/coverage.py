"""The coverage of prediction intervals: the share of true values inside the bounds (ends included)
and the bounds' mean width, overall, per variable and per horizon step, as a record and as tables."""

from __future__ import annotations

import numpy as np


def coverage_record(lower: np.ndarray, upper: np.ndarray, truth: np.ndarray, names: list[str],
                    std: np.ndarray | None, steps: list[int] | None) -> dict:
    t = truth.astype(np.float64)
    inside = (lower <= t) & (t <= upper)
    width = upper.astype(np.float64) - lower.astype(np.float64)
    cover_v, width_v = inside.mean(axis=(0, 1)), width.mean(axis=(0, 1))
    rec = {"coverage": float(inside.mean()), "mean_width": float(width_v.mean())}
    if std is not None:
        scaled = (width_v / std)[~np.isnan(std)]  # a column without a spread has no standardised width
        rec["mean_width_standardised"] = float(scaled.mean()) if len(scaled) else None
    rec["per_variable"] = {n: {"coverage": float(c), "mean_width": float(w)}
                           for n, c, w in zip(names, cover_v, width_v)}
    if steps is not None:
        rec["by_step"] = [{"step": k, "coverage": float(inside[:, k - 1].mean()),
                           "mean_width": float(width[:, k - 1].mean()),
                           "per_variable": {n: float(c) for n, c in zip(names, inside[:, k - 1].mean(axis=0))}}
                          for k in steps]
    return rec


def coverage_table(rec: dict, title: str) -> list[str]:
    names = list(rec["per_variable"])
    std = "mean_width_standardised" in rec
    lines = [title]
    rows = [["variable", "coverage", "mean width"]]
    for n in names:
        rows.append([n, f"{rec['per_variable'][n]['coverage']:.4f}", f"{rec['per_variable'][n]['mean_width']:.6f}"])
    rows.append(["all", f"{rec['coverage']:.4f}", f"{rec['mean_width']:.6f}"])
    lines += _layout(rows)
    if std:
        lines.append(f"mean width standardised by the train rows: {rec['mean_width_standardised']:.6f}")
    if "by_step" in rec:
        rows = [["step", "coverage", "mean width", *names]]
        for s in rec["by_step"]:
            rows.append([str(s["step"]), f"{s['coverage']:.4f}", f"{s['mean_width']:.6f}",
                         *(f"{s['per_variable'][n]:.4f}" for n in names)])
        lines += ["coverage by horizon step"] + _layout(rows)
    return lines


def coverage_report(records: list[dict], titles: list[str], windows: int) -> str:
    """The table of every record under its title, and the number of windows."""
    lines = []
    for rec, title in zip(records, titles):
        lines += ([""] if lines else []) + coverage_table(rec, title)
    lines.append(f"({windows} windows)")
    return "\n".join(lines)


def _layout(rows: list[list[str]]) -> list[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return ["  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
            for r in rows]
