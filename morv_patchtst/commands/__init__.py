"""The package's commands, each a module with its own main and command (python3 -m
morv_patchtst.NAME, or morv-NAME once pip-installed): make_windows, forecast_csv, evaluate,
intervals, plot and train. They stand on the library (frame, backtesting, measures, core, series,
conformal, training), which imports none of them."""
