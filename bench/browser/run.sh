#!/usr/bin/env bash
# Usage: bench/browser/run.sh [BUILD_DIR] [--before] [--runs N] [--probe]
# Sign, attached-sign and hash of 1, 10 and 47 MiB from a page in Debian's Chromium and
# Firefox ESR over both transports with the client's default options, against the same
# requests framed straight into the host (host-only), into the reference host (commit
# 56d9fab, built from the history beside this one) and openssl dgst of the same bytes.
# --before: the page uses the client and the host of the reference commit.
# BENCH_SIZES, BENCH_OPERATIONS, BENCH_BROWSERS narrow the run (comma lists); BENCH_REF_BUILD
# names a build of the reference commit made elsewhere; BENCH_STORE=runtime keeps the hosts'
# session files on a private tmpfs, as a desktop session's runtime directory does. --probe prints what each browser and
# transport report for a missing, a crashing and a not-allowed host.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
before=0
runs=3
probe=0
while [ $# -gt 0 ]; do
  case $1 in
    --before) before=1 ;;
    --runs) runs=$2; shift ;;
    --probe) probe=1 ;;
    *) build=$1 ;;
  esac
  shift
done
build=$(cd "$build" && pwd)
ref_commit=56d9fab
cmake --build "$build" -j 8 >/dev/null

# The reference host from the history, in a worktree of its own beside the build.
ref_src=$build/bench-reference/src
ref_build=${BENCH_REF_BUILD:-$build/bench-reference/build}
if [ ! -x "$ref_build/bin/kelvra-host-softcsp" ]; then
  if [ ! -d "$ref_src" ]; then
    git -C "$root" worktree add --detach "$ref_src" "$ref_commit" >/dev/null
  fi
  cmake -S "$ref_src" -B "$ref_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKELVRA_BENCH=OFF >/dev/null
  cmake --build "$ref_build" -j 8 >/dev/null
fi

(cd "$root/tests/browser" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 600 npm ci --no-audit --no-fund --loglevel=error)

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvra-bench-browser-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "$before" = 1 ]; then
  git -C "$root" show "$ref_commit:client/kelvra-client.js" >"$work/kelvra-client.js"
  export BENCH_CLIENT=$work/kelvra-client.js BENCH_PAGE_HOST=$ref_build/bin/kelvra-host-softcsp
else
  export BENCH_CLIENT=$root/client/kelvra-client.js BENCH_PAGE_HOST=$build/bin/kelvra-host-softcsp
fi
export BENCH_HOST=$build/bin/kelvra-host-softcsp BENCH_REF_HOST=$ref_build/bin/kelvra-host-softcsp
export BENCH_SOFTCSP=$build/bin/softcsp BENCH_RUNS=$runs BENCH_PROBE=$probe TMPDIR=$work
echo "page: $([ "$before" = 1 ] && echo "client and host at $ref_commit" || echo "client and host of this tree")"
echo "chromium: $(chromium --version 2>/dev/null | head -1); firefox: $(firefox-esr --version 2>/dev/null | head -1)"
echo "load: $(uptime)"
node "$root/bench/browser/bench.mjs"
echo "load: $(uptime)"
