"""What the Slurm batch tool checks before anything is submitted: the program and its options, the
windows, the folder the run works in and the files the forecasts are joined into (with morv-forecast,
their record beside them). check() makes the Run the rest of the tool works from, its paths made
absolute."""

from __future__ import annotations

import argparse
import errno
import os
import secrets
import shutil
import stat
from dataclasses import dataclass, field

from cluster import array_job, shards
from cluster.array_job import RunFolder
from cluster.joined_record import JoinedRecord
from morv_patchtst.core import atomic_write, floatfile, forecast_record, network_file
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN


# morv-forecast's own options, which morv-patchtst takes none of; morv-forecast needs --vars.
FORECAST_OPTIONS = ("--params", "--vars", "--horizon")
PATCHTST_PROGRAMS = ("morv-patchtst", "morv-patchtst-looped")


def program_options_problem(args: argparse.Namespace) -> str | None:
    """Why the program would refuse the options every task passes it, or None: found here, not by every
    task of the job. The programs are known by their file names (through links); a program of another
    name is held only to morv-forecast's rule, where its options are given."""
    given = [o for o, v in zip(FORECAST_OPTIONS, (args.params, args.vars, args.horizon)) if v is not None]
    name = os.path.basename(os.path.realpath(args.program))
    if name in PATCHTST_PROGRAMS and given:
        listed = given[0] if len(given) == 1 else f"{', '.join(given[:-1])} or {given[-1]}"
        return f"--program {args.program} is {name}, which takes no {listed}: give --program morv-forecast"
    if args.vars is None and name == "morv-forecast":
        return f"--program {args.program} is morv-forecast, which needs --vars K (the series of a window)"
    if args.vars is None and given:
        return f"{given[0]} is morv-forecast's, which needs --vars K beside it (the series of a window)"
    return None


@dataclass
class Run:
    """A checked command line, its paths made absolute: tasks start in another folder, on other nodes."""
    program: str
    network: list[str]  # the program's options naming the network and the shapes, paths absolute
    window_bytes: int
    forecast_bytes: int
    windows: str
    out: str
    sizes: list[int]
    threads: int
    workdir: str
    partition: str | None
    retries: int
    timeout: float | None
    record: JoinedRecord | None = None  # what morv-forecast records beside out; None for morv-patchtst
    folder: RunFolder | None = None  # made by prepare
    jobs: list[tuple[str, list[int]]] = field(default_factory=list)  # every submission: (job id, shards)


def out_problem(out_path: str) -> str | None:
    """Why the joined forecasts could not be written to out_path, found as writing them will find it,
    before a job is run for nothing: a file there (a link's target) must be writable, and a new file
    must be creatable beside it for the rename. That is tried with an empty probe, made and removed at
    once; an existing file is never opened, so its content stays as it is until the run succeeded."""
    target = os.path.realpath(out_path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as e:
        return e.strerror
    if st is not None and not os.access(target, os.W_OK):
        code = errno.EROFS if os.statvfs(target).f_flag & os.ST_RDONLY else errno.EACCES
        return os.strerror(code)
    if st is not None and not stat.S_ISREG(st.st_mode):
        return None  # a FIFO or a device is written directly; opening it now could block or act
    folder, name = os.path.split(target)
    while True:
        probe = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.probe")
        try:
            fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue
        except OSError as e:
            return e.strerror
        os.close(fd)
        os.unlink(probe)
        return None


def folder_problem(path: str) -> str | None:
    """Why path, an absolute path, is no folder and cannot be made one, or None. The first part of it
    that is there (path itself or a folder above it) must be a folder."""
    there = path
    while not os.path.lexists(there):
        if os.path.dirname(there) == there:
            return None
        there = os.path.dirname(there)
    if os.path.isdir(there):
        return None
    if os.path.islink(there) and not os.path.exists(there):
        what = f"a dangling link (to {os.readlink(there)})"
    else:
        what = "not a folder"
    return f" is {what}" if there == path else f": {there} is {what}"


def file_network(path: str) -> network_file.Network | None:
    """The network file at path (its members and the horizon they were trained for), read as a task
    will read it (a bare block or a network file, network_file.parse); None for what is no regular
    file (a FIFO, a device), which is not opened here. ToolError says why path holds no network. The blocks' values
    are the program's to check: a task refusing them fails its shard, naming the fault."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    if stat.S_ISDIR(st.st_mode):
        raise ToolError(f"{path}: {os.strerror(errno.EISDIR)}")
    if not stat.S_ISREG(st.st_mode):
        return None
    try:
        return network_file.read(path)
    except OSError as e:
        raise ToolError(f"{path}: {e.strerror}") from e
    except ValueError as e:
        raise ToolError(f"{path}: {e}") from e


def network_options(data: str | None, params: str | None, variables: int | None, horizon: int | None) -> list[str]:
    """The options every task passes on to the program besides its files and threads: the network,
    then --vars and --horizon where given (morv-patchtst takes neither)."""
    options = ["--data", data] if data is not None else ["--params", os.path.abspath(params)]
    if variables is not None:
        options += ["--vars", str(variables)]
    if horizon is not None:
        options += ["--horizon", str(horizon)]
    return options


def check(*, program: str, windows: str, out: str, shards_wanted: int, threads: int, workdir: str,
          data: str | None = None, params: str | None = None, variables: int | None = None,
          horizon: int | None = None, partition: str | None = None, retries: int = 1,
          timeout: float | None = None) -> Run:
    """Everything that can be known wrong before a job is submitted; paths as given on the command line.
    Exactly one of data and params names the network."""
    if (data is None) == (params is None):
        raise ValueError("exactly one of data and params names the network")
    program_path = os.path.abspath(program)
    if not os.path.isfile(program_path):
        raise ToolError(f"{program}: no such program")
    if not os.access(program_path, os.X_OK):
        raise ToolError(f"{program}: not executable")
    for command in ("sbatch", "squeue"):
        if shutil.which(command) is None:
            raise ToolError(f"no {command} on PATH: Slurm's client commands are needed")
    steps, members = PRED_LEN if horizon is None else horizon, 1
    if params is not None and (network := file_network(params)) is not None:
        if horizon is not None and horizon > network.horizon:
            raise ToolError(f"{params}: --horizon {horizon} is beyond the {network.horizon} steps this network "
                            f"was trained for")
        steps = network.horizon if horizon is None else horizon  # morv-forecast keeps the network's by default
        members = network.members
    elif params is not None:
        members = None  # not read here: its tasks read it
    series = N_VARS if variables is None else variables
    count = floatfile.count_items(windows, SEQ_LEN, series)
    if shards_wanted > count:
        raise ToolError(f"{shards_wanted} shards of {count} windows: each shard needs at least one window")
    out_path = os.path.abspath(out)
    if os.path.isdir(out_path):
        raise ToolError(f"{out} is a folder")
    if not os.path.isdir(os.path.dirname(out_path)):
        raise ToolError(f"{out}: no such folder {os.path.dirname(out_path)}")
    # morv-forecast (the program given --vars) records K and H beside its forecasts; the tool does so
    # beside the joined file, where it knows the network's members.
    record = None
    if variables is not None and members is not None:
        record = JoinedRecord(network=data if data is not None else params, members=members, windows_file=windows,
                              vars=variables, horizon=steps)
    inputs = [windows] if params is None else [windows, params]
    outputs = [(out, out_path)]
    if record is not None:
        outputs.append((forecast_record.record_path(out), forecast_record.record_path(out_path)))
    for given, path in outputs:
        atomic_write.refuse_inputs([path], inputs)
        if os.path.isdir(path):
            raise ToolError(f"cannot write {given}: {os.strerror(errno.EISDIR)}")
        if (problem := out_problem(path)) is not None:
            link = f" ({given} is a link to {os.path.realpath(path)})" if os.path.islink(path) else ""
            raise ToolError(f"cannot write {given}: {problem}{link}")
    workdir_path = os.path.abspath(workdir)
    if (problem := array_job.path_problem(workdir_path)) is not None:
        raise ToolError(f"--workdir {workdir_path}: {problem}; choose a folder whose path holds no backslash")
    if (problem := folder_problem(workdir_path)) is not None:
        raise ToolError(f"--workdir {workdir_path}{problem}")
    return Run(program=program_path, network=network_options(data, params, variables, horizon),
               window_bytes=SEQ_LEN * series * 4,
               forecast_bytes=steps * series * 4,
               windows=os.path.abspath(windows), out=out_path,
               sizes=shards.shard_sizes(count, shards_wanted), threads=threads,
               workdir=workdir_path, partition=partition, retries=retries, timeout=timeout, record=record)
