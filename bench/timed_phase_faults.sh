#!/bin/bash
# Page faults and predict_ms inside morv-patchtst's timed phase alone, counted by perf
# through the perf-control handshake, for batches of fewer windows than threads.
#
#   bench/timed_phase_faults.sh WINDOWS_FILE BUILD [BASELINE_BUILD] [ROUNDS]
#
# Each round runs every build (interleaved) on the file's first window at 1, 2, 8 and
# 64 threads and on its first three windows at 8, and prints one line a run. Every
# build's forecast file must equal the first build's, byte for byte.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 WINDOWS_FILE BUILD [BASELINE_BUILD] [ROUNDS]" >&2
  exit 2
fi
windows=$1 builds=("$2") rounds=${4:-5}
if [ -n "${3:-}" ]; then builds+=("$3"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((2352 * 4)) "$windows" > "$work/1.bin"
head -c $((3 * 2352 * 4)) "$windows" > "$work/3.bin"
mkfifo "$work/ctl" "$work/ack"
exec 3<>"$work/ctl" 4<>"$work/ack"
for round in $(seq "$rounds"); do
  for b in "${!builds[@]}"; do
    for run in "1 1" "1 2" "1 8" "1 64" "3 8"; do
      set -- $run
      out="$work/f-$b-$1-$2.bin"
      said=$(MORV_PERF_CTL_FD=3 MORV_PERF_ACK_FD=4 perf stat -x, -e page-faults -D -1 --control fd:3,4 -- \
        "${builds[$b]}/bin/morv-patchtst" --data ETTh1 --windows "$work/$1.bin" --threads "$2" --out "$out" 2>&1)
      faults=$(echo "$said" | grep page-faults | cut -d, -f1)
      ms=$(echo "$said" | grep -o 'predict_ms=[0-9.]*' | cut -d= -f2)
      echo "round $round build ${builds[$b]} windows $1 threads $2 faults=$faults predict_ms=$ms"
      cmp -s "$out" "$work/f-0-$1-$2.bin" || { echo "forecasts differ from ${builds[0]}'s" >&2; exit 1; }
    done
  done
done
