#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time; fails on the first crash.
# Usage: scripts/fuzz-smoke.sh BUILD_DIR SECONDS
# Seeds are taken from fuzz/*/seeds/<target>/ and a dictionary from fuzz/*/<target>.dict.
set -euo pipefail
build=$(cd "${1:?usage: fuzz-smoke.sh BUILD_DIR SECONDS}" && pwd)
seconds=${2:?usage: fuzz-smoke.sh BUILD_DIR SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}

targets=()
for exe in "$build"/bin/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  grep -q LLVMFuzzerTestOneInput "$exe" 2>/dev/null && targets+=("$exe")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/bin" >&2
  exit 1
fi

failed=0
for exe in "${targets[@]}"; do
  name=$(basename "$exe")
  corpus="$work/$name"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 -print_final_stats=0)
  for seeds in "$root"/fuzz/*/seeds/"$name"; do
    [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/ 2>/dev/null || true
  done
  for dict in "$root"/fuzz/*/"$name".dict; do
    [ -f "$dict" ] && args+=(-dict="$dict")
  done
  echo "== $name (${seconds}s)"
  if (cd "$work" && "$exe" "${args[@]}" "$corpus" >"$work/$name.log" 2>&1); then
    tail -n 1 "$work/$name.log"
  else
    echo "FAILED: $name" >&2
    tail -n 60 "$work/$name.log" >&2
    failed=1
  fi
done
exit $failed
