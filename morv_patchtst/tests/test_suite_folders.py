"""Where the package's tests live: a folder's own tests in its tests/, and every tests/ folder a suite
folder of the build, so that none of its suites is left unrun."""

from __future__ import annotations

import ast
import re
import unittest
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1]
REPO = PACKAGE.parent
# The folders whose modules a test can read alone; core is what every test stands on.
OWN_TESTS = {"series", "conformal"}


def package_parts(source: str) -> set[str]:
    """The parts of the package the source imports: a folder's name, the test helpers as "tests", "top"
    for the package itself and its modules outside any folder, and "commands" for run_tool, which runs
    them."""
    modules = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            modules |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            base = node.module
            modules |= {f"{base}.{alias.name}" for alias in node.names} if base == "morv_patchtst" else {base}
            if base == "morv_patchtst.tests.fixtures" and any(alias.name == "run_tool" for alias in node.names):
                modules.add("morv_patchtst.commands")
    parts = set()
    for module in modules:
        names = module.split(".")
        if names[0] != "morv_patchtst":
            continue
        is_folder = len(names) > 1 and (PACKAGE / names[1]).is_dir()
        parts.add(names[1] if is_folder else "top")
    return parts


def home_of(source: str) -> str | None:
    """The folder whose tests/ a test belongs in when it reads that folder's modules alone (besides core
    and the test helpers), and None for a test of the package's top, of a command or of several folders."""
    read = package_parts(source) - {"core", "tests"}
    return next(iter(read)) if len(read) == 1 and read <= OWN_TESTS else None


def suite_folders() -> set[str]:
    """The folders bindings/python/CMakeLists.txt finds the package's suites in."""
    text = (REPO / "bindings" / "python" / "CMakeLists.txt").read_text()
    listed = re.search(r"set\(MORV_SUITE_FOLDERS\s([^)]*)\)", text)
    return {place.split("=")[0] for place in listed.group(1).split()} if listed else set()


class SuiteFoldersTest(unittest.TestCase):
    def test_a_folders_own_tests_are_beside_it(self) -> None:
        tests = sorted((PACKAGE / "tests").glob("test_*.py"))
        self.assertGreater(len(tests), 20)
        for path in tests:
            with self.subTest(path.name):
                self.assertIsNone(home_of(path.read_text()))

    def test_the_reader_tells_a_folders_test(self) -> None:
        # The check above is only as good as what home_of() tells apart.
        cases = [
            ("from morv_patchtst.conformal import levels\n", "conformal"),
            ("from morv_patchtst import conformal\n", "conformal"),
            ("from morv_patchtst.series import files\nfrom morv_patchtst.core.errors import ToolError\n"
             "from morv_patchtst.tests.fixtures import ToolTest\n", "series"),
            ("import morv_patchtst.series.splits\n", "series"),
            ("from morv_patchtst.series import files\nfrom morv_patchtst.tests.fixtures import ToolTest, run_tool\n",
             None),
            ("from morv_patchtst.series import files\nfrom morv_patchtst.commands import evaluate\n", None),
            ("import morv_patchtst as mp\nfrom morv_patchtst.series import files\n", None),
            ("from morv_patchtst import backtesting\nfrom morv_patchtst.series import ett\n", None),
            ("from morv_patchtst.series import ett\nfrom morv_patchtst.conformal import levels\n", None),
            ("from morv_patchtst.core import atomic_write\n", None),
            ("import numpy as np\n", None),
        ]
        for text, home in cases:
            with self.subTest(text):
                self.assertEqual(home_of(text), home)

    def test_every_tests_folder_is_a_suite_folder(self) -> None:
        folders = {path.parent.relative_to(REPO).as_posix() for path in PACKAGE.rglob("test_*.py")}
        self.assertGreaterEqual(folders, {"morv_patchtst/tests", "morv_patchtst/series/tests",
                                          "morv_patchtst/conformal/tests"})
        self.assertEqual(sorted(folders - suite_folders()), [])
        for folder in folders:
            with self.subTest(folder):
                self.assertTrue((REPO / folder / "__init__.py").is_file())


if __name__ == "__main__":
    unittest.main()
