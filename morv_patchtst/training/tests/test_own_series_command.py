"""Training on series of one's own through the command: any number of columns, many series of their own
lengths, constant series, split records, and starting from an existing network (--init)."""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np

from morv_patchtst.core import network_file
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.measures import last_value, seasonal_naive
from morv_patchtst.tests.fixtures import run_tool, write_csv
from morv_patchtst.training.init import PARAMS_FOLDERS, block_fault
from morv_patchtst.training.tests.training_runs import (NEEDS_TORCH, SMOKE, SMOKE_RUN, WARNING, TrainTest, options,
                                                        snapshot, torch, train, wavy)


PARAMS = PARAMS_FOLDERS[-1]  # the repository's
ETTH1 = PARAMS / "etth1.bin"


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
        from morv_patchtst.training.csv_rows import split_record_rows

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

    def test_init_from_a_network_file_of_one_member_warns_of_another_calendar(self) -> None:
        start = np.fromfile(ETTH1, dtype="<f4")
        cases = [
            # (what its record names, the warning it gives on hourly series, or None)
            ({"series": {"calendar": "freq D"}}, "this network was trained on series of freq D, as its record "
                                                 "says; 7 series follow another calendar: 'HUFL' (1:00:00 steps)"),
            ({"series": {"calendar": "1:00:00"}}, None),
            ({"series": {"calendar": "freq h"}}, None),
            ({}, None),
        ]
        for i, (record, warning) in enumerate(cases):
            with self.subTest(record=record):
                path = self.dir / f"net{i}.bin"
                path.write_bytes(network_file.network_bytes(network_file.Network([start], 24, record)))
                result = train("--csv", self.csv, "--out", self.dir / f"b{i}.bin", "--work", self.dir / f"w{i}",
                               *SMOKE, "--lr", "1e-30", "--init", path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"starting from the weights of {path}", result.stdout)
                # Only the batch-norm statistics move at this rate: the member is the start.
                np.testing.assert_array_equal(np.fromfile(self.dir / f"b{i}.bin", dtype="<f4")[:-192], start[:-192])
                warned = [line for line in result.stderr.splitlines() if line.startswith("warning: --init")]
                if warning is None:
                    self.assertEqual(warned, [])
                else:
                    self.assertEqual(len(warned), 1, result.stderr)
                    self.assertTrue(warned[0].startswith(f"warning: --init {path}: {warning}"), warned[0])

        two = self.dir / "two.bin"
        two.write_bytes(network_file.network_bytes(network_file.Network([start, start], 24, {})))
        before = snapshot(self.dir)
        refused = train("--csv", self.csv, "--out", self.dir / "b.bin", "--work", self.dir / "w", *SMOKE,
                        "--init", two)
        self.assertFailsCleanly(refused, 1, f"error: --init {two}: a network of 2 members; a run starts from one "
                                "(a block, or a network file of one member)", before)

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
            ("another attention scale", changed(7153, 0.25),
             "not a parameter block: layer 1 stores an attention scale other than 0.5"),
            ("a variance of 0", changed(81731 + 64 * 2 + 50, 0.0),
             "not a parameter block: layer 2 has a variance that is not positive"),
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
