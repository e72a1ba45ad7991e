"""What every Python tool of the project shares, whatever its data: the shape of windows and
forecasts, the error a tool reports, the checks and argument types they all use, files of
float32 batches, all-or-nothing writes, the run wrapper and the synthetic windows."""
