"""Training on series of one's own: any number of columns, many series of their own lengths,
constant series, starting from an existing network (--init), and the network scored beside
last value and seasonal naive."""

from __future__ import annotations

import dataclasses
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.measures import last_value, seasonal_naive
from morv_patchtst.tests.fixtures import run_tool, write_csv
from morv_patchtst.training.init import PARAMS_FOLDERS, block_fault
from morv_patchtst.training.options import Options
from morv_patchtst.training.series_set import long_set, wide_set
from morv_patchtst.training.tests.test_train import SMOKE, SMOKE_RUN, TrainTest, snapshot, train

try:
    import torch
except ImportError:
    torch = None

NEEDS_TORCH = unittest.skipIf(torch is None, "torch is not installed: the training tool cannot run")
PARAMS = PARAMS_FOLDERS[-1]  # the repository's
ETTH1 = PARAMS / "etth1.bin"
WARNING = "warning: the network does not beat every baseline on the validation windows"


def wavy(rows: int, columns: int, seed: int = 3) -> np.ndarray:
    """[rows][columns] float32: daily cycles of their own level, spread and phase, with noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows)[:, None]
    level, spread, phase = rng.normal(0, 50, columns), rng.uniform(0.5, 5, columns), rng.uniform(0, 6, columns)
    return (level + spread * np.sin(2 * np.pi * t / 24 + phase) + rng.normal(0, 0.3, (rows, columns))).astype(np.float32)


def standardised_mse(forecast: np.ndarray, truth: np.ndarray, spread: np.ndarray) -> tuple[float, int]:
    """Sum of squared errors over the spread and the count of errors, for [windows][96] of one series."""
    err = (forecast.astype(np.float64) - truth) / spread
    return float((err ** 2).sum()), err.size


def options(work: Path, **changes) -> Options:
    base = Options(csv="s.csv", out=str(work / "b.bin"), work=str(work), epochs=1, patience=8, batch=8, lr=2e-4,
                   decay=0.85, schedule="decay", loss="mse", weight_decay=0.0, dropout=0.3, seed=2021, threads=1,
                   ema=0.0, max_steps=2, train_rows=None, val_rows=None, init="none", long=None, freq=None,
                   fill=None, test_rows=None, split_record=None)
    return dataclasses.replace(base, **changes)


@NEEDS_TORCH
class AnyNumberOfVariablesTest(unittest.TestCase):
    def test_each_variable_is_forecast_on_its_own(self) -> None:
        # The weights are shared by every variable: a window of K is K windows of one.
        from morv_patchtst.training.model import PatchTST, load_canonical_block

        model = PatchTST()
        load_canonical_block(model, np.fromfile(ETTH1, dtype="<f4"))
        model.eval()
        x = torch.from_numpy(wavy(2 * SEQ_LEN, 12)).unfold(0, SEQ_LEN, SEQ_LEN).transpose(1, 2)  # [2][336][12]
        for k in (1, 7, 12):
            with self.subTest(k=k), torch.no_grad():
                together = model(x[..., :k])
                self.assertEqual(tuple(together.shape), (2, PRED_LEN, k))
                for v in range(k):
                    alone = model(x[..., v:v + 1])[..., 0]
                    torch.testing.assert_close(together[..., v], alone, rtol=1e-5, atol=1e-4)

    def test_shipped_blocks_round_trip(self) -> None:
        from morv_patchtst.training.model import PatchTST, canonical_block, load_canonical_block

        for name in ("etth1", "etth2"):
            with self.subTest(name):
                block = (PARAMS / f"{name}.bin").read_bytes()
                self.assertIsNone(block_fault(np.frombuffer(block, dtype="<f4")))
                model = PatchTST()
                load_canonical_block(model, np.frombuffer(block, dtype="<f4"))
                self.assertEqual(canonical_block(model).tobytes(), block)


@NEEDS_TORCH
class ScoredSeriesTest(unittest.TestCase):
    """Trained in process on arrays: the validation MSE and the baselines average the series that vary, only."""

    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)
        torch.set_num_threads(1)

    def train_set(self, series) -> tuple[dict, object]:
        """One epoch of two steps; the state and the training data."""
        from morv_patchtst.training import loop
        from morv_patchtst.training.checkpoint import checkpoint_path, fresh_state

        opts = options(self.dir)
        data = loop.training_data(series)
        networks = loop.make_networks(opts)
        state = fresh_state({}, {})
        with _stdout():
            loop.Trainer(opts, networks, data).run(state, checkpoint_path(str(self.dir)))
        return state, data

    def expected_scores(self, series, season: int) -> tuple[float, float, float]:
        """Network, last value and seasonal naive MSE computed here, series by series, from the kept block."""
        from morv_patchtst.training.model import PatchTST, load_canonical_block

        model = PatchTST()
        load_canonical_block(model, self.state["best_block"])
        model.eval()
        sums = np.zeros((3, 2))
        for part in series.parts:
            lo, hi = part.split.train_rows
            for c in range(part.values.shape[1]):
                column = part.values[:, c].astype(np.float64)
                spread = column[lo:hi].std()
                if column[lo:hi].min() == column[lo:hi].max():
                    continue
                starts = part.split.val_starts
                history = np.stack([part.values[s:s + SEQ_LEN, c] for s in starts])
                truth = np.stack([column[s + SEQ_LEN:s + SEQ_LEN + PRED_LEN] for s in starts])
                with torch.no_grad():
                    net = model(torch.from_numpy(history)[..., None])[..., 0].numpy()
                for i, f in enumerate((net, last_value(history, PRED_LEN), seasonal_naive(history, PRED_LEN, season))):
                    sums[i] += standardised_mse(f, truth, spread)
        return tuple(sums[:, 0] / sums[:, 1])

    def check_scores(self, series, season: int) -> None:
        from morv_patchtst.training import baselines

        self.state, data = self.train_set(series)
        rows = baselines.scores(self.state["best_val"], 0, data, {season}, "it")
        got = [r.mse for r in rows]
        for name, value, expected in zip(("network", "last value", "seasonal naive"), got,
                                         self.expected_scores(series, season)):
            with self.subTest(name):
                self.assertTrue(np.isfinite(value))
                self.assertAlmostEqual(value, expected, delta=1e-4 * expected)

    def test_one_column(self) -> None:
        self.check_scores(wide_set("one", ["y"], wavy(900, 1), 24, None, None), 24)

    def test_twelve_columns_two_of_them_constant(self) -> None:
        values = wavy(900, 12)
        values[:, 3] = 7.25
        values[:, 10] = 0.1
        with _stderr() as err:
            series = wide_set("twelve", [f"c{i}" for i in range(12)], values, 24, None, None)
        self.assertEqual(err.getvalue().splitlines()[-1], "columns c3, c10 do not vary over train rows 0:540: constant, "
                         "no signal and no scale, left out of the loss and of the validation MSE")
        self.check_scores(series, 24)

    def test_long_series_of_their_own_lengths(self) -> None:
        # Each split on its own rows; a constant one gives no window at all.
        lengths = (800, 1000, 1300, 900)
        values = [wavy(n, 1, seed=i)[:, 0] for i, n in enumerate(lengths)]
        values[3][:] = 4.0
        with _stderr() as err:
            series = long_set([(f"s{i}", v, 12) for i, v in enumerate(values)], None, None)
        self.assertIn("series s3 does not vary over their train rows", err.getvalue())
        self.check_scores(series, 12)
        from morv_patchtst.training import loop

        data = loop.training_data(series)
        ends = np.cumsum([0, *lengths])
        for starts in (data.train_starts, data.val_starts):
            part = np.searchsorted(ends, starts, side="right") - 1
            self.assertTrue(np.all(starts + SEQ_LEN + PRED_LEN <= ends[part + 1]), "a window crosses series")
            self.assertNotIn(3, part)
        self.assertEqual(len(data.val_starts), sum(len(p.split.val_starts) for p in series.parts[:3]))

    def test_nothing_that_varies_is_refused(self) -> None:
        cases = [
            ("wide", lambda: wide_set("flat", ["a", "b"], np.full((900, 2), 3.0, np.float32), 24, None, None),
             "no column varies over train rows 0:540: nothing to learn"),
            ("long", lambda: long_set([("a", np.ones(900, np.float32), 24), ("b", np.zeros(800, np.float32), 24)],
                                      None, None), "no series varies over their train rows: nothing to learn"),
            ("a long series too short", lambda: long_set([("a", wavy(900, 1)[:, 0], 24), ("b", wavy(700, 1)[:, 0], 24)],
                                                         None, None),
             "one train and one validation window:\n1 of 2 series: too few rows to split: the series has only 700 rows"),
        ]
        for label, make, message in cases:
            with self.subTest(label), _stderr():
                with self.assertRaises(ToolError) as raised:
                    make()
                self.assertIn(message, str(raised.exception))


class _stderr:
    """Captures sys.stderr."""

    def __enter__(self):
        import contextlib
        import io
        self.buffer = io.StringIO()
        self._redirect = contextlib.redirect_stderr(self.buffer)
        self._redirect.__enter__()
        return self.buffer

    def __exit__(self, *exc):
        return self._redirect.__exit__(*exc)


class BaselineTableTest(unittest.TestCase):
    def test_warning_when_the_network_does_not_beat_both(self) -> None:
        from morv_patchtst.training import baselines
        from morv_patchtst.training.baselines import Score

        cases = [
            # (network, last value, seasonal naive or None and its note, baselines named in the warning)
            (0.40, 0.47, 0.52, None),
            (0.6065, 0.471, 0.65, ["last value 0.4710"]),
            (0.50, 0.47, 0.45, ["last value 0.4700", "seasonal naive (24) 0.4500"]),
            (0.47, 0.47, 0.90, ["last value 0.4700"]),  # a tie does not beat
            (0.40, 0.47, None, None),
            (0.50, 0.47, None, ["last value 0.4700"]),
        ]
        for network, last, seasonal, named in cases:
            with self.subTest(network=network, last=last, seasonal=seasonal):
                rows = [Score("network (epoch 3)", network), Score("last value", last),
                        Score("seasonal naive (24)", seasonal) if seasonal is not None
                        else Score("seasonal naive", None, "not scored: no season at the series' calendar (7:00:00)")]
                out, err = _stdout(), _stderr()
                with out as o, err as e:
                    baselines.report(rows, 2785, 7)
                lines = o.getvalue().splitlines()
                self.assertEqual(lines[0], "validation MSE (standardised; 2785 windows, 7 series scored):")
                self.assertEqual(len(lines), 4)
                self.assertRegex(lines[1], rf"^  network \(epoch 3\) +{network:.4f}$")
                if seasonal is None:
                    self.assertRegex(lines[3], r"^  seasonal naive +-  not scored: no season at the series' calendar \(7:00:00\)$")
                if named is None:
                    self.assertEqual(e.getvalue(), "")
                else:
                    self.assertEqual(len(e.getvalue().splitlines()), 1)
                    self.assertTrue(e.getvalue().startswith(f"{WARNING} (network {network:.4f}; {', '.join(named)})"))

    def test_season_of_the_series_calendar(self) -> None:
        from morv_patchtst.series.calendar import to_offset
        from morv_patchtst.train import season_of_freq

        cases = [("h", 24), ("15min", 96), ("D", 7), ("B", 5), ("W-SUN", 52), ("MS", 12), ("min", 1440),
                 ("7h", 1), ("A-DEC", 1), (None, 1)]
        for freq, season in cases:
            with self.subTest(freq=freq):
                self.assertEqual(season_of_freq(None if freq is None else to_offset(freq)), season)

    @NEEDS_TORCH
    def test_seasons_that_cannot_be_scored_say_why(self) -> None:
        from morv_patchtst.training import baselines, loop

        with _stderr():
            data = loop.training_data(wide_set("one", ["y"], wavy(900, 1), 24, None, None))
        cases = [({1}, "not scored: no season at the series' calendar (freq A-DEC)"),
                 ({336}, "not scored: a season of 336 steps does not fit in the 336-step input window"),
                 ({1440}, "not scored: a season of 1440 steps does not fit in the 336-step input window"),
                 ({24, 7}, "not scored: the series have different seasons (7, 24)")]
        for seasons, note in cases:
            with self.subTest(seasons=seasons):
                row = baselines.seasonal_score(data, seasons, "freq A-DEC")
                self.assertEqual((row.mse, row.note), (None, note))


class _stdout(_stderr):
    def __enter__(self):
        import contextlib
        import io
        self.buffer = io.StringIO()
        self._redirect = contextlib.redirect_stdout(self.buffer)
        self._redirect.__enter__()
        return self.buffer


def write_wide(path: Path, values: np.ndarray, step: str = "h") -> Path:
    """A wide CSV of the columns c0, c1, ... from 2020-01-01 at the pandas step given."""
    import pandas as pd

    frame = pd.DataFrame(values, columns=[f"c{i}" for i in range(values.shape[1])],
                         index=pd.date_range("2020-01-01", periods=len(values), freq=step, name="date"))
    frame.to_csv(path, float_format="%.3f")
    return path


@NEEDS_TORCH
class CommandLineTest(TrainTest):
    def test_any_number_of_columns_and_a_long_csv(self) -> None:
        import pandas as pd

        from morv_patchtst.training.model import PatchTST, load_canonical_block

        lengths = (800, 1000, 950)
        long_rows = []
        for i, n in enumerate(lengths):
            for r, y in enumerate(wavy(n, 1, seed=i)[:, 0]):
                long_rows.append((f"s{i}", pd.Timestamp("2021-03-01") + pd.Timedelta(days=r + 3 * i), y))
        long_csv = self.dir / "long.csv"
        pd.DataFrame(long_rows, columns=["id", "ds", "y"]).to_csv(long_csv, index=False, float_format="%.3f")
        cases = [
            # (case, CSV, extra arguments, validation windows, series scored, seasonal naive's row)
            ("K = 1", write_wide(self.dir / "k1.csv", wavy(900, 1)), [], 85, 1, "seasonal naive (24)"),
            ("K = 12", write_wide(self.dir / "k12.csv", wavy(900, 12), "D"), [], 85, 12, "seasonal naive (7)"),
            ("long", long_csv, ["--long", "id,ds,y"], 265, 3, "seasonal naive (7)"),
        ]
        for label, csv, extra, windows, scored, seasonal in cases:
            with self.subTest(label):
                out = self.dir / f"{label.replace(' ', '')}.bin"
                result = train("--csv", csv, "--out", out, *SMOKE_RUN, "--max-steps", "2", *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"validation MSE (standardised; {windows} windows, {scored} series scored):",
                              result.stdout)
                self.assertIn(f"  {seasonal} ", result.stdout)
                # The same kind of block whatever the width: it loads and forecasts any K.
                block = np.fromfile(out, dtype="<f4")
                self.assertIsNone(block_fault(block))
                model = PatchTST()
                load_canonical_block(model, block)
                self.assertEqual(tuple(model.eval()(torch.zeros(1, SEQ_LEN, 5)).shape), (1, PRED_LEN, 5))

    def test_split_record_gives_the_rows(self) -> None:
        csv = write_wide(self.dir / "k2.csv", wavy(1000, 2))
        made = run_tool("make_windows", "--csv", csv, "--split", "val", "--test-rows", "200",
                        "--windows", self.dir / "val.bin")
        self.assertEqual(made.returncode, 0, made.stderr)
        record = self.dir / "val.bin.split.json"
        work = self.dir / "work"
        result = train("--csv", csv, "--out", self.dir / "b.bin", "--work", work, *SMOKE_RUN, "--split-record", record)
        self.assertEqual(result.returncode, 0, result.stderr)
        settings = torch.load(work / "checkpoint.pt")["state"]["settings"]
        # --test-rows 200: the 800 rows before them cut 75/25.
        self.assertEqual((settings["train_rows"], settings["val_rows"]), ((0, 600), (600, 800)))
        other = write_wide(self.dir / "other.csv", wavy(1000, 2, seed=9))
        before = snapshot(self.dir)
        refused = train("--csv", other, "--out", self.dir / "c.bin", "--work", self.dir / "w2", *SMOKE_RUN,
                        "--split-record", record)
        self.assertFailsCleanly(refused, 1, f"--split-record {record}: is the record of {csv}, not of --csv {other}",
                                before)
        usage = train("--csv", csv, "--out", self.dir / "c.bin", *SMOKE_RUN, "--split-record", record,
                      "--val-rows", "600:800")
        self.assertFailsCleanly(usage, 2, "--split-record gives the rows; leave out --val-rows", before)

    def test_split_record_of_a_csv_changed_since_is_refused(self) -> None:
        from morv_patchtst.series import files
        from morv_patchtst.train import split_record_rows

        csv = write_wide(self.dir / "k2.csv", wavy(1000, 2))
        made = run_tool("make_windows", "--csv", csv, "--split", "val", "--windows", self.dir / "val.bin")
        self.assertEqual(made.returncode, 0, made.stderr)
        record = self.dir / "val.bin.split.json"
        head, *rows = csv.read_text().splitlines()
        rows[10] = rows[10].rsplit(",", 1)[0] + ",123.5"  # a train row: the validation MSE's scale changes
        csv.write_text("\n".join([head, *rows]) + "\n")
        chosen = options(self.dir / "work", csv=str(csv), split_record=str(record))
        with self.assertRaises(ToolError) as caught:
            split_record_rows(chosen, files.read_series(str(csv)))
        self.assertEqual(str(caught.exception), f"{csv} has changed since {record} was made from it (other dates "
                                                "or values in its 1000 rows): run make_windows again")

    def test_split_record_alone_names_the_series_and_how_to_read_it(self) -> None:
        lines = write_wide(self.dir / "gap.csv", wavy(1000, 2)).read_text().splitlines()
        head, *rows = lines
        rows[500] = ",".join(rows[500].split(",")[:-1] + [""])  # a missing value, filled in time
        csv = self.dir / "gap.csv"
        csv.write_text("\n".join([head, *rows]) + "\n")
        made = run_tool("make_windows", "--csv", csv, "--fill", "interpolate", "--split", "test",
                        "--windows", self.dir / "test.bin")
        self.assertEqual(made.returncode, 0, made.stderr)
        record = self.dir / "test.bin.split.json"
        before = snapshot(self.dir)
        unfilled = train("--csv", csv, "--out", self.dir / "u.bin", *SMOKE_RUN)
        self.assertFailsCleanly(unfilled, 1, "is missing", before)
        # The record gives the CSV and --fill: nothing is typed twice.
        work = self.dir / "work"
        result = train("--split-record", record, "--out", self.dir / "b.bin", "--work", work, *SMOKE_RUN)
        self.assertEqual(result.returncode, 0, result.stderr)
        settings = torch.load(work / "checkpoint.pt")["state"]["settings"]
        self.assertEqual((settings["train_rows"], settings["val_rows"]), ((0, 600), (600, 800)))
        before = snapshot(self.dir)
        for args, status, message in [
            (["--split-record", record, "--freq", "D"], 1, f"--freq D contradicts --split-record {record}"),
            ([], 2, "the series is needed: --csv or --split-record"),
        ]:
            with self.subTest(args=args):
                refused = train(*args, "--out", self.dir / "c.bin", "--work", self.dir / "w3", *SMOKE_RUN)
                self.assertFailsCleanly(refused, status, message, before)
        # The record is an input: the block is not written over it.
        refused = train("--split-record", record, "--out", record, "--work", self.dir / "w4", *SMOKE_RUN)
        self.assertFailsCleanly(refused, 1, f"--out {record}: is --split-record", before)

    def test_baselines_are_printed_and_warned_on_also_when_resuming_a_finished_run(self) -> None:
        # A random walk: repeating the last value is as good as any forecast, and two steps
        # of training are far from it.
        walk = np.cumsum(np.random.default_rng(1).normal(size=(900, 7)), axis=0).round(3)
        csv = write_csv(self.dir / "walk.csv", 900, lambda r, v: float(walk[r, v]))
        command = ["--csv", csv, "--out", self.dir / "b.bin", "--work", self.dir / "work", *SMOKE]
        for run in ("first", "resumed"):
            with self.subTest(run):
                result = train(*command)
                self.assertEqual(result.returncode, 0, result.stderr)
                table = result.stdout[result.stdout.index("validation MSE"):].splitlines()
                self.assertEqual(table[0], "validation MSE (standardised; 105 windows, 7 series scored):")
                figures = {line.split("  ")[1].strip(): float(line.split()[-1]) for line in table[1:]}
                spread = walk[:600].std(axis=0)
                starts = np.arange(600 - SEQ_LEN, 800 - SEQ_LEN - PRED_LEN + 1)
                history = walk[starts[:, None] + np.arange(SEQ_LEN)].astype(np.float32).astype(np.float64)
                truth = walk[starts[:, None] + SEQ_LEN + np.arange(PRED_LEN)].astype(np.float32).astype(np.float64)
                for name, forecast in (("last value", lambda h: last_value(h, PRED_LEN)),
                                       ("seasonal naive (24)", lambda h: seasonal_naive(h, PRED_LEN, 24))):
                    err = [(forecast(history[..., v]) - truth[..., v]) / spread[v] for v in range(7)]
                    self.assertAlmostEqual(figures[name], float(np.mean(np.square(err))), places=4)
                self.assertLess(figures["last value"], figures["network (epoch 0)"])
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(WARNING), result.stderr)

    def test_a_constant_column_trains_and_all_constant_is_refused(self) -> None:
        one_flat = write_csv(self.dir / "one.csv", 900, lambda r, v: 21.5 if v == 6 else float(r % 24 * 10 + v))
        all_flat = write_csv(self.dir / "all.csv", 900, lambda r, v: 21.5)
        trained = train("--csv", one_flat, "--out", self.dir / "one.bin", "--work", self.dir / "w1", *SMOKE)
        self.assertEqual(trained.returncode, 0, trained.stderr)
        self.assertEqual(trained.stderr.splitlines()[0], "column OT does not vary over train rows 0:600: constant, "
                         "no signal and no scale, left out of the loss and of the validation MSE")
        self.assertIn("6 series scored", trained.stdout)
        self.assertTrue(np.isfinite(np.fromfile(self.dir / "one.bin", dtype="<f4")).all())
        before = snapshot(self.dir)
        refused = train("--csv", all_flat, "--out", self.dir / "all.bin", "--work", self.dir / "w2", *SMOKE)
        self.assertFailsCleanly(refused, 1, "error: no column varies over train rows 0:600: nothing to learn", before)

    def test_init_starts_from_the_block_and_binds_the_checkpoint(self) -> None:
        block = self.dir / "start.bin"
        block.write_bytes(ETTH1.read_bytes())
        start = np.fromfile(block, dtype="<f4")
        # A rate too small to move a float32 weight: only the batch-norm statistics (the last
        # 192 values) move in training mode, so the block written is the one started from.
        runs = {"none": [], "block": ["--init", block], "ETTh1": ["--init", "etth1"]}
        written = {}
        for label, extra in runs.items():
            with self.subTest(label):
                result = train("--csv", self.csv, "--out", self.dir / f"{label}.bin", "--work", self.dir / label,
                               *SMOKE, "--lr", "1e-30", *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                written[label] = np.fromfile(self.dir / f"{label}.bin", dtype="<f4")
                if extra:
                    self.assertIn(f"starting from the weights of {'ETTh1' if label == 'ETTh1' else block}",
                                  result.stdout)
        np.testing.assert_array_equal(written["block"][:-192], start[:-192])
        np.testing.assert_array_equal(written["ETTh1"], written["block"])
        self.assertLess(np.mean(written["none"][:-192] == start[:-192]), 0.01)

        digest = "sha256:" + hashlib.sha256(block.read_bytes()).hexdigest()
        renamed = self.dir / "renamed.bin"
        renamed.write_bytes(block.read_bytes())
        cases = [
            # (--work of a finished run, --init, part of the message or None to resume)
            ("block", [], f"was made with --init {digest}, not none"),
            ("block", ["--init", "ETTh2"], f"was made with --init {digest}, not ETTh2"),
            ("none", ["--init", block], f"was made with --init none, not {digest}"),
            ("ETTh1", ["--init", "ETTh1"], None),
            ("block", ["--init", renamed], None),
        ]
        for work, extra, fragment in cases:
            with self.subTest(work=work, init=extra):
                before = snapshot(self.dir)
                result = train("--csv", self.csv, "--out", self.dir / "again.bin", "--work", self.dir / work,
                               *SMOKE, "--lr", "1e-30", *extra)
                if fragment is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("resuming after epoch 0 ", result.stdout)
                else:
                    self.assertFailsCleanly(result, 1, fragment, before)

    def test_init_by_name_where_the_package_was_built(self) -> None:
        # The build's package (build/python) lies outside the repository's tree of sources: the
        # built-in blocks must travel with it, as with an installed one.
        build = os.environ.get("MORV_BUILD_DIR")
        if not build or not (Path(build) / "python" / "morv_patchtst" / "__init__.py").exists():
            self.skipTest("no build of the package (MORV_BUILD_DIR)")
        env = dict(os.environ, PYTHONPATH=str(Path(build) / "python"), PYTHONDONTWRITEBYTECODE="1")
        result = subprocess.run([sys.executable, "-m", "morv_patchtst.train", "--csv", str(self.csv), "--out",
                                 str(self.dir / "b.bin"), "--work", str(self.dir / "w"), *map(str, SMOKE),
                                 "--init", "ETTh2"], cwd=self.dir, env=env, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("starting from the weights of ETTh2", result.stdout)
        self.assertIn(str(Path(build) / "python" / "morv_patchtst"),
                      subprocess.run([sys.executable, "-c", "import morv_patchtst; print(morv_patchtst.__file__)"],
                                     cwd=self.dir, env=env, capture_output=True, text=True).stdout)

    def test_init_that_is_not_a_block(self) -> None:
        good = ETTH1.read_bytes()
        values = np.frombuffer(good, dtype="<f4").copy()

        def changed(at: int, value: float) -> bytes:
            v = values.copy()
            v[at] = value
            return v.tobytes()

        cases = [
            # (case, the file's bytes or None for no file, part of the message)
            ("no file", None, "No such file or directory"),
            ("short", good[:-4], "not a parameter block: a parameter block holds 81923 float32 values (327692 "
                                 "bytes), this one 81922"),
            ("not whole floats", good[:-1], "not a parameter block: 327691 bytes are not whole float32 values"),
            ("a NaN", changed(100, np.nan), "not a parameter block: value 100 is not finite"),
            ("another attention scale", changed(7153, 0.25), "not a parameter block: layer 1 stores an attention scale other than 0.5"),
            ("a variance of 0", changed(81731 + 64 * 2 + 50, 0.0), "not a parameter block: layer 2 has a variance that is not positive"),
        ]
        for label, data, fragment in cases:
            with self.subTest(label):
                path = self.dir / "init" / f"{label.replace(' ', '-')}.bin"
                if data is not None:
                    path.parent.mkdir(exist_ok=True)
                    path.write_bytes(data)
                before = snapshot(self.dir)
                result = train("--csv", self.csv, "--out", self.dir / "b.bin", "--work", self.dir / "work", *SMOKE,
                               "--init", path)
                self.assertFailsCleanly(result, 1, f"error: --init {path}: {fragment}", before)


if __name__ == "__main__":
    unittest.main()
