"""A planned run interrupted and run again: the members it finished are taken as they were, the one in
progress resumes from its last point, and the file written is the one an uninterrupted run writes; an
epoch run's interrupted line as it was."""

from __future__ import annotations

import os
import re
import subprocess
import sys

from morv_patchtst.tests.fixtures import REPO
from morv_patchtst.training.tests.test_holdout import TINY, long_csv
from morv_patchtst.training.tests.training_runs import NEEDS_TORCH, TrainTest, train

# The tool with a Ctrl-C right after its checkpoint's Nth save (argv[1]); the tool's arguments follow.
INTERRUPTED_AT_A_SAVE = """
import sys
from morv_patchtst.commands import train
from morv_patchtst.training import planned_checkpoint
at, saves, real = int(sys.argv[1]), [0], planned_checkpoint.PlannedCheckpoint.save
def save(self, saved):
    real(self, saved)
    saves[0] += 1
    if saves[0] == at:
        raise KeyboardInterrupt
planned_checkpoint.PlannedCheckpoint.save = save
sys.argv = ["morv-train", *sys.argv[2:]]
train.command()
"""
# The tool with a Ctrl-C as its Nth member (argv[1]) starts, whatever it saves.
INTERRUPTED_AT_A_MEMBER = """
import sys
from morv_patchtst.commands import train
from morv_patchtst.training import planned_run
at, started, real = int(sys.argv[1]), [0], planned_run.train_member
def train_member(*args, **kwargs):
    started[0] += 1
    if started[0] == at:
        raise KeyboardInterrupt
    return real(*args, **kwargs)
planned_run.train_member = train_member
sys.argv = ["morv-train", *sys.argv[2:]]
train.command()
"""
# The tool with a Ctrl-C as its Nth epoch (argv[1]) starts.
INTERRUPTED_AT_AN_EPOCH = """
import sys
from morv_patchtst.commands import train
from morv_patchtst.training import loop
at, started, real = int(sys.argv[1]), [0], loop.Trainer.train_epoch
def train_epoch(self, epoch):
    started[0] += 1
    if started[0] == at:
        raise KeyboardInterrupt
    return real(self, epoch)
loop.Trainer.train_epoch = train_epoch
sys.argv = ["morv-train", *sys.argv[2:]]
train.command()
"""


def interrupted(after_saves: int, *args: object, hook: str = INTERRUPTED_AT_A_SAVE) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", hook, str(after_saves), *map(str, args)],
                          cwd=REPO, env=env, capture_output=True, text=True)


@NEEDS_TORCH
class PlannedResumeTest(TrainTest):
    def run_args(self, out: str, *extra: str) -> list[object]:
        csv = long_csv(self.dir / "long.csv", [500, 520])
        return ["--csv", csv, "--long", "unique_id,ds,y", "--out", self.dir / out, "--holdout", "24", "--horizon",
                "24", "--ensemble", "2", *TINY, *extra]

    def test_an_interrupted_run_resumed_writes_the_uninterrupted_runs_file(self) -> None:
        # Each member takes 3 steps, saved after each and when it ends: 4 saves a member; with a refit
        # the 5th is the refit's steps. (saves before the interrupt, extra options, what resumes, the
        # validations the resumed run makes: 3 a validated member trained whole)
        cases = [
            (2, [], "member 0 from its step 2 (the steps after it are trained again)", 1 + 3),
            (4, [], "member 0 as it was, member 1 from step 0", 3),
            (7, [], "member 0 as it was, member 1 from its step 3 (the steps after it are trained again)", 0),
            (8, [], "member 0 and member 1 as they were: nothing is trained again", 0),
            (5, ["--refit"], "member 0 as it was, refit 0 from step 0", 0),
            (6, ["--refit"], "member 0 as it was, refit 0 from its step 1 (the steps after it are trained again)",
             0),
            # A budget that is not the limit: the plan is the one saved, not timed again.
            (4, ["--minutes", "10"], "member 0 as it was, member 1 from step 0", 3),
        ]
        for saves, extra, resumes, validations in cases:
            with self.subTest(saves=saves, extra=extra):
                name = f"{saves}{''.join(extra)}"
                whole = train(*self.run_args(f"whole{name}.bin", *extra))
                self.assertEqual(whole.returncode, 0, whole.stderr)
                resumed = self.dir / f"resumed{name}.bin"
                args = self.run_args(resumed.name, *extra)
                cut = interrupted(saves, *args)
                self.assertEqual(cut.returncode, 130, cut.stderr)
                self.assertEqual(cut.stderr.splitlines()[-1], f"interrupted; the same command resumes {resumes}")
                self.assertFalse(resumed.exists())
                again = train(*args)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertIn(f"resuming: {resumes}", again.stdout)
                self.assertEqual(len(re.findall(r"^member \d: step ", again.stdout, re.M)), validations, again.stdout)
                self.assertEqual(resumed.read_bytes(), (self.dir / f"whole{name}.bin").read_bytes())
                self.assertFalse((self.dir / f"{resumed.name}.work" / "planned.pt").exists(), "removed once written")

    def test_a_ctrl_c_as_the_second_member_starts_keeps_the_first(self) -> None:
        whole = train(*self.run_args("whole.bin"))
        self.assertEqual(whole.returncode, 0, whole.stderr)
        args = self.run_args("resumed.bin")
        cut = interrupted(2, *args, hook=INTERRUPTED_AT_A_MEMBER)
        self.assertEqual(cut.returncode, 130, cut.stderr)
        self.assertEqual(cut.stderr.splitlines()[-1],
                         "interrupted; the same command resumes member 0 as it was, member 1 from step 0")
        again = train(*args)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("member 0: step", again.stdout, "member 0 is not trained again")
        self.assertEqual(len(re.findall(r"^member 1: step ", again.stdout, re.M)), 3)
        self.assertEqual((self.dir / "resumed.bin").read_bytes(), (self.dir / "whole.bin").read_bytes())

    def test_an_epoch_run_resumes_after_its_last_epoch(self) -> None:
        from morv_patchtst.training.tests.training_runs import SMOKE

        args = ["--csv", self.csv, "--out", self.dir / "b.bin", *SMOKE, "--epochs", "3"]
        cut = interrupted(2, *args, hook=INTERRUPTED_AT_AN_EPOCH)
        self.assertEqual(cut.returncode, 130, cut.stderr)
        self.assertEqual(cut.stderr.splitlines()[-1],
                         "interrupted; the same command resumes after the last finished epoch")
        again = train(*args)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("resuming after epoch 0 ", again.stdout)

    def test_a_run_resumes_only_under_its_own_settings(self) -> None:
        args = self.run_args("net.bin")
        self.assertEqual(interrupted(4, *args).returncode, 130)
        other = train(*args, "--seed", "7")
        self.assertEqual(other.returncode, 1, other.stderr)
        self.assertIn("was made with --seed 2021, not 7; give those settings, or remove it", other.stderr)
        self.assertFalse((self.dir / "net.bin").exists())
