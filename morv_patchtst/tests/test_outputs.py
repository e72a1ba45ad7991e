"""Output files of the data tools: regular files and their modes, links, FIFOs, devices, and outputs that are inputs."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys
import threading
import unittest
from pathlib import Path
from typing import Callable

import numpy as np

from morv_patchtst.core import atomic_write
from morv_patchtst.core.errors import ToolError
from morv_patchtst.tests.fixtures import REPO, ToolTest, coded, run_tool, write_csv


def writer(data: bytes):
    return lambda f: f.write(data)


class WriteAllTest(ToolTest):
    def test_regular_targets_are_replaced_by_rename_through_links(self) -> None:
        # (case, builds the folder and returns (path to give, final target, links that must stay links))
        def new_path(d: Path):
            return d / "out", d / "out", []

        def existing(d: Path):
            (d / "out").write_bytes(b"old")
            return d / "out", d / "out", []

        def link_to_file(d: Path):
            (d / "real").write_bytes(b"old")
            (d / "out").symlink_to("real")
            return d / "out", d / "real", [d / "out"]

        def chain_across_folders(d: Path):
            # out -> a/l1 -> ../b/l2 -> real (each relative to its own folder)
            (d / "a").mkdir()
            (d / "b").mkdir()
            (d / "b" / "real").write_bytes(b"old")
            (d / "b" / "l2").symlink_to("real")
            (d / "a" / "l1").symlink_to("../b/l2")
            (d / "out").symlink_to("a/l1")
            return d / "out", d / "b" / "real", [d / "out", d / "a" / "l1", d / "b" / "l2"]

        def link_to_missing_file(d: Path):
            (d / "out").symlink_to("made")
            return d / "out", d / "made", [d / "out"]

        for case in [new_path, existing, link_to_file, chain_across_folders, link_to_missing_file]:
            with self.subTest(case.__name__):
                d = self.dir / case.__name__
                d.mkdir()
                given, target, links = case(d)
                # A rename puts another file under the name (a file of several names is written in
                # place instead: test_atomic_write).
                old_inode = target.stat().st_ino if target.exists() else None
                links_before = {link: os.readlink(link) for link in links}

                atomic_write.write_all([(str(given), writer(b"new"))])

                self.assertEqual(target.read_bytes(), b"new")
                self.assertTrue(stat.S_ISREG(target.lstat().st_mode))
                self.assertEqual({link: os.readlink(link) for link in links}, links_before)
                self.assertNotEqual(target.stat().st_ino, old_inode)
                self.assertEqual([p.name for p in d.rglob("*.tmp")], [])

    def test_permission_bits(self) -> None:
        # A file replaced keeps its bits whatever the umask; a new one has 0o666 under the umask.
        # (case, mode of the file there before or None, umask, mode after)
        cases = [
            ("new", None, 0o022, 0o644),
            ("new, private umask", None, 0o077, 0o600),
            ("private", 0o600, 0o022, 0o600),
            ("group-readable", 0o640, 0o077, 0o640),
            ("executable", 0o755, 0o022, 0o755),
            ("world-writable", 0o666, 0o022, 0o666),
            ("set-user-ID, not carried over", 0o4755, 0o022, 0o755),
        ]
        if os.geteuid() == 0:
            cases.append(("read-only, written by root as cp would", 0o444, 0o022, 0o444))
        for link in (False, True):
            for name, before, umask, after in cases:
                with self.subTest(name, link=link):
                    d = self.dir / f"{name}-{link}"
                    d.mkdir()
                    target = d / "real"
                    if before is not None:
                        target.write_bytes(b"old")
                        target.chmod(before)
                    given = target
                    if link:
                        given = d / "out"
                        given.symlink_to("real")
                    old_umask = os.umask(umask)
                    try:
                        atomic_write.write_all([(str(given), writer(b"new"))])
                    finally:
                        os.umask(old_umask)
                    self.assertEqual(target.read_bytes(), b"new")
                    self.assertEqual(oct(stat.S_IMODE(target.stat().st_mode)), oct(after))
                    self.assertEqual(given.is_symlink(), link)

    def test_fifo_is_written_directly(self) -> None:
        fifo = self.dir / "out"
        os.mkfifo(fifo)
        os.link(fifo, self.dir / "same-fifo")
        data = np.arange(50_000, dtype="<f4").tobytes()  # more than a pipe buffer holds
        got = read_fifo_while(fifo, self.dir / "same-fifo",
                              lambda: atomic_write.write_all([(str(fifo), writer(data))]))
        self.assertEqual(got, data)
        self.assertTrue(stat.S_ISFIFO(fifo.lstat().st_mode))

    def test_failures_leave_every_target_as_it_was(self) -> None:
        (self.dir / "folder").mkdir()
        (self.dir / "file").write_bytes(b"old")
        os.link(self.dir / "file", self.dir / "hard")
        (self.dir / "loop1").symlink_to("loop2")
        (self.dir / "loop2").symlink_to("loop1")
        (self.dir / "to-folder").symlink_to("folder")
        # (case, the paths written in turn, message)
        for name, paths, fragment in [
            ("a folder", ["file", "folder"], "cannot write {}/folder: Is a directory"),
            ("a link to a folder", ["file", "to-folder"], "cannot write {}/to-folder: Is a directory"),
            ("a loop of links", ["file", "loop1"], "cannot write {}/loop1: Too many levels of symbolic links"),
            ("under a missing folder", ["file", "missing/out"], "cannot write {}/missing/out: No such file"),
            ("twice by hard links", ["file", "hard"], "the output files must be different files"),
            ("twice by a link", ["to-folder/x", "folder/x"], "the output files must be different files"),
        ]:
            with self.subTest(name):
                before = self.snapshot()
                with self.assertRaises(ToolError) as caught:
                    atomic_write.write_all([(f"{self.dir}/{p}", writer(b"new")) for p in paths])
                self.assertIn(fragment.format(self.dir), str(caught.exception))
                self.assertEqual(self.snapshot(), before)


class StdoutTest(ToolTest):
    def test_a_failed_write_is_one_error_line(self) -> None:
        csv = write_csv(self.dir / "s.csv", 200)
        forecast, truth = self.dir / "f.f32", self.dir / "t.f32"
        np.zeros((2, 96, 7), dtype="<f4").tofile(forecast)
        np.ones((2, 96, 7), dtype="<f4").tofile(truth)
        evaluate = ["--forecast", forecast, "--truth", truth, "--csv", csv, "--scale-from-train-rows", "0:100"]

        def full_disk() -> int:
            return os.open("/dev/full", os.O_WRONLY)

        def reader_gone() -> int:
            read, write = os.pipe()
            os.close(read)
            return write

        # (where stdout goes, message)
        for stdout, message in [
            (full_disk, "error: standard output: No space left on device (os error 28)\n"),
            (reader_gone, "error: standard output: Broken pipe (os error 32)\n"),
        ]:
            for extra in [], ["--json"]:
                with self.subTest(stdout.__name__, extra=extra):
                    fd = stdout()
                    try:
                        result = run_tool("evaluate", *evaluate, *extra, stdout=fd)
                    finally:
                        os.close(fd)
                    self.assertEqual((result.returncode, result.stderr), (1, message))


def read_fifo_while(fifo: Path, same_fifo: Path, write: Callable[[], object]) -> bytes:
    """What a reader of the FIFO receives while write() runs.

    same_fifo is a hard link to it: if write() never opened the FIFO, opening it for
    writing afterwards lets the reader see end of file instead of waiting for ever.
    """
    got: list[bytes] = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    try:
        write()
    finally:
        try:
            os.close(os.open(same_fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # the reader has finished already
        reader.join()
    return got[0]


class ToolOutputsTest(ToolTest):
    def setUp(self) -> None:
        super().setUp()
        self.csv = write_csv(self.dir / "s.csv", 440)
        # The last 5 windows start at rows 100 to 104.
        self.windows = np.array([[[coded(r, v) for v in range(7)] for r in range(s, s + 336)]
                                 for s in range(100, 105)], dtype="<f4").tobytes()

    def test_windows_to_a_fifo(self) -> None:
        fifo = self.dir / "w.fifo"
        os.mkfifo(fifo)
        os.link(fifo, self.dir / "same-fifo")
        results = []
        got = read_fifo_while(fifo, self.dir / "same-fifo", lambda: results.append(
            run_tool("make_windows", "--csv", self.csv, "--last", 5, "--windows", fifo)))
        self.assertSucceeds(results[0])
        self.assertEqual(got, self.windows)
        self.assertTrue(stat.S_ISFIFO(fifo.lstat().st_mode))

    def test_dev_null_stays_a_device(self) -> None:
        null = os.stat("/dev/null")
        forecast = self.dir / "f.f32"
        np.zeros((1, 96, 7), dtype="<f4").tofile(forecast)
        runs = [("make_windows", "--csv", self.csv, "--rows", "336:432", "--windows", "/dev/null",
                 "--truth", self.dir / "t.f32"),
                ("forecast_csv", "--forecast", forecast, "--csv", self.csv, "--last", 1, "--out", "/dev/null")]
        # As root a rename would replace the device; as anyone else it would fail in /dev.
        users = [None]
        if os.geteuid() == 0:
            users.append(65534)  # nobody
            self.dir.chmod(0o777)
        for user in users:
            for args in runs:
                with self.subTest(tool=args[0], user=user):
                    (self.dir / "t.f32").unlink(missing_ok=True)
                    self.assertSucceeds(run_tool(*args, user=user))
                    after = os.stat("/dev/null")
                    self.assertTrue(stat.S_ISCHR(after.st_mode))
                    self.assertEqual((after.st_ino, after.st_rdev), (null.st_ino, null.st_rdev))
                    if args[0] == "make_windows":
                        truth = np.fromfile(self.dir / "t.f32", dtype="<f4")
                        self.assertEqual(truth[-1], coded(431, 6))

    def test_files_the_user_may_not_write_are_refused(self) -> None:
        # As root (who may write anything) the tool runs as nobody, in a folder anyone may write
        # in: a rename there would replace any file in it.
        user = None
        owner = os.geteuid()
        if owner == 0:
            user = owner = 65534
            self.dir.chmod(0o777)
        d = self.dir
        # (case, mode, owned by the user running the tool, written through a link)
        cases = [("read-only", 0o444, True, False), ("read-only, through a link", 0o444, True, True),
                 ("no bits at all", 0o000, True, False)]
        if user is not None:
            cases.append(("another user's", 0o644, False, False))
        for name, mode, own, link in cases:
            with self.subTest(name):
                target = d / f"{name}.f32"
                target.write_bytes(b"old")
                target.chmod(mode)
                if own:
                    os.chown(target, owner, -1)
                given = target
                if link:
                    given = d / "out"
                    given.unlink(missing_ok=True)
                    given.symlink_to(target.name)
                before = self.snapshot()
                result = run_tool("make_windows", "--csv", self.csv, "--last", 5, "--windows", given, user=user)
                self.assertFailsCleanly(result, "", before)
                self.assertEqual(result.stderr, f"error: cannot write {given}: Permission denied\n")
                self.assertEqual(stat.S_IMODE(target.stat().st_mode), mode)

        with self.subTest("a private file of one's own is written, and stays private"):
            target = d / "private.f32"
            target.write_bytes(b"old")
            target.chmod(0o600)
            os.chown(target, owner, -1)
            self.assertSucceeds(run_tool("make_windows", "--csv", self.csv, "--last", 5, "--windows", target,
                                         user=user))
            self.assertEqual(target.read_bytes(), self.windows)
            self.assertEqual(stat.S_IMODE(target.stat().st_mode), 0o600)
            self.assertEqual(target.stat().st_uid, owner)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "mounting a file system needs root")
    def test_a_file_on_a_read_only_file_system_is_named_so(self) -> None:
        # In a mount namespace of its own: a small file system, made read-only, holding the output.
        mnt = self.dir / "ro"
        mnt.mkdir()
        script = ('mount -t tmpfs -o size=1m tmpfs "$0" && printf old >"$0/w.f32" && mount -o remount,ro "$0" '
                  '|| exit 99; "$@"; status=$?; cat "$0/w.f32"; exit $status')
        tool = [sys.executable, "-m", "morv_patchtst.make_windows", "--csv", self.csv, "--last", "5",
                "--windows", mnt / "w.f32"]
        result = subprocess.run(["unshare", "-m", "sh", "-c", script, mnt, *tool], cwd=REPO, capture_output=True,
                                text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        if result.returncode == 99:
            self.skipTest(f"no file system can be mounted here: {result.stderr}")
        self.assertEqual((result.returncode, result.stderr, result.stdout),
                         (1, f"error: cannot write {mnt}/w.f32: Read-only file system\n", "old"))

    def test_an_output_that_is_an_input_is_refused(self) -> None:
        forecast = self.dir / "f.f32"
        np.zeros((1, 96, 7), dtype="<f4").tofile(forecast)
        (self.dir / "sub").mkdir()
        (self.dir / "csv-link").symlink_to("s.csv")
        (self.dir / "chain").symlink_to("csv-link")
        os.link(self.csv, self.dir / "csv-hard")
        os.link(forecast, self.dir / "f-hard")
        d = self.dir
        self.assertSucceeds(run_tool("make_windows", "--csv", self.csv, "--last", 1, "--windows", d / "r.f32"))
        record = d / "r.f32.split.json"
        # (case, tool, arguments before the output option, output option, path given)
        for name, tool, args, option, given in [
            ("same path", "make_windows", ["--csv", self.csv, "--last", 1], "--windows", self.csv),
            ("truth through a link", "make_windows", ["--csv", self.csv, "--rows", "336:432", "--windows",
                                                      d / "w.f32"], "--truth", d / "csv-link"),
            ("through a chain of links", "make_windows", ["--csv", d / "csv-link", "--last", 1], "--windows",
             d / "chain"),
            ("through a hard link", "make_windows", ["--csv", self.csv, "--last", 1], "--windows", d / "csv-hard"),
            ("the csv, by another spelling", "forecast_csv", ["--forecast", forecast, "--csv", self.csv,
                                                              "--last", 1], "--out", f"{d}/sub/../s.csv"),
            ("the forecast through a hard link", "forecast_csv", ["--forecast", forecast, "--csv", self.csv,
                                                                  "--last", 1], "--out", d / "f-hard"),
            # The split record is an input too, to every tool that takes one.
            ("the record, by forecast_csv", "forecast_csv", ["--forecast", forecast, "--split-record", record],
             "--out", record),
            ("the record, by intervals calibrate", "intervals", ["calibrate", "--forecast", forecast, "--truth",
                                                                 forecast, "--split-record", record], "--out", record),
            ("the record, by intervals apply", "intervals", ["apply", "--forecast", forecast, "--calibration",
                                                             d / "cal.json", "--level", "0.8", "--split-record",
                                                             record, "--upper", d / "hi.f32"], "--lower", record),
            ("the record, by plot", "plot", ["--windows", d / "r.f32", "--forecast", forecast, "--index", 0,
                                             "--split-record", record], "--out", record),
        ]:
            with self.subTest(name):
                before = self.snapshot()
                result = run_tool(tool, *args, option, given)
                self.assertFailsCleanly(result, "", before)
                self.assertEqual(result.stderr, f"error: {given} is also the input\n")


if __name__ == "__main__":
    unittest.main()
