"""Score a forecast file against a truth file: MSE and MAE, overall and per variable.

Errors are measured on the standardised scale, (value - mean) / std per variable, with
the mean and population standard deviation of the CSV's train rows (the series' own split:
0:8640 for the ETT files, the first 60% of the rows otherwise, or as --test-rows sets them;
--scale-from-train-rows A:B gives others), as reported in the literature for ETT. The CSV
may have any number K of value columns; the files hold K variables per step. --split-record
(the record make_windows wrote beside the windows) gives the CSV and its rows instead. A
column that does not vary over the train rows has no standardised score (n/a, null in JSON)
and is left out of the standardised overall, with a note; its scores on the data's scale
remain (--data-scale). A variable whose inputs do not change over a season likewise has no
MASE (n/a), left out of the overall MASE of every method, with a note.

The forecasts may be of any horizon H from 1 to 96 (morv-forecast --horizon H): H comes from
the record morv-forecast writes beside the file, else from --horizon (96 by default), and
every score reads the first H steps of the truth (n x 96 x K, as make_windows writes it).

--by-step adds the scores of every horizon step (--steps picks some); --data-scale adds
them on the data's own scale (the CSV's units). --windows (the windows the forecasts
were made from) scores two baselines beside the forecast the same way: repeating each
window's last value, and the seasonal naive forecast repeating its last --season steps
(default: the calendar's season, 24 for hourly, 5 for business days, 52 for weeks, 1 for
none; step h takes the value one season before when the season exceeds the horizon), and
adds MASE: the MAE divided by the mean absolute change over one season
within the windows' inputs (the in-sample error of the seasonal naive forecast; over one
step in inputs that hold no more than a season).

With --windows it also gives the M4 competition's measures (morv_patchtst.measures), each
window's history being its 336 inputs (what its forecast read), for the forecast, the
baselines and Naive2 (the competition's benchmark, scored beside them): sMAPE (percent),
MASE (M4) (each window's MAE over the mean absolute change over the season the competition
reads the calendar at, 1 for weeks, within its own inputs, averaged over the windows) and
OWA against Naive2 (from the means over the windows). A window the split record says starts
before its series (a short history extended to 336) is scored by its series' own rows
alone, as backtest scores the same history.

    /usr/bin/python3 -m morv_patchtst.evaluate --forecast test-out.bin --truth test-truth.bin \\
        --csv ETTh1.csv
    /usr/bin/python3 -m morv_patchtst.evaluate --forecast test-out.bin --truth test-truth.bin \\
        --split-record test.bin.split.json
"""

from __future__ import annotations

import argparse
import json
import sys
import warnings
from dataclasses import dataclass

import numpy as np

from morv_patchtst import measures
from morv_patchtst.core import checks, cli, floatfile
from morv_patchtst.core.arguments import add_horizon_option, row_range, step_list, steps_beyond, whole_number
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.series import files, splits
from morv_patchtst.series.calendar_facts import calendar_season, measures_season
from morv_patchtst.series.choice import SeriesChoice, WindowRequest, series_choice
from morv_patchtst.series.matched_batch import MatchedBatch, error_scale, flat_note, read_matched


@dataclass
class StandardisedScores:
    """MSE and MAE on the standardised scale, overall and per variable: what the plain table shows."""
    windows: int
    mse: float | None  # None: no variable could be standardised
    mae: float | None
    per_variable: dict[str, tuple[float | None, float | None]]  # name -> (mse, mae), in CSV column order


def score_or_none(x: float) -> float | None:
    """A score, or None where it is NaN: a variable without a standardised scale."""
    return None if np.isnan(x) else float(x)


def overall(per_variable: np.ndarray) -> float | None:
    """The mean over the variables that have a score (all of them unless one could not be standardised)."""
    scored = per_variable[~np.isnan(per_variable)]
    return float(scored.mean()) if len(scored) else None


def standardised_scores(forecast: np.ndarray, truth: np.ndarray, std: np.ndarray,
                        names: list[str]) -> StandardisedScores:
    """The MSE and MAE of forecasts [n][H][K] against their truth, each variable's errors divided by its std."""
    # The mean cancels in the difference of two standardised values.
    err = (forecast.astype(np.float64) - truth.astype(np.float64)) / std
    mse = (err ** 2).mean(axis=(0, 1))
    mae = np.abs(err).mean(axis=(0, 1))
    per_variable = {n: (score_or_none(a), score_or_none(b)) for n, a, b in zip(names, mse, mae)}
    return StandardisedScores(windows=len(forecast), mse=overall(mse), mae=overall(mae), per_variable=per_variable)


def standardised_table(s: StandardisedScores) -> str:
    width = max(8, *(len(n) for n in s.per_variable))
    lines = [f"{'variable':<{width}}  {'MSE':>10}  {'MAE':>10}"]
    for name, (mse, mae) in [*s.per_variable.items(), ("all", (s.mse, s.mae))]:
        lines.append(f"{name:<{width}}  {_fmt(mse):>10}  {_fmt(mae):>10}")
    lines.append(f"({s.windows} windows)")
    return "\n".join(lines)


@dataclass
class ScoringInputs:
    """The files, all finite, with the CSV's variable names and the scale errors are divided by."""
    batch: MatchedBatch
    names: list[str]
    std: np.ndarray  # [K], NaN for a column that does not vary over the scale rows
    scale_rows: tuple[int, int]
    freq: object = None  # the series' calendar, where it has one
    own_rows: np.ndarray | None = None  # [n][K] how many of each window's inputs are its series' own rows


def own_rows_of(record: splits.SplitRecord | None, windows: int, variables: int) -> np.ndarray:
    """[windows][variables] how many of each window's 336 inputs are its series' own rows: all of them,
    or, for a window that starts before its series (a negative start in the record), the rows there are,
    the older ones being the short-history rule's. Without a record every input counts."""
    if record is None:
        return np.full((windows, variables), SEQ_LEN)
    starts = record.first_start + np.arange(windows)[:, None] + np.zeros(variables, dtype=np.int64)
    if record.series_rows is not None:  # a long CSV's --last windows: each series ends at its own last row
        starts += np.array(record.series_rows) - record.series_rows[0]
    return np.minimum(starts + SEQ_LEN, SEQ_LEN)


def read_scoring_inputs(forecast_path: str, truth_path: str, windows_path: str | None, choice: SeriesChoice,
                        horizon: int | None = None) -> ScoringInputs:
    """The files of the CSV's K variables, checked against the record if the choice has one; a note on
    stderr for columns that cannot be standardised. horizon: the forecasts' steps (None: as
    floatfile.forecast_steps finds them)."""
    series = choice.read_series()
    choice.check_series(series)
    rows = choice.scale_of(series)
    std = error_scale(choice.csv, series, rows)
    batch = read_matched(forecast_path, truth_path, windows_path, variables=len(series.columns), horizon=horizon)
    if choice.record is not None:
        checks.matches_choice(forecast_path, len(batch), "forecasts", choice.record.label, choice.csv,
                              choice.record.windows)
    batch.check_finite()
    note = flat_note(choice.csv, series.columns, std, rows,
                     "scored n/a and left out of the standardised overall (--data-scale scores it)")
    if note:
        print(note, file=sys.stderr)
    return ScoringInputs(batch, list(series.columns), std, rows, getattr(series, "freq", None),
                         own_rows_of(choice.record, len(batch), len(series.columns)))


def standardised_file_scores(forecast_path: str, truth_path: str, csv: str, scale_rows: tuple[int, int] | None,
                             choice: SeriesChoice | None = None, horizon: int | None = None) -> StandardisedScores:
    """The standardised scores of a forecast file against its truth, on the scale of the CSV's rows scale_rows
    (None: its train rows); a choice (from the options or a split record) replaces csv and scale_rows."""
    inputs = read_scoring_inputs(forecast_path, truth_path, None,
                                 choice or SeriesChoice(csv, WindowRequest(), scale_rows), horizon)
    return standardised_scores(inputs.batch.forecast, inputs.batch.truth, inputs.std, inputs.names)


@dataclass(frozen=True)
class Baselines:
    """What the forecasts of windows are set against, from each window's history (its series' own rows
    of its inputs) as measures computes them for every route."""
    last_value: np.ndarray  # [n][H][K]
    seasonal_naive: np.ndarray  # [n][H][K]
    naive2: np.ndarray  # [n][H][K]
    scale: np.ndarray  # [K] MASE's scale over every window of the variable (measures.pooled_mase_scale)
    m4_scale: np.ndarray  # [n][K] each window's MASE (M4) scale; NaN where its history does not change
    lag: int  # MASE's lag at the season, in the longest history
    m4_lag: int  # MASE (M4)'s, at the measures' season
    at_lag_1: int  # windows some of whose histories hold no more than the season, so MASE reads them at lag 1
    m4_at_lag_1: int  # so with MASE (M4)


def baselines(windows: np.ndarray, own_rows: np.ndarray, h: int, season: int, m4_season: int) -> Baselines:
    """The baselines and scales of windows [n][336][K] whose histories are their newest own_rows[w][k] rows."""
    n, k = own_rows.shape
    histories = measures.real_rows(windows, own_rows)  # window by window, variable by variable

    def forecasts(values: np.ndarray) -> np.ndarray:  # [n * K][H] -> [n][H][K]
        return np.moveaxis(values.reshape(n, k, h), 1, 2)

    m4_scale = measures.mase_scales(histories, [m4_season] * len(histories)).reshape(n, k)
    m4_scale[~(m4_scale > 0)] = np.nan
    longest = int(own_rows.max())
    lag, m4_lag = measures.mase_lag(longest, season), measures.mase_lag(longest, m4_season)
    return Baselines(
        last_value=measures.last_value(windows, h, axis=1),
        seasonal_naive=forecasts(measures.seasonal_naive_each(histories, h, [season] * len(histories))),
        naive2=forecasts(measures.naive2_each(histories, h, [m4_season] * len(histories))),
        scale=np.array([measures.pooled_mase_scale(histories[j::k], season) for j in range(k)]),
        m4_scale=m4_scale, lag=lag, m4_lag=m4_lag, at_lag_1=at_lag_1(own_rows, lag),
        m4_at_lag_1=at_lag_1(own_rows, m4_lag))


def at_lag_1(own_rows: np.ndarray, lag: int) -> int:
    """How many windows have a history MASE reads at lag 1 where the longest is read at lag."""
    return int((own_rows <= lag).any(axis=1).sum()) if lag > 1 else 0


def m4_errors(forecast: np.ndarray, truth: np.ndarray, scale: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """[n][K] sMAPE and MASE (M4) of each window and variable; MASE NaN where the window has no scale."""
    f, t = forecast.astype(np.float64), truth.astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        return measures.smape(t, f, axis=1), np.abs(f - t).mean(axis=1) / scale


def add_m4(rec: dict, forecast: np.ndarray, truth: np.ndarray, scale: np.ndarray, names: list[str]) -> dict:
    """rec with sMAPE and MASE (M4), averaged over the windows per variable (those with a scale for
    MASE) and over the variables overall, as "smape" and "mase_m4"."""
    smape, mase = m4_errors(forecast, truth, scale)
    per_smape = smape.mean(axis=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a variable without any scale: NaN, said in m4_note
        per_mase = np.nanmean(mase, axis=0)
    for n, a, b in zip(names, per_smape, per_mase):
        rec["per_variable"][n].update(smape=score_or_none(a), mase_m4=score_or_none(b))
    rec["smape"], rec["mase_m4"] = overall(per_smape), overall(per_mase)
    return rec


def add_owa(rec: dict, naive2: dict, names: list[str]) -> None:
    """OWA of a record against Naive2's, overall and per variable; None where a mean is missing."""
    def owa(a: dict, b: dict) -> float | None:
        if None in (a["smape"], a["mase_m4"], b["smape"], b["mase_m4"]):
            return None
        value = measures.owa(a["smape"], a["mase_m4"], b["smape"], b["mase_m4"])
        return value if np.isfinite(value) else None  # Naive2 without an error has no ratio

    for n in names:
        rec["per_variable"][n]["owa"] = owa(rec["per_variable"][n], naive2["per_variable"][n])
    rec["owa"] = owa(rec, naive2)


def mse_mae(err: np.ndarray, names: list[str], axis) -> dict:
    """MSE and MAE of err averaged over axis, overall (mean over the variables scored) and per variable."""
    mse, mae = (err ** 2).mean(axis=axis), np.abs(err).mean(axis=axis)
    return {"mse": overall(mse), "mae": overall(mae),
            "per_variable": {n: {"mse": score_or_none(a), "mae": score_or_none(b)} for n, a, b in zip(names, mse, mae)}}


def method_scores(err: np.ndarray, std: np.ndarray, names: list[str], data_scale: bool, steps: list[int] | None,
                  scale: np.ndarray | None, with_mase: bool) -> dict:
    """The record of one method's forecast (the network's or a baseline's) from its errors on the data's
    scale [n][H][K]."""
    z = err / std
    rec = mse_mae(z, names, (0, 1))
    if data_scale:
        rec["data_scale"] = mse_mae(err, names, (0, 1))
    if with_mase:
        mase = [None] * len(names)
        if scale is not None:
            mae = np.abs(err).mean(axis=(0, 1))
            mase = [float(a / b) if b > 0 else None for a, b in zip(mae, scale)]
        for n, m in zip(names, mase):
            rec["per_variable"][n]["mase"] = m
        # As the standardised overall leaves out a variable without a scale, so does MASE's.
        rec["mase"] = overall(np.array([np.nan if m is None else m for m in mase]))
    if steps is not None:
        rec["by_step"] = []
        for k in steps:
            one = {"step": k, **mse_mae(z[:, k - 1:k, :], names, (0, 1))}
            if data_scale:
                one["data_scale"] = mse_mae(err[:, k - 1:k, :], names, (0, 1))
            rec["by_step"].append(one)
    return rec


def scores_record(forecast_path: str, truth_path: str, csv: str, scale_rows: tuple[int, int] | None,
                  windows_path: str | None, season: int | None, data_scale: bool, steps: list[int] | None,
                  choice: SeriesChoice | None = None, horizon: int | None = None) -> dict:
    """The forecast's scores as a record (the JSON the tool prints), with the baselines if windows are given;
    a choice (from the options or a split record) replaces csv and scale_rows."""
    return scores_record_and_scale_rows(forecast_path, truth_path, windows_path, season, data_scale, steps,
                                        choice or SeriesChoice(csv, WindowRequest(), scale_rows), horizon)[0]


def scores_record_and_scale_rows(forecast_path: str, truth_path: str, windows_path: str | None, season: int | None,
                                 data_scale: bool, steps: list[int] | None, choice: SeriesChoice,
                                 horizon: int | None = None) -> tuple[dict, tuple[int, int]]:
    """scores_record's record, and the CSV rows its standardised scale was taken from (the table says them)."""
    inputs = read_scoring_inputs(forecast_path, truth_path, windows_path, choice, horizon)
    batch, names, std = inputs.batch, inputs.names, inputs.std
    h = batch.horizon
    if steps is not None:
        beyond = steps_beyond(steps, h)
        if beyond:
            raise ToolError(beyond)
    # A season given is the measures' too; else each is the calendar's (weeks: 52, and 1 for the M4 measures).
    m4_season = measures_season(inputs.freq) if season is None else season
    if season is None:
        season = calendar_season(inputs.freq)
    forecast, windows = batch.forecast, batch.windows
    t = batch.truth.astype(np.float64)
    base = None if windows is None else baselines(windows, inputs.own_rows, h, season, m4_season)
    scale = None if base is None else base.scale
    if scale is not None and (scale == 0).any():
        unchanged = [n for n, x in zip(names, scale) if x == 0]
        does, has = ("does", "has") if len(unchanged) == 1 else ("do", "have")
        print(f"note: {windows_path}: {', '.join(unchanged)} {does} not change over a season of {season} steps "
              f"within the windows' inputs, so {has} no MASE: n/a and left out of the overall MASE", file=sys.stderr)

    def rec(f: np.ndarray) -> dict:
        r = method_scores(f.astype(np.float64) - t, std, names, data_scale, steps, scale, base is not None)
        return r if base is None else add_m4(r, f, batch.truth, base.m4_scale, names)

    if base is not None:
        m4_note(windows_path, names, base.m4_scale, base.m4_lag)
    out = {"windows": len(forecast), **rec(forecast)}
    if base is not None:
        out["baselines"] = {"last_value": rec(base.last_value),
                            "seasonal_naive": {"season": season, **rec(base.seasonal_naive)},
                            "naive2": rec(base.naive2)}
        for r in (out, *out["baselines"].values()):
            add_owa(r, out["baselines"]["naive2"], names)
        out["mase_scale"] = {"season": season, "lag": base.lag, "windows_at_lag_1": base.at_lag_1,
                             "per_variable": dict(zip(names, map(float, scale)))}
        out["mase_m4_season"] = base.m4_lag
        out["mase_m4_windows_at_lag_1"] = base.m4_at_lag_1
    return out, inputs.scale_rows


def m4_note(windows_path: str, names: list[str], scale: np.ndarray, lag: int) -> None:
    """A note on stderr for variables some of whose windows' inputs do not change over a season."""
    missing = np.isnan(scale).sum(axis=0)
    listed = [f"{n} ({k} of {len(scale)} windows)" for n, k in zip(names, missing) if k]
    if listed:
        print(f"note: {windows_path}: inputs that do not change over {lag} steps give those windows no MASE (M4), "
              f"left out of its means: {', '.join(listed)}", file=sys.stderr)


def _fmt(x: float | None) -> str:
    return "n/a" if x is None else f"{x:.6f}"


def _layout(rows: list[list[str]], left: int) -> list[str]:
    """Columns two spaces apart, the first left columns aligned left, the others right."""
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return ["  ".join(c.ljust(w) if i < left else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip()
            for r in rows]


def _methods(s: dict) -> list[tuple[str, dict]]:
    if "baselines" not in s:
        return [("forecast", s)]
    b = s["baselines"]
    return [("forecast", s), ("last value", b["last_value"]),
            (f"seasonal {b['seasonal_naive']['season']}", b["seasonal_naive"])]


def at_lag_1_words(windows: int, lag: int) -> str:
    """What the notes say of windows whose history is too short for the lag."""
    if not windows:
        return ""
    return f" (1 step in {windows} window{'s' if windows != 1 else ''} whose own rows hold no more than {lag})"


def long_table(s: dict, scale_rows: tuple[int, int]) -> str:
    """The scores with the options' additions: a row per variable (and method), then by step."""
    methods = _methods(s)
    with_methods = "baselines" in s
    data = "data_scale" in s
    lo, hi = scale_rows
    notes = [f"MSE, MAE: standardised by train rows {lo}:{hi}"]
    if data:
        notes.append("MSE data, MAE data: on the data's own scale")
    if with_methods:
        scale = s["mase_scale"]
        notes.append(f"MASE: MAE over the mean absolute change over {scale['lag']} steps within the inputs"
                     + at_lag_1_words(scale["windows_at_lag_1"], scale["lag"]))
    head = ["variable"] + (["method"] if with_methods else []) + ["MSE", "MAE"] + \
        (["MSE data", "MAE data"] if data else []) + (["MASE"] if with_methods else [])
    rows = [head]
    for name in [*s["per_variable"], "all"]:
        for label, m in methods:
            pv = m if name == "all" else m["per_variable"][name]
            row = [name] + ([label] if with_methods else []) + [_fmt(pv["mse"]), _fmt(pv["mae"])]
            if data:
                d = m["data_scale"] if name == "all" else m["data_scale"]["per_variable"][name]
                row += [_fmt(d["mse"]), _fmt(d["mae"])]
            if with_methods:
                row.append(_fmt(pv["mase"]))
            rows.append(row)
    lines = notes + _layout(rows, 2 if with_methods else 1)
    if with_methods:
        lines += m4_table(s)
    if "by_step" in s:
        names = list(s["per_variable"])
        for key, scale in [(None, f"standardised by train rows {lo}:{hi}")] + \
                ([("data_scale", "on the data's own scale")] if data else []):
            for metric in ("mse", "mae"):
                lines.append("")
                lines.append(f"{metric.upper()} by horizon step, {scale}")
                rows = [["step"] + (["method"] if with_methods else []) + ["all", *names]]
                for i, k in enumerate(step["step"] for step in s["by_step"]):
                    for label, m in methods:
                        one = m["by_step"][i] if key is None else m["by_step"][i][key]
                        rows.append([str(k)] + ([label] if with_methods else [])
                                    + [_fmt(one[metric])] + [_fmt(one["per_variable"][n][metric]) for n in names])
                lines += _layout(rows, 2 if with_methods else 1)
    lines.append(f"({s['windows']} windows)")
    return "\n".join(lines)


def m4_table(s: dict) -> list[str]:
    """The M4 competition's measures of every method, Naive2 among them, under their own heading."""
    lag = s["mase_m4_season"]
    lines = ["", f"M4 measures: sMAPE in percent; MASE (M4): each window's MAE over the mean absolute change over "
                 f"{lag} steps within its inputs{at_lag_1_words(s['mase_m4_windows_at_lag_1'], lag)}; "
                 "OWA against Naive2"]
    methods = [*_methods(s), ("naive2", s["baselines"]["naive2"])]
    rows = [["variable", "method", "sMAPE", "MASE M4", "OWA"]]
    for name in [*s["per_variable"], "all"]:
        for label, m in methods:
            pv = m if name == "all" else m["per_variable"][name]
            rows.append([name, label, _fmt(pv["smape"]), _fmt(pv["mase_m4"]), _fmt(pv["owa"])])
    return lines + _layout(rows, 2)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog=cli.command_name("morv_patchtst.evaluate"), description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--forecast", required=True, metavar="PATH", help="forecast file, n x H x K float32")
    add_horizon_option(p)
    p.add_argument("--truth", required=True, metavar="PATH", help="truth file, n x 96 x K float32")
    p.add_argument("--csv", help="series CSV giving the scale, the variable names and their number K "
                                 "(or --split-record)")
    files.add_series_options(p)
    p.add_argument("--scale-from-train-rows", type=row_range, metavar="A:B",
                   help="CSV rows whose mean and standard deviation give the scale (default: the series' train "
                        "rows, 0:8640 for the ETT files)")
    splits.add_test_rows_option(p)
    splits.add_split_record_option(p)
    p.add_argument("--json", action="store_true", help="print the scores as JSON instead of a table")
    p.add_argument("--by-step", action="store_true", help="add the scores of every horizon step 1..H")
    p.add_argument("--steps", type=step_list, metavar="LIST", help="with --by-step: only these steps, e.g. 1,24,96")
    p.add_argument("--data-scale", action="store_true", help="add the scores on the data's own scale")
    p.add_argument("--windows", metavar="PATH",
                   help="the windows file the forecasts were made from: score the baselines and Naive2 beside them, "
                        "MASE, and the M4 competition's sMAPE, MASE and OWA")
    p.add_argument("--season", type=whole_number(1, SEQ_LEN, why_high=f" (a window holds {SEQ_LEN} input steps, "
                                                 "so it cannot repeat a longer season)"),
                   metavar="S", help=f"with --windows: the seasonal naive forecast's season, 1 to {SEQ_LEN} "
                                     "(default: the series' calendar's, e.g. 24 hourly, 5 business days, 52 weekly)")
    args = p.parse_args(argv)
    if args.steps is not None and not args.by_step:
        p.error("--steps needs --by-step")
    if args.season is not None and args.windows is None:
        p.error("--season needs --windows")
    if args.csv is None and args.split_record is None:
        p.error("the series is needed: --csv or --split-record")
    choice = series_choice(args)
    horizon = floatfile.forecast_steps(args.forecast, args.horizon)
    if args.steps is not None:
        beyond = steps_beyond(args.steps, horizon)
        if beyond:
            p.error(f"argument {beyond}")
    if args.by_step or args.data_scale or args.windows is not None:
        steps = None if not args.by_step else args.steps or list(range(1, horizon + 1))
        s, rows = scores_record_and_scale_rows(args.forecast, args.truth, args.windows, args.season, args.data_scale,
                                               steps, choice, horizon)
        print(json.dumps(s, indent=2) if args.json else long_table(s, rows))
        return 0
    s = standardised_file_scores(args.forecast, args.truth, choice.csv, choice.scale_rows, choice, horizon)
    if args.json:
        print(json.dumps({"windows": s.windows, "mse": s.mse, "mae": s.mae,
                          "per_variable": {n: {"mse": a, "mae": b} for n, (a, b) in s.per_variable.items()}},
                         indent=2))
    else:
        print(standardised_table(s))
    return 0


def command() -> None:
    cli.run(main)


if __name__ == "__main__":
    command()
