#!/usr/bin/env bash
# Builds the host and the soft CSP, makes a demo key container and runs a short exchange with
# kelvra-host-softcsp: ping, info, containers, signatures and a hash.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DKELVRA_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" >/dev/null
bash scripts/demo-exchange.sh build-demo
