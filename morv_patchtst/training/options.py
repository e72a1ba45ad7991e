"""The training tool's command line: its options, checked before any data is read."""

from __future__ import annotations

import argparse
import os
from dataclasses import dataclass

from morv_patchtst.core import cli
from morv_patchtst.core.arguments import finite_number, positive_int, row_range, whole_number
from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.network_file import MAX_MEMBERS
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.series.short_history import MIN_HISTORY
from morv_patchtst.series import ett, files, splits
from morv_patchtst.training.checkpoint import checkpoint_path
from morv_patchtst.training.init import init_file
from morv_patchtst.training.rows import SHORT_WINDOWS, Rows, given_rows
from morv_patchtst.training.schedule import LOSSES, SCHEDULES
from morv_patchtst.training.settings import shown
from morv_patchtst.training.transform import TRANSFORMS
from morv_patchtst.training.work_lock import LOCK_NAME

# Threads past the CPUs only slow training down; tens of thousands make the OpenMP
# runtime fail to start them, and end the process without a word from this tool.
THREADS_PER_CPU = 4
# Without --work the checkpoint goes beside the block, so the same command resumes.
WORK_SUFFIX = ".work"
# The defaults of the two ways to train. One series split into train, validation and test rows
# (the ETT files): the settings that reach the built-in networks' test figures. Many series,
# each judged on its own last rows: the settings that scored best on the M4 Hourly holdout
# (docs/training.md).
SPLIT_RECIPE = {"epochs": 30, "batch": 128, "lr": 2e-4, "schedule": "decay", "loss": "mse", "dropout": 0.3,
                "ensemble": 1, "short_windows": "needed", "transform": "none"}
# The holdout's steps are chosen by the measure the series are judged by: on the M4 Hourly rows the
# standardised MSE of 414 forecasts chose a point a fifth of the way along, where OWA kept improving.
HOLDOUT_JUDGE = "owa"
JUDGES = ("mse", "mae", "mase", "smape", "owa")
# Logarithms where every value has one: on the M4 Hourly rows before the test they took a member from
# OWA 0.53 to 0.46 (docs/training.md).
HOLDOUT_RECIPE = {"epochs": 20, "batch": 256, "lr": 1e-3, "schedule": "cosine", "loss": "mse", "dropout": 0.1,
                  "ensemble": 3, "short_windows": "auto", "transform": "auto"}


@dataclass(frozen=True)
class Options:
    """A checked command line."""
    csv: str
    out: str
    work: str
    epochs: int
    patience: int
    batch: int
    lr: float
    decay: float
    schedule: str
    loss: str
    weight_decay: float
    dropout: float
    seed: int
    threads: int
    ema: float
    max_steps: int
    train_rows: Rows | None  # None: chosen from the series' length
    val_rows: Rows | None
    init: str | None  # as given; train() makes it the setting that binds a checkpoint
    long: tuple[str, str, str] | None  # the id, date and value columns of a long CSV
    freq: str | None
    fill: str | None
    test_rows: int | None
    split_record: str | None
    holdout: int | None = None  # each series' last rows validated on; None: the split's validation rows
    horizon: int = PRED_LEN  # the forecast steps trained and judged
    ensemble: int = 1  # members of the network written
    minutes: float | None = None  # the whole run's time, every member and the refit included
    refit: bool = False  # after the steps are chosen on the holdout, train again on every row
    judge: str | None = None  # the holdout's measure that chooses the steps; None: the loss's own
    short_windows: str = "needed"  # which series give windows of short histories (rows.SHORT_WINDOWS)
    transform: str = "none"  # what the members read (training.transform.TRANSFORMS); auto: chosen from the series

    @property
    def budgeted(self) -> bool:
        """Trained by steps planned for the run (holdout, ensemble, time budget) rather than by resumable epochs."""
        return self.holdout is not None or self.ensemble > 1 or self.minutes is not None


def usable_cpus() -> int:
    """The CPUs this process may run on (a Slurm task or taskset may give it fewer than the machine has)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def check_out(path: str, csv: str, work: str, init: str | None, split_record: str | None = None) -> None:
    """The block is written only after training: a path it cannot go to must fail now."""
    if not path:
        raise ToolError("--out: the path is empty")
    if os.path.isdir(path) or path.endswith(os.sep):
        raise ToolError(f"--out {path}: names a folder; give the path of the file to write")
    folder = os.path.dirname(os.path.abspath(path))
    # A folder still to be made is fine if it is the --work folder, made before training.
    if os.path.realpath(folder) != os.path.realpath(work):
        if not os.path.lexists(folder):
            raise ToolError(f"--out {path}: the folder {folder} does not exist")
        if not os.path.isdir(folder):
            raise ToolError(f"--out {path}: {folder} is not a folder")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise ToolError(f"--out {path}: cannot write in the folder {folder}")
    target = os.path.realpath(path)
    inputs = [(csv, "--csv"), (checkpoint_path(work), "the checkpoint"),
              (os.path.join(work, LOCK_NAME), "the lock of the --work folder")]
    if split_record is not None:
        inputs.append((split_record, "--split-record"))
    if init is not None:
        # Written over, the block would be lost, and the run could not resume: its --init would differ.
        inputs.append((init_file(init), "--init, the block the run starts from"))
    for other, name in inputs:
        # The same file through a hard link too.
        if target == os.path.realpath(other) or splits.same_file(path, other):
            raise ToolError(f"--out {path}: is {name}; give another path")


def overlap_problem(train_rows: Rows | None, val_rows: Rows | None) -> str | None:
    """Why the train and validation rows given cannot go together, or None: validation windows on rows
    trained on would choose the epoch that learnt them best."""
    if train_rows is None and val_rows is None:
        return None
    train, val = given_rows(train_rows, val_rows)
    lo, hi = max(train[0], val[0]), min(train[1], val[1])
    if lo >= hi:
        return None
    alone = f" (the default beside {'--val-rows' if train_rows is None else '--train-rows'} alone)"
    return (f"--train-rows {shown(train)}{alone if train_rows is None else ''} and --val-rows {shown(val)}"
            f"{alone if val_rows is None else ''} overlap in rows {lo}:{hi}; no row may be both trained and "
            "validated on")


def check_work(path: str, default: bool = False) -> None:
    """--work is an existing folder or one that os.makedirs can make (made after the data is read)."""
    if not path:
        raise ToolError("--work: the path is empty")
    # A folder the user did not name is said to be the default, and how to choose another.
    name = f"--work {path}" + (f" (the default, --out with {WORK_SUFFIX}; give --work to choose another)"
                               if default else "")
    if os.path.lexists(path):
        if not os.path.isdir(path):
            raise ToolError(f"{name}: is not a folder")
        if not os.access(path, os.W_OK | os.X_OK):
            raise ToolError(f"{name}: cannot write in this folder")
        return
    parent = os.path.dirname(os.path.abspath(path))
    while not os.path.lexists(parent):
        parent = os.path.dirname(parent)
    if not os.path.isdir(parent):
        raise ToolError(f"{name}: cannot be made, {parent} is not a folder")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise ToolError(f"{name}: cannot be made, cannot write in {parent}")


def take_from_record(args: argparse.Namespace) -> None:
    """The CSV and its reading options from --split-record where not given; one given otherwise is refused."""
    record = splits.read_record(args.split_record)
    where = f"--split-record {args.split_record}"
    if record.series_format.get("long") is not None:
        raise ToolError(f"{where}: records a long CSV read side by side; each series of a long CSV is split on "
                        "its own rows: give --csv and --long instead")
    if args.csv is None:
        args.csv = record.csv
    for option in ("freq", "fill"):
        recorded, given = record.series_format.get(option), getattr(args, option)
        if given is None:
            setattr(args, option, recorded)
        elif given != recorded:
            held = f"--{option} {recorded}" if recorded is not None else f"no --{option}"
            raise ToolError(f"--{option} {given} contradicts {where}, read with {held}")


def argument_parser(description: str) -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=cli.command_name("morv_patchtst.train"), description=description,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--csv", help="series CSV: a date column and any number of value columns, or many series "
                                 "as rows (--long); needed unless --split-record names it")
    p.add_argument("--out", required=True, help="where the canonical parameter block is written")
    p.add_argument("--work", help=f"folder for the per-epoch checkpoint (default: --out with {WORK_SUFFIX} added, "
                                  "e.g. mine.bin.work, so the same command resumes)")
    p.add_argument("--epochs", type=positive_int, default=None,
                   help=f"passes over the train windows (default {SPLIT_RECIPE['epochs']}; with --holdout "
                        f"{HOLDOUT_RECIPE['epochs']}, within --minutes)")
    p.add_argument("--patience", type=positive_int, default=8,
                   help="stop after this many epochs without a better validation MSE")
    p.add_argument("--batch", type=positive_int, default=None,
                   help=f"windows per step (default {SPLIT_RECIPE['batch']}; with --holdout {HOLDOUT_RECIPE['batch']})")
    p.add_argument("--lr", type=finite_number(0, low_allowed=False), default=None,
                   help=f"learning rate (default {SPLIT_RECIPE['lr']:g}; with --holdout {HOLDOUT_RECIPE['lr']:g})")
    p.add_argument("--decay", type=finite_number(0, low_allowed=False), default=0.85,
                   help="learning-rate factor per epoch after the third (--schedule decay)")
    p.add_argument("--schedule", choices=SCHEDULES, default=None,
                   help="decay (the default): --lr for three epochs, then times --decay per epoch; onecycle: per "
                        "step, up from --lr/25 to --lr over the first 30%% of the steps, then down along a cosine; "
                        "cosine (the default with --holdout): per step, from --lr down to 0 along half a cosine")
    p.add_argument("--loss", choices=tuple(LOSSES), default=None,
                   help=f"what is minimised and judges the validation (default {SPLIT_RECIPE['loss']}; with "
                        f"--holdout {HOLDOUT_RECIPE['loss']}): mse and mae on the values standardised by each "
                        "series' train rows, mase on them divided by the series' mean absolute seasonal "
                        "difference over its train rows, huber (delta 1, judged by the MSE)")
    p.add_argument("--weight-decay", type=finite_number(0, low_allowed=True), default=0.0,
                   help="decoupled weight decay per step, as AdamW (0: plain Adam)")
    p.add_argument("--dropout", type=finite_number(0, 1, low_allowed=True), default=None,
                   help=f"default {SPLIT_RECIPE['dropout']:g}; with --holdout {HOLDOUT_RECIPE['dropout']:g}")
    # torch seeds are at most 64 bits; numpy's generator takes no negative seed.
    p.add_argument("--seed", type=whole_number(0, 2**64 - 1), default=2021)
    cpus = usable_cpus()
    too_many = f"; more than {THREADS_PER_CPU} threads per CPU ({cpus} here) only slow training down"
    p.add_argument("--threads", type=whole_number(1, THREADS_PER_CPU * cpus, why_high=too_many), default=2,
                   help=f"torch's threads, at most {THREADS_PER_CPU} per CPU this process may run on")
    p.add_argument("--ema", type=finite_number(0, 1, low_allowed=True), default=0.0,
                   help="keep an exponential moving average of the weights with this decay per step and export it "
                        "(0: off)")
    p.add_argument("--max-steps", type=whole_number(0, need="a whole number of at least 0 is needed"), default=0,
                   help="stop each epoch after this many batches (smoke runs; 0: no limit)")
    files.add_series_options(p)
    train, val = ett.SPLITS["train"], ett.SPLITS["val"]
    p.add_argument("--train-rows", type=row_range, metavar="A:B",
                   help=f"rows that are trained on (default: the series' own split, for an ETT file {shown(train)}, "
                        f"else its first 60%%; given alone, --val-rows is {shown(val)})")
    p.add_argument("--val-rows", type=row_range, metavar="A:B",
                   help=f"rows whose forecasts choose the epoch (default: the series' own split, for an ETT file "
                        f"{shown(val)}, else the 20%% after the train rows; given alone, --train-rows is "
                        f"{shown(train)})")
    splits.add_test_rows_option(p)
    splits.add_split_record_option(p)
    p.add_argument("--holdout", type=positive_int, metavar="N",
                   help="validate on each series' own last N rows (every origin whose forecast lies in them) "
                        "and train on every row before them, whatever the series' length; each member keeps the "
                        "point that validated best (--refit: train them again on every row for those steps)")
    p.add_argument("--horizon", type=whole_number(1, PRED_LEN), default=PRED_LEN, metavar="H",
                   help=f"forecast steps trained and judged, 1 to {PRED_LEN} (default {PRED_LEN}): a window needs "
                        "H rows after its input; no route forecasts further with the network written")
    p.add_argument("--ensemble", type=whole_number(1, MAX_MEMBERS), default=None, metavar="N",
                   help=f"networks trained with other seeds and written as one, forecasting the mean of theirs "
                        f"(1 to {MAX_MEMBERS}; default 1, with --holdout {HOLDOUT_RECIPE['ensemble']})")
    p.add_argument("--minutes", type=finite_number(0, low_allowed=False), metavar="M",
                   help="end the whole run, every member and the refit included, within M minutes, the steps "
                        "planned from the speed measured on the first ones")
    p.add_argument("--judge", choices=JUDGES, default=None,
                   help="with --holdout, the measure that chooses the steps kept (default owa): mse or mae of the "
                        "standardised errors, or the M4 competition's mase (scaled by each origin's whole "
                        "history), smape or owa (both against Naive2)")
    p.add_argument("--refit", action=argparse.BooleanOptionalAction, default=None,
                   help="with --holdout, train the members again on every row for the steps chosen on the "
                        "holdout, instead of keeping each member validated at its best point (the default)")
    p.add_argument("--short-windows", choices=SHORT_WINDOWS, default=None,
                   help=f"which series give windows whose history is shorter than {SEQ_LEN} rows, extended as a "
                        f"forecast extends it ({MIN_HISTORY} rows of history at least): all (every series, at every "
                        "origin), needed (the default: only series whose rows hold no whole window), none, or auto "
                        "(the default with --holdout: all where some series is shorter than a whole window before "
                        "its holdout, else none)")
    p.add_argument("--transform", choices=TRANSFORMS, default=None,
                   help="what the members read: log (the natural logarithms of the values; their forecasts are "
                        "turned back), none (the values), or auto (the default with --holdout: log where every "
                        "value of every series is above 0, else none; the default otherwise is none)")
    p.add_argument("--init", metavar="ETTh1|ETTh2|BLOCK",
                   help="start from the weights of a built-in network, a parameter block file or a network file "
                        "of one member (fine-tuning) instead of random ones; --seed still orders the windows and "
                        "draws dropout")
    return p


def parse_args(argv: list[str] | None, description: str) -> Options:
    """The command line, its paths checked; description heads the help."""
    parser = argument_parser(description)
    args = parser.parse_args(argv)
    given = [name for name, value in (("--train-rows", args.train_rows), ("--val-rows", args.val_rows),
                                      ("--test-rows", args.test_rows)) if value is not None]
    if args.split_record is not None and given:
        parser.error(f"--split-record gives the rows; leave out {' and '.join(given)}")
    if args.test_rows is not None and (args.train_rows is not None or args.val_rows is not None):
        parser.error("--test-rows splits the rows before them; leave out --train-rows and --val-rows")
    overlap = overlap_problem(args.train_rows, args.val_rows)
    if overlap is not None:
        parser.error(overlap)
    if args.holdout is not None:
        taken = [name for name, value in (("--train-rows", args.train_rows), ("--val-rows", args.val_rows),
                                          ("--test-rows", args.test_rows), ("--split-record", args.split_record))
                 if value is not None]
        if taken:
            parser.error(f"--holdout validates on each series' last rows; leave out {' and '.join(taken)}")
        if args.holdout < args.horizon:
            parser.error(f"--holdout {args.holdout} holds no forecast of --horizon {args.horizon} steps; "
                         f"give --holdout {args.horizon} or more, or a shorter --horizon")
    elif args.refit:
        parser.error("--refit trains again on the rows held out: give --holdout")
    elif args.judge is not None:
        parser.error("--judge chooses among the measures of the rows held out: give --holdout")
    planned = args.holdout is not None or (args.ensemble or 1) > 1 or args.minutes is not None
    if args.transform not in (None, "none") and not planned:
        parser.error(f"--transform {args.transform} writes a network file, which planned runs write: give "
                     "--holdout, --ensemble or --minutes")
    if args.split_record is not None and args.long is not None:
        parser.error("--split-record: each series of a long CSV is split on its own rows; leave out one of them")
    if args.split_record is not None:
        take_from_record(args)
    elif args.csv is None:
        parser.error("the series is needed: --csv or --split-record")
    if args.work is None:
        # The default is made from --out: a bad --out is the fault to report.
        args.work = args.out + WORK_SUFFIX
        check_out(args.out, args.csv, args.work, args.init, args.split_record)
        check_work(args.work, default=True)
    else:
        check_work(args.work)
        check_out(args.out, args.csv, args.work, args.init, args.split_record)
    recipe = HOLDOUT_RECIPE if args.holdout is not None else SPLIT_RECIPE
    for name, value in recipe.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if args.refit is None:
        # Members validated each at its best point scored OWA 0.010 to 0.013 better on the M4 Hourly rows
        # before the test than members trained again on every row, in three paired runs (docs/training.md).
        args.refit = False
    if args.judge is None and args.holdout is not None:
        args.judge = HOLDOUT_JUDGE
    return Options(**vars(args))
