#!/bin/bash
# morv-forecast's peak memory (maximum resident set, /usr/bin/time -v) and predict_ms
# for windows of several series counts K and horizons H, beside the bytes of the
# windows and of the forecasts, which a run holds whatever its shape.
#
#   bench/forecast_peak_memory.sh MEGABYTES THREADS BUILD [BASELINE_BUILD] [ROUNDS] [SHAPES]
#
# Each shape "K:H" reads the first whole windows of K series within MEGABYTES of
# synthetic values; each round runs every build on every shape (interleaved) and
# prints one line a run. Every build's forecast file must equal the first build's,
# byte for byte. SHAPES defaults to "7:96 7:24 1:24 13:24 100000:96".
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 MEGABYTES THREADS BUILD [BASELINE_BUILD] [ROUNDS] [SHAPES]" >&2
  exit 2
fi
megabytes=$1 threads=$2 builds=("$3") rounds=${5:-1} shapes=${6:-"7:96 7:24 1:24 13:24 100000:96"}
if [ -n "${4:-}" ]; then builds+=("$4"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bytes=$((megabytes * 1000000))
# Windows of seven from the project's generator (at most 8,000, repeated), enough
# to cut every shape's file from.
count=$((bytes / 9408 + 1))
/usr/bin/python3 -m morv_patchtst.core.synthetic "$work/some.bin" $((count < 8000 ? count : 8000))
while [ "$(stat -c %s "$work/some.bin")" -lt "$bytes" ]; do
  cat "$work/some.bin" "$work/some.bin" > "$work/more.bin"
  mv "$work/more.bin" "$work/some.bin"
done
mv "$work/some.bin" "$work/sevens.bin"
for shape in $shapes; do
  k=${shape%:*}
  window_bytes=$((336 * k * 4))
  head -c $((bytes / window_bytes * window_bytes)) "$work/sevens.bin" > "$work/w-$k.bin"
done
rm "$work/sevens.bin"
for round in $(seq "$rounds"); do
  for shape in $shapes; do
    k=${shape%:*} h=${shape#*:}
    size=$(stat -c %s "$work/w-$k.bin")
    if [ "$size" -eq 0 ]; then
      echo "round $round K $k H $h: no whole window of $k series within $megabytes MB"
      continue
    fi
    forecast_bytes=$((size / 336 * h))
    for b in "${!builds[@]}"; do
      out="$work/f-$b.bin"
      said=$(/usr/bin/time -v "${builds[$b]}/bin/morv-forecast" --data ETTh1 --windows "$work/w-$k.bin" \
        --vars "$k" --horizon "$h" --threads "$threads" --out "$out" 2>&1)
      rss=$(echo "$said" | grep 'Maximum resident set size' | grep -o '[0-9]*$')
      ms=$(echo "$said" | grep -o 'predict_ms=[0-9.]*' | cut -d= -f2)
      echo "round $round K $k H $h build ${builds[$b]} windows_mb=$((size / 1000000))" \
        "forecasts_mb=$((forecast_bytes / 1000000)) max_rss_mb=$((rss * 1024 / 1000000))" \
        "beyond_mb=$(((rss * 1024 - size - forecast_bytes) / 1000000)) predict_ms=$ms"
      cmp -s "$out" "$work/f-0.bin" || { echo "forecasts differ from ${builds[0]}'s" >&2; exit 1; }
    done
  done
done
