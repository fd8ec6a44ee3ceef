#!/bin/bash
# Usage: bench/update/run.sh BUILD_DIR
# SHA-512 of one file against `openssl dgst -sha512`, and Ed25519 verifications per second
# against `openssl speed ed25519`, printed as ratios (ours / OpenSSL's).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bench="$build/bin/update_bench"
[ -x "$bench" ] || { echo "no $bench: build the target update_bench first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
size_mib=${KELVRA_BENCH_MIB:-256}
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"
size=$(stat -c %s "$file")

# OpenSSL: best of five runs over the same (cached) file, in CPU time (user + system), as
# Google Benchmark and `openssl speed` count it: the shared machine's load then matters less.
openssl_sha=$(python3 - "$file" "$size" <<'PY'
import resource, subprocess, sys
best = None
for _ in range(5):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["openssl", "dgst", "-sha512", sys.argv[1]], stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    best = t if best is None else min(best, t)
print(int(sys.argv[2]) / best / 1e6)
PY
)

KELVRA_BENCH_FILE="$file" KELVRA_BENCH_FILE_SIZE="$size" "$bench" \
  --benchmark_repetitions=5 --benchmark_format=json --benchmark_out="$work/ours.json" > /dev/null

openssl speed -seconds 3 ed25519 2> /dev/null > "$work/speed.txt"
openssl_verify=$(awk '/Ed25519/ && /bits/ {v=$NF} END {print v}' "$work/speed.txt")

python3 - "$work/ours.json" "$openssl_sha" "$openssl_verify" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def best(name, key):
    return max(r[key] for r in runs if r["run_name"].startswith(name) and r.get("run_type") == "iteration")
ours_sha = best("sha512_file", "bytes_per_second") / 1e6
ours_ver = best("ed25519_verify", "items_per_second")
ossl_sha, ossl_ver = float(sys.argv[2]), float(sys.argv[3])
print(f"SHA-512 file digest : ours {ours_sha:8.1f} MB/s, openssl dgst {ossl_sha:8.1f} MB/s, ratio {ours_sha/ossl_sha:.2f} (target >= 0.6)")
print(f"Ed25519 verify      : ours {ours_ver:8.0f} /s,   openssl speed {ossl_ver:8.0f} /s, ratio {ours_ver/ossl_ver:.2f} (target >= 0.8)")
PY
