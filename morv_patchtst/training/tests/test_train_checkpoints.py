"""The training tool's checkpoints: what a run leaves, its progress line, unreadable checkpoints (one clean
message, nothing written), resuming, and a series of one's own trained beside --out."""

from __future__ import annotations

import fcntl
import io
import os
import pickle
import pty
import re
import resource
import signal
import subprocess
import sys
import tempfile
import tty
import unittest
from pathlib import Path
from typing import Callable

from morv_patchtst.tests.fixtures import REPO, write_csv
from morv_patchtst.training.tests.training_runs import ROWS, SMOKE, SMOKE_RUN, TrainTest, snapshot, torch, train


def file_size_limit(size: int) -> Callable[[], None]:
    """A write past size bytes then fails as on a full disk (EFBIG)."""
    def limit() -> None:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails instead of the signal ending the process
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


def train_on_terminal(*args: object) -> tuple[int, str, str]:
    """Status, stdout and stderr of a run whose stderr is a terminal (raw, so newlines stay as written)."""
    leader, follower = pty.openpty()
    tty.setraw(follower)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    with subprocess.Popen([sys.executable, "-m", "morv_patchtst.train", *map(str, args)], cwd=REPO, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=follower) as proc:
        os.close(follower)
        err = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal reports EIO once the last writer has closed it
                break
            if not chunk:
                break
            err += chunk
        out = proc.stdout.read()
    os.close(leader)
    return proc.returncode, out.decode(), err.decode()


class RunsCommand:
    """Unpickling it runs a shell command."""

    def __init__(self, command: str) -> None:
        self.command = command

    def __reduce__(self) -> tuple:
        return os.system, (self.command,)


@unittest.skipIf(torch is None, "torch is not installed: the training tool cannot run")
class CheckpointTest(TrainTest):
    @classmethod
    def setUpClass(cls) -> None:
        # One smoke run for a real checkpoint. Its --out lies in the --work folder that
        # does not exist yet: the folder made before training is a valid place for it.
        with tempfile.TemporaryDirectory() as tmp:
            d = Path(tmp)
            csv = write_csv(d / "s.csv", ROWS)
            result = train("--csv", csv, "--out", d / "work" / "block.bin", "--work", d / "work", *SMOKE)
            if result.returncode != 0:
                raise AssertionError(f"training failed: {result.stderr}")
            cls.files = sorted(p.name for p in (d / "work").iterdir())
            cls.stderr = result.stderr
            cls.checkpoint = (d / "work" / "checkpoint.pt").read_bytes()
            cls.made_on = csv  # gone with its folder; the same values as each test's s.csv

    def test_a_run_leaves_only_the_checkpoint_and_the_block(self) -> None:
        self.assertEqual(self.files, ["block.bin", "checkpoint.pt"])

    def test_no_progress_line_when_stderr_is_not_a_terminal(self) -> None:
        # Only the warning that two steps of training do not beat the baselines.
        self.assertEqual([line.split(" (")[0] for line in self.stderr.splitlines()],
                         ["warning: the network does not beat every baseline on the validation windows"])

    def test_progress_line_on_a_terminal(self) -> None:
        epochs, steps = 2, 3
        status, out, err = train_on_terminal("--csv", self.csv, "--out", self.dir / "block.bin",
                                             "--work", self.dir / "work", *SMOKE, "--epochs", epochs,
                                             "--max-steps", steps)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(re.findall(r"^epoch \d+: ", out, re.M)), epochs, out)
        # One line per epoch, each rewritten in place and ending on its last step (then the baselines' warning).
        lines = [line for line in err.split("\n") if not line.startswith("warning: ")]
        self.assertEqual(lines[-1], "", repr(err))
        self.assertEqual(len(lines) - 1, epochs, repr(err))
        for line in lines[:-1]:
            self.assertTrue(line.startswith("\r"), repr(err))
            last = line.split("\r")[-1]
            self.assertRegex(last, rf"^step {steps}/{steps}  loss \d+\.\d{{4}}  0:00 left *$")

    def test_unreadable_checkpoint(self) -> None:
        def saved(change):
            def write(path: Path) -> None:
                ckpt = torch.load(self.dir / "good.pt")
                change(ckpt)
                torch.save(ckpt, path)
            return write

        (self.dir / "good.pt").write_bytes(self.checkpoint)
        cases = [
            # (case, writes the checkpoint, part of the message)
            ("text", lambda p: p.write_text("not a checkpoint\n"), "is damaged and cannot be read"),
            ("empty", lambda p: p.write_bytes(b""), "is damaged and cannot be read"),
            ("truncated", lambda p: p.write_bytes(self.checkpoint[:len(self.checkpoint) // 2]),
             "is damaged and cannot be read"),
            ("a folder", lambda p: p.mkdir(), "Is a directory"),
            ("other content", lambda p: torch.save({"weights": [1, 2, 3]}, p), "does not hold a training state"),
            ("a weight of another shape", saved(lambda c: c["model"].update({"head.weight": torch.zeros(3, 5)})),
             "does not hold a training state"),
            ("a short best block", saved(lambda c: c["state"].update(best_block=c["state"]["best_block"][:10])),
             "does not hold a training state"),
            ("no epoch count", saved(lambda c: c["state"].pop("epoch")), "does not hold a training state"),
            ("no random state", saved(lambda c: c.pop("rng")), "does not hold a training state"),
            ("an optimiser moment of another shape",
             saved(lambda c: c["opt"]["state"][0].update(exp_avg=torch.zeros(3))), "does not hold a training state"),
            ("an optimiser setting of another kind", saved(lambda c: c["opt"]["param_groups"][0].update(eps="small")),
             "does not hold a training state"),
            ("settings that are not a table", saved(lambda c: c["state"].update(settings=["lr"])),
             "does not hold a training state"),
            ("a series record that is not a table", saved(lambda c: c["state"].update(series="s.csv")),
             "does not hold a training state"),
            ("a series record without its digest", saved(lambda c: c["state"]["series"].pop("rows")),
             "does not hold a training state"),
            # Were the command run, the file it makes would fail the check that nothing was written.
            ("a pickle that runs a command", lambda p: p.write_bytes(pickle.dumps(RunsCommand(f"touch {p}.ran"))),
             "is damaged and cannot be read"),
            ("a checkpoint that runs a command", lambda p: torch.save({"model": RunsCommand(f"touch {p}.ran")}, p),
             "is damaged and cannot be read"),
        ]
        for label, write, fragment in cases:
            with self.subTest(label):
                work = self.dir / label.replace(" ", "-")
                work.mkdir()
                write(work / "checkpoint.pt")
                before = snapshot(self.dir)
                out = self.dir / "block.bin"
                result = train("--csv", self.csv, "--out", out, "--work", work, *SMOKE)
                self.assertFailsCleanly(result, 1, f"{work}/checkpoint.pt", before)
                self.assertIn(fragment, result.stderr)
                self.assertIn(f"(or the --work folder {work}) to start over", result.stderr)

    def test_a_resumed_run_ends_as_an_uninterrupted_one(self) -> None:
        # Dropout's random state, the optimiser's moments and the weight average carry over.
        def run(work: Path, epochs: int) -> None:
            result = train("--csv", self.csv, "--out", work / "block.bin", "--work", work, *SMOKE, "--max-steps", "2",
                           "--ema", "0.9", "--weight-decay", "0.01", "--epochs", epochs)
            self.assertEqual(result.returncode, 0, result.stderr)

        whole, resumed = self.dir / "whole", self.dir / "resumed"
        run(whole, 2)
        run(resumed, 1)
        run(resumed, 2)
        self.assertEqual(snapshot(resumed), snapshot(whole))

    def test_one_run_at_a_time_on_a_work_folder(self) -> None:
        # Two runs on one folder would write one checkpoint in turns, each over the other's epochs.
        from morv_patchtst.training.work_lock import LOCK_NAME
        work = self.dir / "work"
        work.mkdir()
        run = ["--csv", self.csv, "--out", self.dir / "block.bin", "--work", work, *SMOKE]
        with open(work / LOCK_NAME, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            before = snapshot(self.dir)
            refused = train(*run)
            self.assertFailsCleanly(refused, 1, f"error: --work {work}: another run is training in this folder "
                                                f"(it holds {work / LOCK_NAME}); wait for it to end, or give "
                                                "another --work", before)
        # The lock is the holder's, not the file's: one left behind stops no run, and a run removes it.
        taken = train(*run)
        self.assertEqual(taken.returncode, 0, taken.stderr)
        self.assertEqual(sorted(p.name for p in work.iterdir()), ["checkpoint.pt"])

    def test_a_checkpoint_that_cannot_be_written(self) -> None:
        # The next epoch's checkpoint fails; the one before stays, with nothing beside it.
        cases = [
            # (case, prepares the --work folder, runs in the child first, part of the message)
            ("a full disk", lambda work: None, file_size_limit(len(self.checkpoint) // 10), "File too large"),
            ("a folder in the way", lambda work: (work / "checkpoint.pt.tmp").mkdir(), None, "Is a directory"),
        ]
        for label, prepare, limit, fragment in cases:
            with self.subTest(label):
                work = self.dir / label.replace(" ", "-")
                work.mkdir()
                (work / "checkpoint.pt").write_bytes(self.checkpoint)
                prepare(work)
                before = snapshot(self.dir)
                result = train("--csv", self.csv, "--out", self.dir / "block.bin", "--work", work, *SMOKE,
                               "--epochs", "2", before_exec=limit)
                self.assertFailsCleanly(result, 1, f"cannot write the checkpoint {work}/checkpoint.pt: {fragment}",
                                        before)
                self.assertRegex(result.stdout, r"\nepoch 1: ")  # the failure is the checkpoint's

    def test_a_checkpoint_resumes_only_under_its_settings(self) -> None:
        (self.dir / "good.pt").write_bytes(self.checkpoint)
        older = torch.load(self.dir / "good.pt")
        del older["state"]["settings"]
        torch.save(older, self.dir / "older.pt")
        cases = [
            # (case, checkpoint, arguments after the smoke ones, part of the message or None to resume)
            ("another rate", "good.pt", ["--lr", "1e-3"], "was made with --lr 0.0002, not 0.001"),
            ("another loss", "good.pt", ["--loss", "mae"], "was made with --loss mse, not mae"),
            ("another schedule", "good.pt", ["--schedule", "onecycle"], "was made with --schedule decay, not onecycle"),
            ("weight decay", "good.pt", ["--weight-decay", "0.1"], "was made with --weight-decay 0.0, not 0.1"),
            ("other rows", "good.pt", ["--val-rows", "600:700"], "was made with --val-rows 600:800, not 600:700"),
            ("more epochs", "good.pt", ["--epochs", "2"], None),
            ("from before settings were kept", "older.pt", ["--epochs", "2", "--lr", "1e-3"], None),
        ]
        for label, checkpoint, extra, fragment in cases:
            with self.subTest(label):
                work = self.dir / label.replace(" ", "-")
                work.mkdir()
                (work / "checkpoint.pt").write_bytes((self.dir / checkpoint).read_bytes())
                before = snapshot(self.dir)
                result = train("--csv", self.csv, "--out", self.dir / "block.bin", "--work", work, *SMOKE, *extra)
                if fragment is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    # Numbered as the epoch lines are: the next epoch is the one after.
                    resumed = re.search(r"^resuming after epoch (\d+) .*\nepoch (\d+): ", result.stdout, re.M)
                    self.assertIsNotNone(resumed, result.stdout)
                    self.assertEqual((int(resumed[1]), int(resumed[2])), (0, 1))
                else:
                    self.assertFailsCleanly(result, 1, fragment, before)
                    self.assertIn("give those settings, or remove it", result.stderr)

    def test_a_checkpoint_resumes_only_on_its_series(self) -> None:
        made_on = self.made_on
        write_csv(self.dir / "other.csv", ROWS, lambda row, var: row * 10 + var + 0.5)
        write_csv(self.dir / "renamed.csv", ROWS, names=["a", "b", "c", "d", "e", "f", "g"])
        # The same values under another name, written with other digits ("10" for "10.0").
        (self.dir / "copy.csv").write_text(self.csv.read_text().replace(".0,", ",").replace(".0\n", "\n"))
        # Values changed only in a row the run never reads (past the validation windows).
        lines = self.csv.read_text().splitlines()
        lines[ROWS] = lines[ROWS].rsplit(",", 1)[0] + ",12345.0"
        (self.dir / "tail.csv").write_text("\n".join(lines) + "\n")
        d = self.dir
        cases = [
            # (case, --csv, --work or None for the default beside --out, part of the message or None to resume)
            ("other values", "other.csv", "work",
             f"was made on the series {made_on}, not on --csv {d}/other.csv: the values of the rows trained and "
             "validated on differ"),
            ("other columns", "renamed.csv", "work",
             f"was made on the series {made_on} (columns HUFL, HULL, MUFL, MULL, LUFL, LULL, OT), not on --csv "
             f"{d}/renamed.csv (columns a, b, c, d, e, f, g)"),
            ("out reused", "other.csv", None, f"was made on the series {made_on}, not on --csv {d}/other.csv"),
            ("the same series", "s.csv", "work", None),
            ("the same values under another name", "copy.csv", "work", None),
            ("a row that is not read", "tail.csv", "work", None),
        ]
        for label, csv, work, fragment in cases:
            with self.subTest(label):
                folder = d / label.replace(" ", "-")
                folder.mkdir()
                out = folder / "block.bin"
                work_args = [] if work is None else ["--work", folder / work]
                ckpt = folder / (work or "block.bin.work") / "checkpoint.pt"
                ckpt.parent.mkdir()
                ckpt.write_bytes(self.checkpoint)
                before = snapshot(self.dir)
                result = train("--csv", d / csv, "--out", out, *work_args, *SMOKE)
                if fragment is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("resuming after epoch 0 ", result.stdout)
                    self.assertTrue(out.exists())
                else:
                    self.assertFailsCleanly(result, 1, f"error: the checkpoint {ckpt} {fragment}", before)
                    self.assertIn(f"; give that series, or remove it (or the --work folder {ckpt.parent}) to start "
                                  "over", result.stderr)

    def test_a_checkpoint_without_its_series_is_bound_to_the_one_it_resumes_on(self) -> None:
        older = torch.load(io.BytesIO(self.checkpoint))
        older["state"].pop("series", None)
        work = self.dir / "work"
        work.mkdir()
        torch.save(older, work / "checkpoint.pt")
        other = write_csv(self.dir / "other.csv", ROWS, lambda row, var: row * 10 + var + 0.5)
        run = ["--out", self.dir / "block.bin", "--work", work, *SMOKE, "--epochs", "2"]
        # Nothing says which series it was made on: it resumes on the one given ...
        resumed = train("--csv", other, *run)
        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        self.assertIn("resuming after epoch 0 ", resumed.stdout)
        self.assertRegex(resumed.stdout, r"\nepoch 1: ")
        # ... and the checkpoint it writes keeps to that one.
        before = snapshot(self.dir)
        refused = train("--csv", self.csv, *run)
        self.assertFailsCleanly(refused, 1, f"was made on the series {other}, not on --csv {self.csv}", before)

    def test_one_cycle_ends_at_its_floor_and_weight_decay_reaches_the_optimiser(self) -> None:
        work = self.dir / "work"
        result = train("--csv", self.csv, "--out", self.dir / "block.bin", "--work", work, *SMOKE,
                       "--epochs", "2", "--max-steps", "2", "--schedule", "onecycle", "--weight-decay", "0.05")
        self.assertEqual(result.returncode, 0, result.stderr)
        # Four steps in all: the last is at --lr / 25 / 1e4.
        self.assertRegex(result.stdout, r"epoch 1: lr 8\.00e-10 ")
        groups = torch.load(work / "checkpoint.pt")["opt"]["param_groups"]
        self.assertEqual({float(g["weight_decay"]) for g in groups}, {0.05})


@unittest.skipIf(torch is None, "torch is not installed: the training tool cannot run")
class OwnSeriesTest(TrainTest):
    """A series of one's own, given only --csv and --out: the rows by its length, the checkpoint beside --out."""

    def test_rows_by_the_length_of_the_series(self) -> None:
        # Columns that are all constant stop the run before training, naming the train rows chosen.
        def flat_ot(row: int, var: int) -> float:
            return 21.5

        cases = [
            # (rows, train rows chosen, the split line on stderr or None)
            (20000, "0:8640", None),
            (14400, "0:8640", None),
            (14399, "0:8639", "14399 rows, split by proportions 60/20/20: train rows 0:8639, validation rows "
                              "8639:11519, rows 11519:14399 not read"),
            (3001, "0:1800", "3001 rows, split by proportions 60/20/20: train rows 0:1800, validation rows "
                             "1800:2400, rows 2400:3001 not read"),
        ]
        for rows, train_rows, split_line in cases:
            with self.subTest(rows=rows):
                csv = write_csv(self.dir / f"{rows}.csv", rows, flat_ot)
                before = snapshot(self.dir)
                result = train("--csv", csv, "--out", self.dir / "own.bin", *SMOKE_RUN)
                self.assertEqual(result.returncode, 1, result.stderr)
                expected = [] if split_line is None else [split_line]
                self.assertEqual(result.stderr.splitlines(),
                                 [*expected, f"error: no column varies over train rows {train_rows}: nothing to learn"])
                self.assertEqual(snapshot(self.dir), before, "files were written")

    def test_a_short_series_trains_and_resumes_beside_out(self) -> None:
        cases = [
            # (rows, train rows, validation rows); 720 rows give exactly one train window
            (3000, (0, 1800), (1800, 2400)),
            (720, (0, 432), (432, 576)),
        ]
        for rows, train_rows, val_rows in cases:
            with self.subTest(rows=rows):
                d = self.dir / str(rows)
                d.mkdir()
                csv = write_csv(d / "mine.csv", rows)
                command = ["--csv", csv, "--out", d / "mine.bin", *SMOKE_RUN, "--max-steps", "2"]
                first = train(*command)
                self.assertEqual(first.returncode, 0, first.stderr)
                # The split, and the warning that two steps do not beat the baselines.
                self.assertEqual(first.stderr.count("\n"), 2, first.stderr)
                self.assertIn("\nwarning: the network does not beat every baseline", first.stderr)
                self.assertIn(f"train rows {train_rows[0]}:{train_rows[1]}, "
                              f"validation rows {val_rows[0]}:{val_rows[1]}, rows {val_rows[1]}:{rows} not read",
                              first.stderr)
                self.assertEqual(sorted(snapshot(d)), ["mine.bin", "mine.bin.work", "mine.bin.work/checkpoint.pt",
                                                       "mine.csv"])
                settings = torch.load(d / "mine.bin.work" / "checkpoint.pt")["state"]["settings"]
                self.assertEqual((settings["train_rows"], settings["val_rows"]), (train_rows, val_rows))
                made = snapshot(d)
                # The same command finds its checkpoint and trains nothing again.
                again = train(*command)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertIn("resuming after epoch 0 ", again.stdout)
                self.assertNotIn("epoch 0:", again.stdout)
                self.assertEqual(snapshot(d), made)


if __name__ == "__main__":
    unittest.main()
