#!/usr/bin/env bash
# Cross-builds everything for 64-bit Arm and runs the whole suite under user-mode emulation
# (qemu) with the arm64 soft CSP. Needs root, or sudo, for the packages and the emulator's
# registration with the kernel.
#   bash scripts/test-arm64.sh [BUILD_DIR]      (default build-arm64)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build-arm64}
jobs=${KELVRA_JOBS:-$(nproc)}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# shellcheck source=scripts/arm64-env.sh
. scripts/arm64-env.sh
arm64_install_deps
arm64_enable_emulation
prefix=$(arm64_engine_prefix "$build-root")

echo "== arm64 cross build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Every arm64 executable, the test programs and the hosts they start, runs under qemu through
# the kernel's binfmt registration. QEMU_LD_PREFIX adds only the arm64 GOST engine, at the path
# the arm64 OpenSSL loads it from; the machine's own openssl (which the tests also run) keeps
# its own engine, since it is not emulated.
#
# Left out here, run by the native suite only:
# - the tests that bound the host's address space (two of framing, the others of the memory
#   and directory budgets of chunked sessions): qemu ignores RLIMIT_AS for the program
#   it emulates (its own mappings would not fit), so the limit they rely on never takes effect;
# - the installer tests (label install): the installers build the host with this machine's
#   own compiler, so here they would build and test amd64 programs again, among arm64 fixtures.
#   The arm64 installation is tested through the packages (scripts/test-packages.sh).
native_only_tests=(
  Framing.BodyBufferThatCannotBeAllocated
  Framing.MemoryRunningOutInsideARequestIsOutOfMemoryAndTheLoopGoesOn
  SessionsWire.InboundBudgetRefusesTheChunkThatPassesIt
  SessionsWire.RepliesBeyondTheMemoryBudgetLiveOnDiskOnly
  SessionsWire.ReplyWithoutAFileIsServedWholeBeforeAnotherTakesItsRoom
  SessionsWire.OutOfRangePiecesOfWholeFilesKeepNothing
  SessionsWire.SessionFilesStayWithinTheirBoundAndKeepEveryPromise
  SessionsWire.HostsMakingRepliesTogetherLoseNoPromisedPiece
)
native_only="^($(IFS='|'; echo "${native_only_tests[*]//./\\.}"))\$"
# A renamed test would otherwise run here again and fail under the emulator.
listed=$(ctest --test-dir "$build" -N -R "$native_only" | grep -c 'Test *#' || true)
if [ "$listed" -ne ${#native_only_tests[@]} ]; then
  echo "test-arm64.sh: $listed of the ${#native_only_tests[@]} native-only tests exist; update the list" >&2
  exit 1
fi

echo "== tests under arm64 emulation"
QEMU_LD_PREFIX=$prefix ctest --test-dir "$build" --output-on-failure -j "$jobs" -E "$native_only" -LE '^install$'

echo "== the arm64 host loads the vendor CSP from its own directory only"
arm64_check_vendor_dir "$build/bin/kelvra-host" "$build/softcsp/lib" "$prefix"
echo "== arm64 passed"
