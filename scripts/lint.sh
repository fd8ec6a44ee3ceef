#!/usr/bin/env bash
# Static checks of the tree; exits non-zero when any fails.
#   bash scripts/lint.sh
# The TypeScript check needs tests/browser's dependencies
# (cd tests/browser && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund), or TSC=path/to/tsc.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The extension's and the client's JavaScript against their JSDoc and the client's .d.ts
# (scripts/jsconfig.json).
check_js() {
  local tsc=${TSC:-$root/tests/browser/node_modules/.bin/tsc}
  if [ ! -x "$tsc" ]; then
    echo "lint: no tsc at $tsc: run (cd tests/browser && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)" >&2
    return 1
  fi
  "$tsc" -p scripts/jsconfig.json --pretty false
}

# C++ formatting, as .clang-format describes it.
check_format() {
  local files
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
  clang-format --dry-run -Werror "${files[@]}"
}

# The shell scripts, the sourced ones through their shell directives; warnings and errors fail,
# style notes do not.
check_shell() {
  local files
  mapfile -t files < <(git ls-files '*.sh' .ci/run)
  shellcheck -x -P SCRIPTDIR -S warning "${files[@]}"
}

# Every check runs, even after one failed. A check must return non-zero itself: set -e does
# not reach inside a function called with ||.
failed=()
for check in check_js check_format check_shell; do
  echo "== lint: $check"
  "$check" || failed+=("$check")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "lint: failed: ${failed[*]}" >&2
  exit 1
fi
echo "== lint: all passed"
