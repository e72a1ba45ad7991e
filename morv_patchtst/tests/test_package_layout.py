"""The package's layout: the commands in morv_patchtst.commands, forwarded from their old names,
and a library that imports none of them."""

from __future__ import annotations

import ast
import unittest
from pathlib import Path

PACKAGE = Path(__file__).resolve().parents[1]
COMMANDS = ["make_windows", "forecast_csv", "evaluate", "intervals", "plot", "train"]
FORWARDERS = {PACKAGE / f"{name}.py" for name in COMMANDS}


def imported(path: Path) -> set[str]:
    return imported_by(path.read_text(), str(path))


def imported_by(source: str, name: str = "<text>") -> set[str]:
    """Every module the source imports, as morv_patchtst.X.Y (a `from morv_patchtst import X` names X)."""
    names = set()
    for node in ast.walk(ast.parse(source, name)):
        if isinstance(node, ast.Import):
            names |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names.add(node.module)
            names |= {f"{node.module}.{alias.name}" for alias in node.names}
    return names


def is_command(module: str) -> bool:
    return module.startswith("morv_patchtst.commands") or module in {f"morv_patchtst.{c}" for c in COMMANDS}


class PackageLayoutTest(unittest.TestCase):
    def test_the_library_imports_no_command(self) -> None:
        library = [p for p in PACKAGE.rglob("*.py")
                   if "tests" not in p.relative_to(PACKAGE).parts and p.relative_to(PACKAGE).parts[0] != "commands"
                   and p not in FORWARDERS]
        self.assertGreater(len(library), 30)
        for path in library:
            with self.subTest(path.relative_to(PACKAGE)):
                self.assertEqual(sorted(filter(is_command, imported(path))), [])

    def test_each_old_name_forwards_to_its_command(self) -> None:
        for name in COMMANDS:
            with self.subTest(name):
                self.assertTrue((PACKAGE / "commands" / f"{name}.py").is_file())
                self.assertEqual(imported(PACKAGE / f"{name}.py"),
                                 {f"morv_patchtst.commands.{name}", f"morv_patchtst.commands.{name}.command",
                                  f"morv_patchtst.commands.{name}.main"})

    def test_the_import_checker_sees_an_import_of_a_command(self) -> None:
        # The check above is only as good as what imported() finds.
        for text, found in [("from morv_patchtst import evaluate\n", True),
                            ("from morv_patchtst.commands.train import season_of_freq\n", True),
                            ("import morv_patchtst.plot\n", True),
                            ("from morv_patchtst import measures\n", False)]:
            with self.subTest(text):
                self.assertEqual(any(map(is_command, imported_by(text))), found)


if __name__ == "__main__":
    unittest.main()
