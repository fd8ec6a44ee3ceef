#!/usr/bin/env bash
# Builds and runs the whole suite: the normal build, the end-to-end tests in real browsers, the
# same suite under AddressSanitizer and UBSan, a short bounded run of every fuzz target, the
# suite again on arm64 under emulation, and the Debian packages installed in a fresh root.
# KELVRA_SKIP_ARM64=1 and KELVRA_SKIP_PACKAGES=1 leave out the last two on a developer's machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${KELVRA_FUZZ_SECONDS:-15}

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j "$jobs"

echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== browser tests (Chromium, Firefox ESR)"
bash tests/browser/run.sh build

# After the browser stage, which installs the TypeScript compiler that the JavaScript check uses.
echo "== lint (clang-format, shellcheck, tsc --checkJs)"
bash scripts/lint.sh

echo "== sanitizer build (address, undefined)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE=ON -DBUILD_TESTING=ON -DKELVRA_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp":print_suppressions=0 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -f scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke (${fuzz_seconds}s per target)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVRA_FUZZ=ON -DBUILD_TESTING=OFF -DKELVRA_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
  bash scripts/fuzz-smoke.sh build-fuzz "$fuzz_seconds"
fi
if [ "${KELVRA_SKIP_ARM64:-0}" != 1 ]; then
  echo "== arm64 under emulation"
  bash scripts/test-arm64.sh
fi
if [ "${KELVRA_SKIP_PACKAGES:-0}" != 1 ]; then
  echo "== Debian packages"
  bash scripts/test-packages.sh
fi
echo "== all passed"
