#!/usr/bin/env bash
# Start-up cost of the host: one ping answered by a freshly started kelvra-host against a
# minimal responder that only reads a frame and writes a fixed reply. The two take turns.
# Usage: bench/host/run.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [RUNS]}
runs=${2:-1000}
for exe in spawn_bench minimal_responder kelvra-host; do
  [ -x "$build/bin/$exe" ] || { echo "missing $build/bin/$exe" >&2; exit 1; }
done
{ read -r host_mean host_median host_p90; read -r min_mean min_median min_p90; } \
  < <("$build/bin/spawn_bench" "$runs" "$build/bin/kelvra-host" "$build/bin/minimal_responder")
printf "%-20s %10s %10s %10s   (%s runs each, microseconds)\n" "" mean median p90 "$runs"
printf "%-20s %10.1f %10.1f %10.1f\n" kelvra-host "$host_mean" "$host_median" "$host_p90"
printf "%-20s %10.1f %10.1f %10.1f\n" minimal_responder "$min_mean" "$min_median" "$min_p90"
awk -v h="$host_mean" -v m="$min_mean" -v hm="$host_median" -v mm="$min_median" \
  'BEGIN { printf "ratio of means: %.2f, of medians: %.2f (target <= 1.5)\n", h / m, hm / mm }'
