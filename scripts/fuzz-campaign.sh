#!/usr/bin/env bash
# Runs one libFuzzer target of a fuzz build for a long campaign over a corpus that persists
# from run to run.
#
# Usage: scripts/fuzz-campaign.sh BUILD_DIR TARGET [SECONDS] [-- LIBFUZZER_OPTION...]
#   BUILD_DIR  a build with -DKELVRA_FUZZ=ON (clang); without TARGET the targets are listed
#   SECONDS    how long to fuzz; 0 (the default) runs until interrupted (Ctrl-C)
#   options after "--" go to libFuzzer as they are (e.g. -max_len=1048576)
# Environment:
#   KELVRA_FUZZ_CORPUS  corpus root (default ${XDG_CACHE_HOME:-~/.cache}/kelvra-fuzz); the
#                       target's corpus is CORPUS/TARGET, its crash inputs CORPUS/TARGET-crashes
#   KELVRA_FUZZ_JOBS    parallel fuzzing processes (libFuzzer -fork), default 1
#   KELVRA_FUZZ_MERGE   1 (default) minimises the corpus once the campaign ends; 0 keeps it
# The target's seeds (fuzz/*/seeds/TARGET/) are added to the corpus at every start, and its
# dictionary (fuzz/*/TARGET.dict) is used when there is one. A crash input is reproduced
# with: BUILD_DIR/bin/TARGET CRASH_FILE
set -euo pipefail
usage="usage: fuzz-campaign.sh BUILD_DIR TARGET [SECONDS] [-- LIBFUZZER_OPTION...]"
build=$(cd "${1:?$usage}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

is_target() { [ -f "$1" ] && [ -x "$1" ] && grep -q LLVMFuzzerTestOneInput "$1" 2>/dev/null; }
if [ $# -lt 2 ]; then
  echo "$usage" >&2
  echo "targets in $build/bin:" >&2
  for exe in "$build"/bin/*; do is_target "$exe" && echo "  $(basename "$exe")" >&2; done
  exit 2
fi
name=$2
shift 2
seconds=0
if [ $# -gt 0 ] && [ "$1" != "--" ]; then seconds=$1; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
exe="$build/bin/$name"
is_target "$exe" || { echo "no fuzz target $exe" >&2; exit 2; }
case "$seconds" in ''|*[!0-9]*) echo "$usage" >&2; exit 2 ;; esac

corpus_root=${KELVRA_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvra-fuzz}
corpus="$corpus_root/$name"
crashes="$corpus_root/$name-crashes"
mkdir -p "$corpus" "$crashes"
for seeds in "$root"/fuzz/*/seeds/"$name"; do
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}

args=(-timeout=10 -rss_limit_mb=4096 -max_len=65536 -artifact_prefix="$crashes/")
[ "$seconds" -gt 0 ] && args+=(-max_total_time="$seconds")
jobs=${KELVRA_FUZZ_JOBS:-1}
[ "$jobs" -gt 1 ] && args+=(-fork="$jobs" -ignore_crashes=1)
for dict in "$root"/fuzz/*/"$name".dict; do
  [ -f "$dict" ] && args+=(-dict="$dict")
done

echo "== $name: corpus $corpus ($(ls "$corpus" | wc -l) inputs), crashes into $crashes"
status=0
# A Ctrl-C ends the fuzzer, not the script: the corpus is still minimised afterwards.
trap 'true' INT
(cd "$crashes" && "$exe" "${args[@]}" "$@" "$corpus") || status=$?
trap - INT

if [ "${KELVRA_FUZZ_MERGE:-1}" = 1 ]; then
  merged=$(mktemp -d "$corpus_root/.$name-merge.XXXXXX")
  if (cd "$crashes" && "$exe" -merge=1 -timeout=10 -rss_limit_mb=4096 -max_len=65536 "$@" "$merged" "$corpus") \
      >"$merged.log" 2>&1; then
    echo "== corpus minimised: $(ls "$corpus" | wc -l) -> $(ls "$merged" | wc -l) inputs"
    rm -rf "$corpus" && mv "$merged" "$corpus"
  else
    echo "corpus left as it was; merge log: $merged.log" >&2
    rm -rf "$merged"
  fi
  rm -f "$merged.log" 2>/dev/null || true
fi
crashed=$(ls "$crashes" | wc -l)
[ "$crashed" -gt 0 ] && echo "== $crashed crash input(s) in $crashes" >&2
exit $status
