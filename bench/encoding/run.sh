#!/usr/bin/env bash
# Base64 and hex throughput on 48 MiB, beside coreutils base64 on the very same bytes.
# Usage: bench/encoding/run.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bench="$build/bin/encoding_bench"
[ -x "$bench" ] || { echo "missing $bench (build the target encoding_bench)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c $((48 << 20)) /dev/urandom > "$work/bytes"
base64 -w0 "$work/bytes" > "$work/text"
text_bytes=$(stat -c %s "$work/text")

# Best of five wall-clock runs, in seconds.
best() {
  local best_ns=
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null
    t1=$(date +%s%N)
    local d=$((t1 - t0))
    if [ -z "$best_ns" ] || [ "$d" -lt "$best_ns" ]; then best_ns=$d; fi
  done
  echo "$best_ns"
}
cu_enc_ns=$(best base64 -w0 "$work/bytes")
cu_dec_ns=$(best base64 -d "$work/text")

KELVRA_BENCH_INPUT="$work/bytes" "$bench" --benchmark_format=csv 2>/dev/null > "$work/ours.csv"

awk -F, -v text="$text_bytes" -v cue="$cu_enc_ns" -v cud="$cu_dec_ns" '
  function gbs(bps) { return bps / 1e9 }
  /^"BM_/ {
    name = $1; gsub(/"|\/min_time:[0-9.]+/, "", name); sub(/^BM_/, "", name)
    rate[name] = $6
  }
  END {
    cu_enc = text / (cue / 1e9); cu_dec = text / (cud / 1e9)
    printf "%-22s %8s %10s %10s\n", "operation (48 MiB)", "GB/s", "coreutils", "ratio"
    printf "%-22s %8.2f %10.2f %9.2fx   (target >= 1.5 GB/s, faster than coreutils)\n", "base64 encode", gbs(rate["Base64Encode"]), gbs(cu_enc), rate["Base64Encode"] / cu_enc
    printf "%-22s %8.2f %10.2f %9.2fx   (target >= 1.0 GB/s, faster than coreutils)\n", "base64 decode", gbs(rate["Base64Decode"]), gbs(cu_dec), rate["Base64Decode"] / cu_dec
    printf "%-22s %8.2f %10s %10s\n", "base64 decode strict", gbs(rate["Base64DecodeStrict"]), "-", "-"
    printf "%-22s %8.2f %10s %10s\n", "hex encode", gbs(rate["HexEncode"]), "-", "-"
    printf "%-22s %8.2f %10s %10s\n", "hex decode", gbs(rate["HexDecode"]), "-", "-"
    print "GB/s are 10^9 bytes of Base64 or hex text per second."
  }' "$work/ours.csv"
