"""The package's layout: one home for each rule of a calendar and of the baselines, the commands in
morv_patchtst.commands, forwarded from their old names, and a library that imports none of them."""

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


# The rules every route asks one home for: a calendar's facts, the baselines and the MASE scale.
ONE_HOME = {"season_of": "series/calendar_facts.py", "window_season": "series/calendar_facts.py",
            "measures_season": "series/calendar_facts.py", "forecast_horizon": "series/calendar_facts.py",
            "last_value": "measures.py", "seasonal_naive": "measures.py", "naive2": "measures.py",
            "mase_lag": "measures.py", "mase_scale": "measures.py"}


def defined(path: Path) -> set[str]:
    """The functions a module defines at its top."""
    return {node.name for node in ast.parse(path.read_text(), str(path)).body if isinstance(node, ast.FunctionDef)}


class PackageLayoutTest(unittest.TestCase):
    def test_each_rule_has_one_home(self) -> None:
        homes: dict[str, list[str]] = {name: [] for name in ONE_HOME}
        for path in PACKAGE.rglob("*.py"):
            if "tests" not in path.relative_to(PACKAGE).parts:
                for name in defined(path) & set(ONE_HOME):
                    homes[name].append(path.relative_to(PACKAGE).as_posix())
        self.assertEqual(homes, {name: [home] for name, home in ONE_HOME.items()})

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
