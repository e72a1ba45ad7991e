"""The shape every tool shares with the programs: a window of SEQ_LEN steps of N_VARS
variables in, a forecast of PRED_LEN steps out, stored as little-endian float32."""

SEQ_LEN = 336
PRED_LEN = 96
N_VARS = 7
WINDOW_BYTES = SEQ_LEN * N_VARS * 4
FORECAST_BYTES = PRED_LEN * N_VARS * 4
