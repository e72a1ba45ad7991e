"""The morv_patchtst module as documented, installed and packaged: its help, cmake --install, and what pip installs.

Run through ctest, which puts the built module on PYTHONPATH and passes the program's
path (MORV_PATCHTST) and the build folder (MORV_BUILD_DIR).
"""

from __future__ import annotations

import ast
import importlib.util
import os
import pydoc
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest
from pathlib import Path

import numpy as np

import morv_patchtst as mp
from morv_patchtst.core.shapes import N_VARS, PRED_LEN
from morv_patchtst.core.synthetic import windows as synthetic_windows
from morv_patchtst.tests.engine_fixtures import BLOCKS, ROOT, needs_module
from morv_patchtst.tests.fixtures import write_csv


@needs_module
class Described(unittest.TestCase):
    def test_repr_names_network_threads_and_shapes(self):
        cases = [
            (mp.Forecaster("etth2", threads=2), "network='ETTh2', threads=2"),
            (mp.Forecaster.from_params(BLOCKS / "etth1.bin"), f"network='{BLOCKS / 'etth1.bin'}', threads=1"),
        ]
        for f, names in cases:
            with self.subTest(names):
                self.assertIn(names, repr(f))
                self.assertIn("(n, 336, k) -> forecasts (n, 96, k)", repr(f))
        self.assertEqual((mp.Forecaster.input_shape, mp.Forecaster.output_shape), ((336, 7), (96, 7)))

    def test_help_documents_the_module(self):
        text = pydoc.render_doc(mp, renderer=pydoc.plaintext)
        for expected in ("Forecaster(network, threads=1)", "from_params(", "predict(", "forecast_frame(",
                         "bit for bit", "releases the GIL", "ValueError", "OSError"):
            with self.subTest(expected):
                self.assertIn(expected, text)

    def test_the_commands_and_modules_the_docs_name_exist(self):
        # Tools renamed since must not be named by their old names.
        scripts = (ROOT / "pyproject.toml").read_text()
        members = [mp.Forecaster] + [getattr(mp.Forecaster, name) for name in dir(mp.Forecaster)
                                     if not name.startswith("_")]
        for member in members:
            doc = member.__doc__ or ""
            for command in re.findall(r"\bmorv-[a-z-]+[a-z]", doc):
                if command not in ("morv-patchtst", "morv-forecast"):
                    with self.subTest(member=member, command=command):
                        self.assertIn(f"\n{command} = ", scripts)
            for module in re.findall(r"\b(?:morv_patchtst|training|datatools)(?:\.[a-z_]+)+", doc):
                with self.subTest(member=member, module=module):
                    try:
                        found = importlib.util.find_spec(module) is not None
                    except ModuleNotFoundError:  # its package is missing too
                        found = False
                    self.assertTrue(found, f"{module} is named but does not exist")


@needs_module
class Installed(unittest.TestCase):
    def install(self, prefix: str, **env: str) -> None:
        build = os.environ.get("MORV_BUILD_DIR")
        if not build:
            self.skipTest("MORV_BUILD_DIR is not set: run the tests through ctest")
        done = subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "python"],
                              capture_output=True, text=True, env=dict(os.environ, **env))
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_default_prefix_installs_where_python_looks(self):
        # Into a staging root, as packagers do: what lands under /usr/local must be on
        # Debian's Python's own path, with no PYTHONPATH.
        with tempfile.TemporaryDirectory() as stage:
            self.install("/usr/local", DESTDIR=stage)
            found = [p.parent.parent.relative_to(stage) for p in Path(stage).rglob("morv_patchtst/__init__.py")]
            self.assertEqual(len(found), 1, found)
            searched = subprocess.run([sys.executable, "-I", "-c", "import sys; print('\\n'.join(sys.path))"],
                                      capture_output=True, text=True, check=True).stdout.split("\n")
            self.assertIn(str(Path("/") / found[0]), searched)

    def test_a_virtual_environment_imports_it_from_any_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            venv = Path(tmp) / "venv"
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv], check=True)
            self.install(str(venv))
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            found = subprocess.run([venv / "bin/python", "-c", "import morv_patchtst as mp; print(mp.__file__); "
                                    "print(mp.Forecaster('ETTh1').predict(__import__('numpy').zeros((336, 7))).shape)"],
                                   capture_output=True, text=True, cwd=tmp, env=env)
            self.assertEqual(found.returncode, 0, found.stderr)
            self.assertTrue(found.stdout.startswith(str(venv / "lib")), found.stdout)
            self.assertEqual(found.stdout.split()[1:], ["(96,", "7)"])


# Runs module ARGV[2] as a command with the package ARGV[1] missing, as where it is not installed.
WITHOUT_PACKAGE = """
import runpy, sys

missing, sys.argv = sys.argv[1], sys.argv[2:]

class Missing:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == missing:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, Missing())
runpy.run_module(sys.argv[0], run_name="__main__", alter_sys=True)
"""

# Imports module ARGV[1] and prints the packages outside the standard library that the package's own
# modules import by name on the way.
IMPORTED_BY_THE_PACKAGE = """
import builtins, importlib, sys

found, real_import = set(), builtins.__import__

def noting(name, globals=None, locals=None, fromlist=(), level=0):
    if level == 0 and (globals or {}).get("__name__", "").split(".")[0] == "morv_patchtst":
        found.add(name.split(".")[0])
    return real_import(name, globals, locals, fromlist, level)

builtins.__import__ = noting
importlib.import_module(sys.argv[1])
print(" ".join(sorted(found - set(sys.stdlib_module_names) - {"morv_patchtst"})))
"""


# Runs setup.py ARGV[1]'s build of the engine with subprocess.run recorded instead of run, and prints
# the command that builds (its temporary folder ARGV[2]).
RECORDED_BUILD = """
import runpy, subprocess, sys
import setuptools

made = {}
setuptools.setup = lambda **options: made.update(options)
runpy.run_path(sys.argv[1])
commands = []
subprocess.run = lambda args, **_: commands.append(args)
build = made["cmdclass"]["build_ext"](setuptools.Distribution())
build.build_temp = sys.argv[2]
try:
    build.build_extension(made["ext_modules"][0])
except StopIteration:  # nothing was built to copy
    pass
print(" ".join(commands[-1]))
"""

# The pages a reader of the project reads; every morv-NAME they name is a command of a pip install.
PAGES = ["README.md", "examples/README.md", *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))]


def commands_the_docs_name() -> dict[str, str]:
    """Each morv-NAME the pages name, with the first page that names it."""
    named: dict[str, str] = {}
    for page in PAGES:
        for command in re.findall(r"\bmorv-[a-z-]*[a-z]\b", (ROOT / page).read_text()):
            named.setdefault(command, page)
    return named


def requirement_name(requirement: str) -> str:
    return re.match(r"[A-Za-z0-9_.-]+", requirement)[0].lower()


class Packaged(unittest.TestCase):
    """What pip installs: the packages each command needs, and the package's modules as the source holds them."""

    @classmethod
    def setUpClass(cls) -> None:
        with open(ROOT / "pyproject.toml", "rb") as f:
            project = tomllib.load(f)["project"]
        cls.required = {requirement_name(r) for r in project["dependencies"]}
        cls.extras = {extra: {requirement_name(r) for r in wanted}
                      for extra, wanted in project.get("optional-dependencies", {}).items()}
        cls.commands = project["scripts"]

    def child(self, *args: object, cwd: Path = ROOT) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, cwd=cwd,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONDONTWRITEBYTECODE="1"))

    def test_every_command_the_docs_name_is_a_command_of_the_package(self):
        named = commands_the_docs_name()
        self.assertIn("morv-forecast", named)  # the search finds what it looks for
        self.assertEqual({c: page for c, page in named.items() if c not in self.commands}, {})

    @unittest.skipUnless(hasattr(os, "sched_setaffinity") and (os.cpu_count() or 1) > 1, "needs CPU affinity")
    def test_the_build_runs_as_many_jobs_as_the_cpus_it_may_use(self):
        one_cpu = min(os.sched_getaffinity(0))
        with tempfile.TemporaryDirectory() as tmp:
            done = subprocess.run([sys.executable, "-c", RECORDED_BUILD, ROOT / "setup.py", tmp], capture_output=True,
                                  text=True, preexec_fn=lambda: os.sched_setaffinity(0, {one_cpu}))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"^cmake --build \S+ --target morv_patchtst_engine .* -j 1$")

    def test_every_command_loads_only_required_packages(self):
        # One missing from the requirements is missing after a plain pip install: the command dies on import.
        for command, entry in self.commands.items():
            with self.subTest(command):
                found = self.child("-c", IMPORTED_BY_THE_PACKAGE, entry.split(":")[0])
                self.assertEqual(found.returncode, 0, found.stderr)
                self.assertLessEqual(set(found.stdout.split()), self.required)

    def test_every_package_the_source_imports_is_required_or_an_extra(self):
        declared = self.required.union(*self.extras.values())
        undeclared = {}
        for path in (ROOT / "morv_patchtst").rglob("*.py"):
            if "tests" in path.relative_to(ROOT).parts:
                continue
            for node in ast.walk(ast.parse(path.read_text())):
                if isinstance(node, ast.Import):
                    names = [alias.name for alias in node.names]
                elif isinstance(node, ast.ImportFrom) and node.level == 0:
                    names = [node.module]
                else:
                    continue
                for top in {name.split(".")[0] for name in names} - set(sys.stdlib_module_names):
                    if top != "morv_patchtst" and top not in declared:
                        undeclared.setdefault(top, str(path.relative_to(ROOT)))
        self.assertEqual(undeclared, {})

    def test_a_command_without_its_optional_package_says_how_to_install_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            d = Path(tmp)
            synthetic_windows(3).tofile(d / "w.f32")
            np.zeros((3, PRED_LEN, N_VARS), np.float32).tofile(d / "f.f32")
            write_csv(d / "s.csv", 900)
            cases = [
                # (tool, the package it needs, a command line it would otherwise run)
                ("plot", "matplotlib", ["--windows", d / "w.f32", "--forecast", d / "f.f32", "--index", 0,
                                        "--out", d / "p.png"]),
                ("train", "torch", ["--csv", d / "s.csv", "--out", d / "b.bin", "--work", d / "work",
                                    "--train-rows", "0:600", "--val-rows", "600:800", "--epochs", 1]),
            ]
            before = sorted(d.rglob("*"))
            for tool, package, args in cases:
                with self.subTest(tool):
                    result = self.child("-c", WITHOUT_PACKAGE, package, f"morv_patchtst.{tool}", *args)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertTrue(result.stderr.startswith("error: "), result.stderr)
                    # The extra named is one that installs the package.
                    extra = re.search(r"pip install 'morv-patchtst\[(\w+)\]'", result.stderr)
                    self.assertIsNotNone(extra, result.stderr)
                    self.assertIn(package, self.extras.get(extra[1], set()), result.stderr)
                    self.assertEqual(sorted(d.rglob("*")), before)

    def test_a_build_copies_only_the_modules_the_source_holds(self):
        # pip builds in build/pip, kept between builds for CMake's sake: a module deleted from the
        # source must not come back into the next wheel from the copy an earlier build left there.
        with tempfile.TemporaryDirectory() as tmp:
            source = Path(tmp)
            for name in ("setup.py", "pyproject.toml", "README.md"):
                shutil.copy(ROOT / name, source / name)
            shutil.copytree(ROOT / "morv_patchtst", source / "morv_patchtst",
                            ignore=shutil.ignore_patterns("__pycache__", "tests", "*.so"))
            built = self.child("setup.py", "-q", "build_py", cwd=source)
            self.assertEqual(built.returncode, 0, built.stderr)
            copied = next((source / "build" / "pip").rglob("morv_patchtst/frame.py"))
            (copied.parent / "deleted.py").write_text("")
            again = self.child("setup.py", "-q", "build_py", cwd=source)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertTrue(copied.exists())
            self.assertFalse((copied.parent / "deleted.py").exists())


# The programs a pip install runs as commands, by the variable ctest gives their build's path in.
PROGRAMS = {"morv-patchtst": "MORV_PATCHTST", "morv-patchtst-looped": "MORV_PATCHTST_LOOPED",
            "morv-forecast": "MORV_FORECAST"}


class PipInstalled(unittest.TestCase):
    """pip install, as the README gives it, of a copy of the source into a new virtual environment: every
    command the docs name is there and runs, the programs as their builds do."""

    @classmethod
    def setUpClass(cls) -> None:
        missing = [v for v in PROGRAMS.values() if not os.environ.get(v)]
        if missing:
            raise unittest.SkipTest(f"{', '.join(missing)} not set: run the tests through ctest")
        cls.tmp = tempfile.TemporaryDirectory()
        base = Path(cls.tmp.name)
        source, cls.venv = base / "source", base / "venv"
        shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(".git", "build", "build-*", "scratch",
                                                                    "__pycache__"))
        # The interpreter as the user has it: not the build's module on PYTHONPATH.
        cls.env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", cls.venv],
                              capture_output=True, text=True)
        if made.returncode != 0 or not (cls.venv / "bin" / "pip").exists():
            cls.tmp.cleanup()
            raise unittest.SkipTest(f"no venv with pip here (Debian python3-venv): {made.stderr}")
        # A few CPUs, beside the other suites ctest runs.
        cpus = set(sorted(os.sched_getaffinity(0))[:3])
        installed = subprocess.run([cls.venv / "bin" / "pip", "install", "-q", "--no-build-isolation", "--no-index",
                                    source], capture_output=True, text=True, env=cls.env, cwd=base,
                                   preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        if installed.returncode != 0:
            cls.tmp.cleanup()
            raise AssertionError(f"pip install failed:\n{installed.stdout}{installed.stderr}")

    @classmethod
    def tearDownClass(cls) -> None:
        cls.tmp.cleanup()

    def run_in(self, *args: object) -> subprocess.CompletedProcess:
        return subprocess.run([str(a) for a in args], capture_output=True, text=True, cwd=self.tmp.name, env=self.env)

    def test_every_command_the_docs_name_runs(self):
        for command in commands_the_docs_name():
            with self.subTest(command):
                installed = self.venv / "bin" / command
                self.assertTrue(installed.exists(), f"{installed} is missing")
                got = self.run_in(installed, "--help")
                if command in PROGRAMS:
                    # The usage and status 2, as the program's build prints them.
                    built = self.run_in(os.environ[PROGRAMS[command]], "--help")
                    self.assertEqual(built.returncode, 2, built.stderr)
                    self.assertEqual((got.returncode, got.stdout, got.stderr),
                                     (built.returncode, built.stdout, built.stderr))
                else:
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertTrue(got.stdout.startswith(f"usage: {command} "), got.stdout)

    def test_the_program_commands_forecast_as_the_programs(self):
        d = Path(self.tmp.name)
        synthetic_windows(3).tofile(d / "w.f32")
        # (command, options beside --windows and --out)
        for command, args in [("morv-patchtst", ["--data", "ETTh2", "--threads", 2]),
                              ("morv-patchtst-looped", ["--data", "ETTh1"]),
                              ("morv-forecast", ["--params", BLOCKS / "etth1.bin", "--vars", 7, "--horizon", 24])]:
            with self.subTest(command):
                runs = {}
                for route, program in [("pip", self.venv / "bin" / command), ("build", os.environ[PROGRAMS[command]])]:
                    done = self.run_in(program, *args, "--windows", d / "w.f32", "--out", d / f"{route}.f32")
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertRegex(done.stderr, r"^morv-\S+ data=\S+ windows=3 ")
                    runs[route] = (d / f"{route}.f32").read_bytes()
                self.assertEqual(len(runs["pip"]), 3 * (24 if command == "morv-forecast" else PRED_LEN) * N_VARS * 4)
                self.assertEqual(runs["pip"], runs["build"])


if __name__ == "__main__":
    unittest.main()
