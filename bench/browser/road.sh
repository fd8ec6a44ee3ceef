#!/usr/bin/env bash
# Usage: bench/browser/road.sh [BUILD_DIR] [--runs N]
# The page road from a portal's page through the reference extension, in Debian's Chromium and
# Firefox ESR: signAll of 10 x 1 MiB against 10 host-only signatures plus its one window, and a
# 47 MiB decrypt against the host alone. BENCH_BROWSERS narrows the run (a comma list).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
build=$(cd "$build" && pwd)
cmake --build "$build" -j 6 >/dev/null
(cd "$root/tests/browser" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 600 npm ci --no-audit --no-fund --loglevel=error)
export BENCH_HOST=$build/bin/kelvra-host-softcsp BENCH_SOFTCSP=$build/bin/softcsp BENCH_RUNS=$runs
echo "chromium: $(chromium --version 2>/dev/null | head -1); firefox: $(firefox-esr --version 2>/dev/null | head -1)"
echo "load: $(uptime)"
node "$root/bench/browser/road.mjs"
echo "load: $(uptime)"
