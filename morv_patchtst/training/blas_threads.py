"""Holding OpenBLAS to the run's threads.

torch.set_num_threads bounds torch's own threads, but Debian's OpenBLAS (the pthread build,
which torch and numpy call for their matrix products) starts a thread per core of its own:
on a machine of many cores a run of --threads 2 would use them all, and its time budget
would be planned on cores it was not given.
"""

from __future__ import annotations

import ctypes


def loaded_openblas() -> list[str]:
    """The OpenBLAS libraries this process has loaded (numpy's and torch's are the same one)."""
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if "openblas" in line.lower() and ".so" in line}
    except OSError:
        return []
    return sorted(p for p in paths if "/" in p)


def limit_blas_threads(threads: int) -> int:
    """Sets every loaded OpenBLAS to `threads` threads; how many libraries took it."""
    taken = 0
    for path in loaded_openblas():
        try:
            setter = ctypes.CDLL(path).openblas_set_num_threads
        except (OSError, AttributeError):
            continue  # a library of OpenBLAS's name without its interface
        setter.argtypes = [ctypes.c_int]
        setter(threads)
        taken += 1
    return taken


def blas_threads() -> int | None:
    """The threads the first loaded OpenBLAS computes with, or None without one."""
    for path in loaded_openblas():
        try:
            getter = ctypes.CDLL(path).openblas_get_num_threads
        except (OSError, AttributeError):
            continue
        getter.restype = ctypes.c_int
        return int(getter())
    return None
