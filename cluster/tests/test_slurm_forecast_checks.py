"""cluster.slurm_forecast before any job: the shard split, and the checks made before anything is
submitted."""

from __future__ import annotations

import os
import unittest

import numpy as np

from cluster import shards
from cluster.tests.slurm_forecast_runs import (BLOCKS, FORECAST, PROGRAM, error_lines, member_blocks, run_forecast,
                                               write_script, write_windows)
from morv_patchtst.core import network_file
from morv_patchtst.core.shapes import N_VARS, SEQ_LEN, WINDOW_BYTES
from morv_patchtst.tests.fixtures import ToolTest


class ShardSplitTest(ToolTest):
    def test_shards_hold_whole_windows_in_order_as_evenly_as_possible(self) -> None:
        for windows, k in [(1, 1), (3, 3), (7, 2), (7, 3), (10, 4), (11, 5), (2785, 5)]:
            with self.subTest(windows=windows, shards=k):
                # Window w holds the value w everywhere: the shards' contents show the order.
                source = self.dir / f"w{windows}.bin"
                np.repeat(np.arange(windows, dtype="<f4"), SEQ_LEN * N_VARS).tofile(source)
                sizes = shards.shard_sizes(windows, k)
                paths = [str(self.dir / f"{windows}_{k}_{i}.bin") for i in range(k)]

                shards.write_shards(str(source), sizes, paths)

                held = [np.fromfile(p, dtype="<f4").reshape(-1, SEQ_LEN * N_VARS) for p in paths]
                self.assertEqual([len(h) for h in held], sizes)
                self.assertLessEqual(max(sizes) - min(sizes), 1)
                self.assertGreaterEqual(min(sizes), 1)
                self.assertEqual([os.path.getsize(p) for p in paths], [s * WINDOW_BYTES for s in sizes])
                every_window = np.concatenate(held)
                self.assertTrue((every_window == every_window[:, :1]).all(), "a window was cut")
                np.testing.assert_array_equal(every_window[:, 0], np.arange(windows, dtype="<f4"))


class InputCheckTest(ToolTest):
    def test_bad_input_fails_before_anything_is_submitted(self) -> None:
        # A fake sbatch and squeue that only note being called.
        fake_slurm = self.dir / "fake-slurm"
        fake_slurm.mkdir()
        calls = self.dir / "slurm-calls"
        for command in ("sbatch", "squeue"):
            write_script(fake_slurm / command, f'echo "$0 $*" >> "{calls}"\nexit 1\n')
        no_slurm = self.dir / "empty-path"
        no_slurm.mkdir()
        program = write_script(self.dir / "program", "exit 0\n")
        plain_file = self.dir / "not-executable"
        plain_file.write_bytes(b"")
        three = write_windows(self.dir / "three.bin", 3)
        ragged = self.dir / "ragged.bin"
        ragged.write_bytes(three.read_bytes() + b"\0" * 4)
        empty = self.dir / "empty.bin"
        empty.write_bytes(b"")
        out = self.dir / "out.bin"
        dangling = self.dir / "dangling"
        dangling.symlink_to(self.dir / "nowhere")
        into_missing_folder = self.dir / "into-missing-folder.bin"
        into_missing_folder.symlink_to(self.dir / "none" / "out.bin")
        into_plain_file = self.dir / "into-plain-file.bin"
        into_plain_file.symlink_to(plain_file / "out.bin")
        a_folder = self.dir / "a-folder"
        a_folder.mkdir()
        net24 = self.dir / "net24.bin"
        net24.write_bytes(network_file.network_bytes(network_file.Network(member_blocks(2), 24)))
        as_network = self.dir / "as-network.bin"
        as_network.write_bytes((BLOCKS / "etth1.bin").read_bytes())
        # Windows named as the record morv-forecast writes beside --out w.bin.
        record_named = self.dir / "w.bin.forecast.json"
        record_named.write_bytes(three.read_bytes())
        (self.dir / "held.bin.forecast.json").mkdir()
        no_members = self.dir / "no-members.bin"
        no_members.write_bytes(network_file.HEADER.pack(network_file.MAGIC, 0, 24, 0) + bytes(network_file.BLOCK_BYTES))
        good = {"--program": program, "--data": "ETTh1", "--windows": three, "--out": out, "--shards": 2,
                "--threads-per-shard": 1, "--workdir": self.dir / "work"}

        # (case, changed arguments, PATH, status, fragment of the error)
        cases = [
            ("ragged windows file", {"--windows": ragged}, fake_slurm, 1, "is not a positive multiple of 9408"),
            ("empty windows file", {"--windows": empty}, fake_slurm, 1, "size 0 is not a positive multiple"),
            ("missing windows file", {"--windows": self.dir / "none.bin"}, fake_slurm, 1, "No such file"),
            ("no shards", {"--shards": 0}, fake_slurm, 2, "--shards: '0': at least 1 is needed"),
            ("more shards than windows", {"--shards": 4}, fake_slurm, 1, "4 shards of 3 windows"),
            ("missing program", {"--program": self.dir / "nothing"}, fake_slurm, 1, "nothing: no such program"),
            ("program not executable", {"--program": plain_file}, fake_slurm, 1, "not-executable: not executable"),
            ("no sbatch on PATH", {}, no_slurm, 1, "no sbatch on PATH"),
            ("no threads", {"--threads-per-shard": 0}, fake_slurm, 2, "--threads-per-shard: '0': at least 1"),
            ("negative retries", {"--retries": -1}, fake_slurm, 2, "--retries: '-1': at least 0"),
            ("output is the input", {"--out": three}, fake_slurm, 1, "three.bin is also the input"),
            ("output in a missing folder", {"--out": self.dir / "none" / "out.bin"}, fake_slurm, 1,
             "no such folder"),
            ("output through a link into a missing folder", {"--out": into_missing_folder}, fake_slurm, 1,
             f"cannot write {into_missing_folder}: No such file or directory ({into_missing_folder} is a link "
             f"to {self.dir / 'none' / 'out.bin'})"),
            ("output through a link into a plain file", {"--out": into_plain_file}, fake_slurm, 1,
             f"cannot write {into_plain_file}: Not a directory"),
            ("backslash in the working folder", {"--workdir": self.dir / "back\\slash"}, fake_slurm, 1,
             "Slurm drops every backslash"),
            ("working folder is a plain file", {"--workdir": plain_file}, fake_slurm, 1,
             f"--workdir {plain_file} is not a folder"),
            ("working folder is a dangling link", {"--workdir": dangling}, fake_slurm, 1,
             f"--workdir {dangling} is a dangling link (to {self.dir / 'nowhere'})"),
            ("working folder below a plain file", {"--workdir": plain_file / "runs"}, fake_slurm, 1,
             f"--workdir {plain_file / 'runs'}: {plain_file} is not a folder"),
            ("working folder below a dangling link", {"--workdir": dangling / "runs"}, fake_slurm, 1,
             f"--workdir {dangling / 'runs'}: {dangling} is a dangling link"),
            ("no time to wait", {"--timeout": 0}, fake_slurm, 2, "--timeout: '0': a finite number of seconds"),
            # morv-forecast's options; None leaves an option out.
            ("both --data and --params", {"--params": BLOCKS / "etth1.bin"}, fake_slurm, 2,
             "argument --params: not allowed with argument --data"),
            ("neither --data nor --params", {"--data": None}, fake_slurm, 2,
             "one of the arguments --data --params is required"),
            ("missing block", {"--data": None, "--params": self.dir / "none.bin", "--vars": 7}, fake_slurm, 1,
             f"error: {self.dir / 'none.bin'}: No such file or directory"),
            ("a folder for a block", {"--data": None, "--params": a_folder, "--vars": 7}, fake_slurm, 1,
             f"error: {a_folder}: Is a directory"),
            ("neither a block nor a network file", {"--data": None, "--params": three, "--vars": 7}, fake_slurm, 1,
             f"error: {three}: neither a parameter block (327692 bytes) nor a network file (which begins MORVNET1): "
             f"28224 bytes"),
            ("a network file of no members", {"--data": None, "--params": no_members, "--vars": 7}, fake_slurm, 1,
             f"error: {no_members}: a network file holds 1 to 64 members; this one says 0"),
            # The record morv-forecast writes beside --out, OUT.forecast.json, and --out itself.
            ("output is the network file", {"--data": None, "--params": as_network, "--vars": 7, "--out": as_network},
             fake_slurm, 1, f"{as_network} is also the input"),
            ("the record beside the output is the windows file",
             {"--vars": 7, "--windows": record_named, "--out": self.dir / "w.bin"}, fake_slurm, 1,
             f"{record_named} is also the input"),
            ("the record beside the output is a folder", {"--vars": 7, "--out": self.dir / "held.bin"}, fake_slurm, 1,
             f"cannot write {self.dir / 'held.bin.forecast.json'}: Is a directory"),
            ("a horizon past the network's", {"--data": None, "--params": net24, "--vars": 7, "--horizon": 25},
             fake_slurm, 1, f"error: {net24}: --horizon 25 is beyond the 24 steps this network was trained for"),
            # What the program would refuse in every task: its name tells the program, --params and
            # --horizon tell morv-forecast, and morv-forecast needs --vars.
            ("a block without --vars", {"--data": None, "--params": BLOCKS / "etth1.bin"}, fake_slurm, 2,
             "--params is morv-forecast's, which needs --vars K beside it"),
            ("a horizon without --vars", {"--horizon": 24}, fake_slurm, 2,
             "--horizon is morv-forecast's, which needs --vars K beside it"),
            ("morv-forecast without --vars", {"--program": FORECAST}, fake_slurm, 2,
             f"--program {FORECAST} is morv-forecast, which needs --vars K"),
            ("morv-patchtst given --vars", {"--program": PROGRAM, "--vars": 7}, fake_slurm, 2,
             f"--program {PROGRAM} is morv-patchtst, which takes no --vars"),
            ("morv-patchtst given a block", {"--program": PROGRAM, "--data": None, "--params": BLOCKS / "etth1.bin",
                                             "--vars": 7, "--horizon": 24}, fake_slurm, 2,
             f"--program {PROGRAM} is morv-patchtst, which takes no --params, --vars or --horizon"),
            # 3 windows of 7 series are 28224 bytes: 4.2 windows of 5.
            ("windows not whole for --vars", {"--vars": 5}, fake_slurm, 1,
             "size 28224 is not a positive multiple of 6720"),
            ("no series", {"--vars": 0}, fake_slurm, 2, "--vars: '0'"),
            ("horizon 0", {"--horizon": 0}, fake_slurm, 2, "--horizon: '0': a whole number from 1 to 96"),
            ("horizon 97", {"--horizon": 97}, fake_slurm, 2, "--horizon: '97': a whole number from 1 to 96"),
        ]
        for case, changes, path, status, fragment in cases:
            with self.subTest(case):
                args = [str(a) for key, value in {**good, **changes}.items() if value is not None
                        for a in (key, value)]
                before = self.snapshot()

                result = run_forecast(*args, env=dict(os.environ, PATH=str(path)))

                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(fragment, result.stderr)
                if status == 1:
                    self.assertEqual(result.stderr.splitlines(), error_lines(result.stderr), result.stderr)
                    self.assertEqual(len(error_lines(result.stderr)), 1, result.stderr)
                else:
                    self.assertTrue(result.stderr.startswith("usage: "), result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.snapshot(), before)  # no shards, no --out, no sbatch call


if __name__ == "__main__":
    unittest.main()
