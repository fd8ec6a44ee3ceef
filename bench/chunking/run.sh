#!/usr/bin/env bash
# Usage: bench/chunking/run.sh BUILD_DIR [HOST_BUILD_DIR]
# Chunked replies (47 MiB attached-sign, pieces fetched by one process and by a fresh process
# per piece, against a detached sign and a fresh-process ping; bytes written to session
# files), a piece of 10, 50 and 200 MiB replies, and a chunked 200 MiB "hash" request
# (against openssl dgst plus one JSON parse of every chunk frame). Prints times, ratios and
# peak RSS (via /usr/bin/time). HOST_BUILD_DIR, when given, supplies the host under test
# (for instance a build of an older commit), the benchmark itself coming from BUILD_DIR.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [HOST_BUILD_DIR]}
build=$(cd "$build" && pwd)
hosts=$(cd "${2:-$build}" && pwd)
cmake --build "$build" --target chunking_bench kelvra-host-softcsp softcsp >/dev/null
work=$(mktemp -d /tmp/kelvra-chunkbench-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$hosts/bin/softcsp" --home "$work/csp" create-container bench --pin 1234 >/dev/null
SOFTCSP_HOME="$work/csp" TMPDIR="$work" "$build/bin/chunking_bench" "$hosts" "$work"
