"""The training tool's options: bad arguments (one clean message, nothing written), and the one-cycle
rate and the losses they name, as torch has them."""

from __future__ import annotations

import os
import unittest

from morv_patchtst.core.errors import ToolError
from morv_patchtst.tests.fixtures import REPO, write_csv
from morv_patchtst.training.tests.training_runs import ROWS, SMOKE, SMOKE_RUN, TrainTest, snapshot, torch, train

WORK_DEFAULT = " (the default, --out with .work; give --work to choose another)"


class BadArgumentTest(TrainTest):
    # (option, value, part of the message); each given after the smoke arguments, so it wins.
    MALFORMED = [
        ("--batch", "0", "argument --batch: '0': at least 1"),
        ("--batch", "-1", "argument --batch: '-1': at least 1"),
        ("--batch", "2.5", "argument --batch: '2.5' is not a whole number"),
        ("--threads", "0", "argument --threads: '0'"),
        ("--threads", "2147483648", "argument --threads: '2147483648'"),
        ("--threads", str(2**31 - 1), f"argument --threads: '{2**31 - 1}': a whole number from 1 to"),
        ("--epochs", "0", "argument --epochs: '0': at least 1"),
        ("--patience", "0", "argument --patience: '0': at least 1"),
        ("--max-steps", "-1", "argument --max-steps: '-1'"),
        ("--lr", "nan", "argument --lr: 'nan': a finite number above 0"),
        ("--lr", "inf", "argument --lr: 'inf': a finite number above 0"),
        ("--lr", "0", "argument --lr: '0': a finite number above 0"),
        ("--lr", "-0.001", "argument --lr: '-0.001'"),
        ("--lr", "fast", "argument --lr: 'fast' is not a number"),
        ("--decay", "0", "argument --decay: '0'"),
        ("--decay", "nan", "argument --decay: 'nan'"),
        ("--dropout", "1", "argument --dropout: '1': a number x with 0 <= x < 1"),
        ("--dropout", "-0.1", "argument --dropout: '-0.1'"),
        ("--dropout", "nan", "argument --dropout: 'nan'"),
        ("--loss", "rmse", "argument --loss: invalid choice: 'rmse'"),
        ("--schedule", "linear", "argument --schedule: invalid choice: 'linear'"),
        ("--weight-decay", "-0.1", "argument --weight-decay: '-0.1': a finite number of at least 0"),
        ("--weight-decay", "inf", "argument --weight-decay: 'inf'"),
        ("--ema", "1", "argument --ema: '1': a number x with 0 <= x < 1"),
        ("--ema", "-0.5", "argument --ema: '-0.5'"),
        ("--seed", "1.5", "argument --seed: '1.5' is not a whole number"),
        ("--seed", "-1", "argument --seed: '-1'"),
        ("--seed", str(2**64), f"argument --seed: '{2**64}'"),
        ("--train-rows", "600", "argument --train-rows: '600' is not a row range A:B"),
        ("--val-rows", "800:600", "argument --val-rows: '800:600': a row range A:B needs 0 <= A < B"),
    ]

    def test_malformed_values_are_usage_errors(self) -> None:
        out, work = self.dir / "block.bin", self.dir / "work"
        before = snapshot(self.dir)
        for option, value, fragment in self.MALFORMED:
            with self.subTest(option=option, value=value):
                result = train("--csv", self.csv, "--out", out, "--work", work, *SMOKE, option, value)
                self.assertFailsCleanly(result, 2, fragment, before)

    @unittest.skipIf(torch is None or not hasattr(os, "sched_setaffinity"), "needs torch and CPU affinity")
    def test_threads_are_bounded_by_the_cpus_the_run_may_use(self) -> None:
        one_cpu = min(os.sched_getaffinity(0))
        before = snapshot(self.dir)
        run = [*SMOKE, "--csv", self.csv, "--out", self.dir / "block.bin", "--work", self.dir / "work"]
        refused = train(*run, "--threads", "5", before_exec=lambda: os.sched_setaffinity(0, {one_cpu}))
        self.assertFailsCleanly(refused, 2, "argument --threads: '5': a whole number from 1 to 4 is needed; "
                                            "more than 4 threads per CPU (1 here) only slow training down", before)
        taken = train(*run, "--threads", "4", before_exec=lambda: os.sched_setaffinity(0, {one_cpu}))
        self.assertEqual(taken.returncode, 0, taken.stderr)

    def test_paths_that_cannot_be_used(self) -> None:
        (self.dir / "folder").mkdir()
        (self.dir / "file").write_text("not a folder\n")
        (self.dir / "taken.bin.work").write_text("not a folder\n")
        d = str(self.dir)
        # (--out, --work or None to leave it to its default, part of the message), paths relative to the test folder
        cases = [
            ("missing/block.bin", "work", f"--out {d}/missing/block.bin: the folder {d}/missing does not exist"),
            ("folder", "work", f"--out {d}/folder: names a folder"),
            ("new/", "work", f"--out {d}/new/: names a folder"),
            ("file/block.bin", "work", f"--out {d}/file/block.bin: {d}/file is not a folder"),
            ("s.csv", "work", f"--out {d}/s.csv: is --csv"),
            ("work/checkpoint.pt", "work", f"--out {d}/work/checkpoint.pt: is the checkpoint"),
            ("block.bin", "file", f"--work {d}/file: is not a folder"),
            ("block.bin", "file/sub/work", f"--work {d}/file/sub/work: cannot be made, {d}/file is not a folder"),
            ("", "work", "--out: the path is empty"),
            ("taken.bin", None, f"--work {d}/taken.bin.work{WORK_DEFAULT}: is not a folder"),
            # The default comes from --out: a bad --out is what is reported.
            ("missing/block.bin", None, f"--out {d}/missing/block.bin: the folder {d}/missing does not exist"),
            ("folder", None, f"--out {d}/folder: names a folder"),
            ("", None, "--out: the path is empty"),
        ]
        before = snapshot(self.dir)
        for out, work, fragment in cases:
            with self.subTest(out=out, work=work):
                work_args = [] if work is None else ["--work", f"{d}/{work}"]
                result = train("--csv", self.csv, "--out", f"{d}/{out}" if out else "", *work_args, *SMOKE)
                self.assertFailsCleanly(result, 1, fragment, before)

    def test_rows_the_series_cannot_give(self) -> None:
        # Without rows given, a series shorter than the standard split is split 60/20/20: one train
        # window needs 336 + 96 = 432 train rows, so 720 rows in all.
        too_short = "error: too few rows to split: the series has only {} rows, split by proportions 60/20/20"
        for rows in (0, 431, 719):
            write_csv(self.dir / f"{rows}.csv", rows)
        write_csv(self.dir / "3000.csv", 3000)
        before = snapshot(self.dir)
        cases = [
            # (rows of the series, arguments after the smoke ones, part of the message)
            # (Validation rows before the train rows, which must not overlap them.)
            (ROWS, ["--val-rows", "336:600", "--train-rows", "600:99999999"],
             "error: train rows 600:99999999 need 99999999 rows; the series has 900"),
            (ROWS, ["--val-rows", "336:600", "--train-rows", "600:901"],
             "error: train rows 600:901 need 901 rows; the series has 900"),
            (ROWS, ["--val-rows", "600:99999999"],
             "error: --val-rows: rows 600:99999999: the series has only 900 rows"),
            (ROWS, ["--val-rows", "600:901"], "error: --val-rows: rows 600:901: the series has only 900 rows"),
            (ROWS, ["--train-rows", "800:900", "--val-rows", "100:800"],
             "error: --val-rows: rows 100:800: the first forecast row must be at least 336"),
            (ROWS, ["--train-rows", "0:400"], "error: too few rows for one train and one validation window"),
            (0, [], "0.csv: no rows after the header"),
            # Short histories take 16 rows and more, but the validation rows of 431 hold no 96-step forecast.
            (431, [], too_short.format(431) + " into train 0:258, val 258:344, test 344:431, and the val and test "
                      "rows hold no window of 16 to 336 input and 96 forecast rows; a shorter --horizon"),
            (719, ["--short-windows", "none"], too_short.format(719) + " into train 0:431, val 431:575, test "
                      "575:719, and the train rows hold no window of 336 input and 96 forecast rows; "
                      "--short-windows needed trains on short histories"),
            # One range given: the other is the standard split's, as for a long series.
            (3000, ["--val-rows", "8640:9000"], "error: train rows 0:8640 need 8640 rows; the series has 3000"),
            (3000, ["--train-rows", "0:1800"], "error: --val-rows: rows 8640:11520: the series has only 3000 rows"),
        ]
        for rows, extra, fragment in cases:
            with self.subTest(rows=rows, extra=extra):
                csv = self.csv if rows == ROWS else self.dir / f"{rows}.csv"
                smoke = SMOKE if rows == ROWS else SMOKE_RUN
                result = train("--csv", csv, "--out", self.dir / "block.bin", "--work", self.dir / "work",
                               *smoke, *extra)
                self.assertFailsCleanly(result, 1, fragment, before)

    def test_train_and_validation_rows_that_overlap(self) -> None:
        # Validation windows on rows trained on would choose the epoch that learnt them best.
        train_alone = " (the default beside --train-rows alone)"
        val_alone = " (the default beside --val-rows alone)"
        cases = [
            # (rows given, part of the message)
            (["--train-rows", "0:700", "--val-rows", "600:800"],
             "--train-rows 0:700 and --val-rows 600:800 overlap in rows 600:700"),
            (["--train-rows", "400:900", "--val-rows", "600:800"],
             "--train-rows 400:900 and --val-rows 600:800 overlap in rows 600:800"),
            (["--train-rows", "500:900", "--val-rows", "336:600"],
             "--train-rows 500:900 and --val-rows 336:600 overlap in rows 500:600"),
            (["--train-rows", "0:9000"],
             f"--train-rows 0:9000 and --val-rows 8640:11520{train_alone} overlap in rows 8640:9000"),
            (["--val-rows", "8000:9000"],
             f"--train-rows 0:8640{val_alone} and --val-rows 8000:9000 overlap in rows 8000:8640"),
        ]
        before = snapshot(self.dir)
        for extra, fragment in cases:
            with self.subTest(extra=extra):
                result = train("--csv", self.csv, "--out", self.dir / "block.bin", "--work", self.dir / "work",
                               *SMOKE_RUN, *extra)
                self.assertFailsCleanly(result, 2, fragment, before)

    def test_an_out_that_is_the_block_started_from(self) -> None:
        # Written over, the block would be lost and the run could never resume (its --init would differ).
        start = self.dir / "start.bin"
        start.write_bytes((REPO / "models" / "patchtst" / "params" / "etth1.bin").read_bytes())
        os.link(start, self.dir / "hard.bin")
        (self.dir / "soft.bin").symlink_to("start.bin")
        before = snapshot(self.dir)
        # (--out, --init), file names in the test folder
        for out, start_from in [("start.bin", "start.bin"), ("hard.bin", "start.bin"), ("soft.bin", "start.bin"),
                                ("start.bin", "soft.bin")]:
            with self.subTest(out=out, init=start_from):
                result = train("--csv", self.csv, "--out", self.dir / out, "--work", self.dir / "work", *SMOKE,
                               "--init", self.dir / start_from)
                self.assertFailsCleanly(result, 1, f"--out {self.dir / out}: is --init, the block the run starts "
                                                   "from; give another path", before)
        # A built-in network's block, where the package keeps it: refused with the command line, before any work.
        from morv_patchtst.training import init, options
        built_in = next(f for f in (folder / "etth1.bin" for folder in init.PARAMS_FOLDERS) if f.exists())
        with self.assertRaises(ToolError) as refused:
            options.parse_args(["--csv", str(self.csv), "--out", str(built_in), "--work", str(self.dir / "work"),
                                "--init", "ETTh1"], "")
        self.assertEqual(str(refused.exception), f"--out {built_in}: is --init, the block the run starts from; "
                                                  "give another path")

    @unittest.skipIf(torch is None, "torch is not installed: the training tool cannot run")
    def test_rows_up_to_the_last_are_taken(self) -> None:
        result = train("--csv", self.csv, "--out", self.dir / "block.bin", "--work", self.dir / "work", *SMOKE,
                       "--train-rows", "0:700", "--val-rows", f"700:{ROWS}")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_arguments_are_checked_before_the_csv_is_read(self) -> None:
        # A bad CSV and a bad --out together: the argument is reported, not the data.
        (self.dir / "folder").mkdir()
        before = snapshot(self.dir)
        result = train("--csv", self.dir / "absent.csv", "--out", self.dir / "folder", "--work", self.dir / "work",
                       *SMOKE)
        self.assertFailsCleanly(result, 1, "names a folder", before)


@unittest.skipIf(torch is None, "torch is not installed: the training tool cannot run")
class ObjectiveTest(unittest.TestCase):
    def test_one_cycle_rate_is_torchs(self) -> None:
        from morv_patchtst.training.schedule import onecycle_lr
        for total in (2, 7, 100, 537):
            with self.subTest(total=total):
                opt = torch.optim.SGD([torch.zeros(1, requires_grad=True)], lr=3e-4)
                schedule = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-4, total_steps=total, pct_start=0.3)
                for step in range(total):
                    self.assertAlmostEqual(onecycle_lr(3e-4, step, total), opt.param_groups[0]["lr"], delta=1e-15,
                                           msg=f"step {step}")
                    opt.step()
                    schedule.step()

    def test_losses_are_torchs(self) -> None:
        from morv_patchtst.training.schedule import LOSSES
        err = torch.tensor([[-3.0, -1.0, -0.999, -0.25, 0.0], [0.5, 0.999, 1.0, 1.001, 7.5]])
        zero = torch.zeros_like(err)
        expected = {
            "mse": torch.nn.functional.mse_loss(err, zero),
            "mae": torch.nn.functional.l1_loss(err, zero),
            # The errors come divided by the seasonal scale instead: the absolute loss on them.
            "mase": torch.nn.functional.l1_loss(err, zero),
            "huber": torch.nn.functional.huber_loss(err, zero, delta=1.0),
        }
        self.assertEqual(set(LOSSES), set(expected))
        for name, value in expected.items():
            with self.subTest(name):
                self.assertAlmostEqual(float(LOSSES[name](err)), float(value), places=6)


if __name__ == "__main__":
    unittest.main()
