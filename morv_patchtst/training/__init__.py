"""Training a network in PyTorch for morv-train: the options and their settings, the series and
rows it trains on, the model, the loop and its checkpoints, budgeted runs of several members, and
the holdout's scores beside the baselines."""
