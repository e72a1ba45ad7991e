"""pip's build of the compiled engine and the programs: the project's own CMake builds
morv_patchtst._engine, and morv-patchtst, morv-patchtst-looped and morv-forecast into
morv_patchtst/bin, which the commands of the same names run (morv_patchtst.programs).

Everything else (the package, its metadata and commands) is in pyproject.toml.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
PROGRAMS = ("morv-patchtst", "morv-patchtst-looped", "morv-forecast")


def build_jobs() -> int:
    """The CPUs this process may run on (taskset, a cgroup's cpuset), not all the machine has."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


class FreshBuildPy(build_py):
    """The package copied into an empty folder: build/pip is kept between builds for CMake's sake, and a
    module deleted from the source must not reach the wheel from an earlier build's copy. Runs before
    build_ext, which puts the engine and the blocks in again."""

    def run(self) -> None:
        shutil.rmtree(self.build_lib, ignore_errors=True)
        super().run()


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve() / "cmake"
        # The interpreter pip runs is the one the engine is built for (a venv's too).
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), f"-DPython3_EXECUTABLE={sys.executable}",
                        "-DMORV_BENCHMARKS=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "morv_patchtst_engine", *PROGRAMS,
                        "-j", str(build_jobs())], check=True)
        built = next((build / "python" / "morv_patchtst").glob("_engine.*"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        # The built-in networks' blocks, which training starts from (--init ETTh1).
        params = target.parent / "params"
        params.mkdir(exist_ok=True)
        for block in ("etth1.bin", "etth2.bin"):
            shutil.copyfile(ROOT / "models" / "patchtst" / "params" / block, params / block)
        programs = target.parent / "bin"
        programs.mkdir(exist_ok=True)
        for program in PROGRAMS:
            shutil.copy(build / "bin" / program, programs / program)  # with its mode: executable


setup(ext_modules=[Extension("morv_patchtst._engine", sources=[])],
      cmdclass={"build_py": FreshBuildPy, "build_ext": CMakeBuild},
      # Beside the CMake build's own folders, not in them.
      options={"build": {"build_base": "build/pip"}, "egg_info": {"egg_base": "build/pip"}})
