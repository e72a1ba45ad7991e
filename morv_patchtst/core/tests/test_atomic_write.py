"""write_all through the names a file has: hard links written in place, /dev/stdout as what it leads to."""

from __future__ import annotations

import errno
import os
import subprocess
import sys
import unittest
from typing import BinaryIO

from morv_patchtst.core import atomic_write
from morv_patchtst.core.errors import ToolError
from morv_patchtst.tests.fixtures import ToolTest

# Writes ARGV[1] to /dev/stdout through write_all: the path a tool is given as --out /dev/stdout.
TO_STDOUT = """
import sys
from morv_patchtst.core import atomic_write
atomic_write.write_all([("/dev/stdout", lambda f: f.write(sys.argv[1].encode()))])
"""


def writer(data: bytes):
    return lambda f: f.write(data)


class HardLinksTest(ToolTest):
    def test_every_name_of_a_file_sees_the_new_bytes(self) -> None:
        # (case, hard links to out beside it, a symbolic link given instead of out, written in place)
        for name, second_name, symlink, in_place in [
            ("a file of one name", False, None, False),
            ("a file with a second name", True, None, True),
            ("a link to a file with a second name", True, "link", True),
        ]:
            with self.subTest(name):
                d = self.dir / name
                d.mkdir()
                out = d / "out"
                out.write_bytes(b"old bytes, longer than the new")
                out.chmod(0o640)
                if second_name:
                    os.link(out, d / "other")
                given = out
                if symlink:
                    given = d / symlink
                    given.symlink_to("out")
                before = out.stat().st_ino

                atomic_write.write_all([(str(given), writer(b"new"))])

                self.assertEqual(out.read_bytes(), b"new")
                if second_name:
                    self.assertEqual((d / "other").read_bytes(), b"new")
                self.assertEqual(given.is_symlink(), symlink is not None)
                self.assertEqual(out.stat().st_ino == before, in_place)
                self.assertEqual(out.stat().st_mode & 0o777, 0o640)
                self.assertEqual([p.name for p in d.glob(".*")], [])

    def test_a_failure_in_place_leaves_the_renamed_outputs_as_they_were(self) -> None:
        # The windows/truth pair written together: the truth goes beside itself, the windows
        # file has a second name and is written in place, and its write fails part way.
        windows, truth = self.dir / "w.f32", self.dir / "t.f32"
        windows.write_bytes(b"old windows")
        os.link(windows, self.dir / "same-windows")
        truth.write_bytes(b"old truth")

        def part_then_full_disk(f: BinaryIO) -> None:
            f.write(b"part")
            f.flush()
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        with self.assertRaises(ToolError) as caught:
            atomic_write.write_all([(str(truth), writer(b"new truth")), (str(windows), part_then_full_disk)])
        self.assertEqual(str(caught.exception), f"cannot write {windows}: No space left on device")
        self.assertEqual(truth.read_bytes(), b"old truth")
        self.assertEqual((self.dir / "same-windows").read_bytes(), b"part")
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["same-windows", "t.f32", "w.f32"])


class StandardOutputTest(ToolTest):
    def write_to_stdout(self, data: str, stdout: int) -> subprocess.CompletedProcess:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run([sys.executable, "-c", TO_STDOUT, data], stdout=stdout, stderr=subprocess.PIPE,
                              text=True, env=env)

    def test_a_pipe_is_written_through(self) -> None:
        read, write = os.pipe()
        try:
            result = self.write_to_stdout("through the pipe", write)
        finally:
            os.close(write)
        with os.fdopen(read, "rb") as f:
            got = f.read()
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(got, b"through the pipe")

    def test_a_regular_file_is_written_as_any_regular_file(self) -> None:
        # (case, a second name for the file, written in place)
        for name, second_name, in_place in [("of one name", False, False), ("with a second name", True, True)]:
            with self.subTest(name):
                d = self.dir / name.replace(" ", "-")
                d.mkdir()
                out = d / "out"
                out.write_bytes(b"old")
                if second_name:
                    os.link(out, d / "other")
                before = out.stat().st_ino
                fd = os.open(out, os.O_WRONLY | os.O_TRUNC)  # as a shell's > out
                try:
                    result = self.write_to_stdout("new", fd)
                finally:
                    os.close(fd)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(out.read_bytes(), b"new")
                if second_name:
                    self.assertEqual((d / "other").read_bytes(), b"new")
                self.assertEqual(out.stat().st_ino == before, in_place)
                self.assertEqual([p.name for p in d.glob(".*")], [])


class DescriptorNamesTest(unittest.TestCase):
    def test_the_names_of_descriptors_whatever_they_lead_to(self) -> None:
        for path, named in [("/dev/stdout", True), ("/dev/stderr", True), ("/dev/stdin", True), ("/dev/fd/1", True),
                            ("/proc/self/fd/1", True), ("/dev/null", False), ("/dev/shm/w.f32", False),
                            ("w.f32", False), ("/tmp/stdout", False), ("/no/such/folder/stdout", False)]:
            with self.subTest(path):
                self.assertEqual(atomic_write.names_a_descriptor(path), named)


if __name__ == "__main__":
    unittest.main()
