"""Train a parameter set on an ETT-style CSV and write its canonical block.

Resumable: a checkpoint is written after every epoch into --work; running the same
command again continues from it. The epoch kept is the one with the lowest
validation MSE (standardised scale); the test rows are never read.

    /usr/bin/python3 -m training.train --csv ../shared/data/ETTh1.csv \
        --work runs/etth1 --out models/patchtst/params/etth1.bin
"""

from __future__ import annotations

import argparse
import copy
import math
import os
import sys
import time

import numpy as np
import torch

from datatools import ett
from training.model import PatchTST, canonical_block


def parse_range(text: str) -> tuple[int, int]:
    lo, _, hi = text.partition(":")
    return int(lo), int(hi)


def windows(values: torch.Tensor, starts: np.ndarray) -> tuple[torch.Tensor, torch.Tensor]:
    idx = torch.from_numpy(starts)[:, None] + torch.arange(ett.SEQ_LEN + ett.PRED_LEN)[None, :]
    seq = values[idx]
    return seq[:, : ett.SEQ_LEN], seq[:, ett.SEQ_LEN:]


def evaluate(model: PatchTST, values: torch.Tensor, starts: np.ndarray, inv_scale: torch.Tensor,
             batch: int) -> float:
    model.eval()
    total, count = 0.0, 0
    with torch.no_grad():
        for i in range(0, len(starts), batch):
            x, y = windows(values, starts[i:i + batch])
            err = (model(x) - y) * inv_scale
            total += float((err.double() ** 2).sum())
            count += err.numel()
    return total / count


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--csv", required=True, help="series CSV: a date column and 7 value columns")
    p.add_argument("--out", required=True, help="where the canonical parameter block is written")
    p.add_argument("--work", required=True, help="folder for the per-epoch checkpoint")
    p.add_argument("--epochs", type=int, default=30)
    p.add_argument("--patience", type=int, default=8, help="stop after this many epochs without a better validation MSE")
    p.add_argument("--batch", type=int, default=128)
    p.add_argument("--lr", type=float, default=2e-4)
    p.add_argument("--decay", type=float, default=0.85, help="learning-rate factor per epoch after the third")
    p.add_argument("--dropout", type=float, default=0.3)
    p.add_argument("--seed", type=int, default=2021)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--ema", type=float, default=0.0,
                   help="keep an exponential moving average of the weights with this decay per step and export it (0: off)")
    p.add_argument("--max-steps", type=int, default=0, help="stop each epoch after this many batches (smoke runs)")
    p.add_argument("--train-rows", type=parse_range, default=ett.SPLITS["train"], help="A:B, rows that are trained on")
    p.add_argument("--val-rows", type=parse_range, default=ett.SPLITS["val"], help="A:B, rows whose forecasts choose the epoch")
    args = p.parse_args(argv)

    torch.set_num_threads(args.threads)
    try:
        series = ett.read_series(args.csv)
    except ett.DataError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    values = torch.from_numpy(series.values)
    lo, hi = args.train_rows
    train_starts = ett.window_starts(len(values), lo + ett.SEQ_LEN, hi) if lo == 0 else ett.window_starts(len(values), lo, hi)
    val_starts = ett.window_starts(len(values), *args.val_rows)
    if len(train_starts) == 0 or len(val_starts) == 0:
        print("error: too few rows for one train and one validation window", file=sys.stderr)
        return 1
    spread = values[lo:hi].double().std(dim=0, unbiased=False)
    flat = [name for name, s in zip(series.columns, spread.tolist()) if not s > 0]
    if flat:
        # The loss is scaled by 1 / spread: a constant column would make it infinite.
        print(f"error: train rows {lo}:{hi}: column {', '.join(flat)} does not vary", file=sys.stderr)
        return 1
    inv_scale = (1.0 / spread).float()

    torch.manual_seed(args.seed)
    model = PatchTST(dropout=args.dropout)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    # The averaged network is the one validated and exported; running statistics are averaged too.
    averaged = copy.deepcopy(model) if args.ema else model
    os.makedirs(args.work, exist_ok=True)
    ckpt_path = os.path.join(args.work, "checkpoint.pt")
    state = {"epoch": 0, "best_val": math.inf, "best_epoch": -1, "best_block": None, "history": []}
    if os.path.exists(ckpt_path):
        ckpt = torch.load(ckpt_path)
        model.load_state_dict(ckpt["model"])
        if args.ema:
            averaged.load_state_dict(ckpt["averaged"])
        opt.load_state_dict(ckpt["opt"])
        state = ckpt["state"]
        if "rng" in ckpt:  # dropout continues as in an uninterrupted run
            torch.set_rng_state(ckpt["rng"])
        print(f"resuming after epoch {state['epoch']} (best val {state['best_val']:.4f} at epoch {state['best_epoch']})")

    while state["epoch"] < args.epochs and state["epoch"] - state["best_epoch"] <= args.patience:
        epoch = state["epoch"]
        lr = args.lr * (args.decay ** max(0, epoch - 2))
        for g in opt.param_groups:
            g["lr"] = lr
        model.train()
        order = np.random.default_rng(args.seed + epoch).permutation(train_starts)
        t0 = time.time()
        steps, loss_sum = 0, 0.0
        for i in range(0, len(order), args.batch):
            x, y = windows(values, order[i:i + args.batch])
            loss = (((model(x) - y) * inv_scale) ** 2).mean()
            opt.zero_grad()
            loss.backward()
            opt.step()
            if args.ema:
                with torch.no_grad():
                    for a, m in zip(averaged.state_dict().values(), model.state_dict().values()):
                        if a.dtype.is_floating_point:
                            a.mul_(args.ema).add_(m, alpha=1.0 - args.ema)
                        else:
                            a.copy_(m)
            steps += 1
            loss_sum += float(loss)
            if args.max_steps and steps >= args.max_steps:
                break
        val = evaluate(averaged, values, val_starts, inv_scale, 512)
        state["epoch"] = epoch + 1
        state["history"].append((epoch, lr, loss_sum / steps, val))
        if val < state["best_val"]:
            state.update(best_val=val, best_epoch=epoch, best_block=canonical_block(averaged))
        print(f"epoch {epoch}: lr {lr:.2e} train {loss_sum / steps:.4f} val {val:.4f} "
              f"best {state['best_val']:.4f}@{state['best_epoch']} ({time.time() - t0:.0f} s)", flush=True)
        tmp = ckpt_path + ".tmp"
        torch.save({"model": model.state_dict(), "averaged": averaged.state_dict(), "opt": opt.state_dict(),
                    "rng": torch.get_rng_state(),
                    "state": state}, tmp)
        os.replace(tmp, ckpt_path)

    block = state["best_block"]
    if block is None:
        print("error: no epoch reached a finite validation MSE; nothing written", file=sys.stderr)
        return 1
    tmp = args.out + ".tmp"
    block.astype("<f4").tofile(tmp)
    os.replace(tmp, args.out)
    print(f"wrote {args.out}: epoch {state['best_epoch']}, val MSE {state['best_val']:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
