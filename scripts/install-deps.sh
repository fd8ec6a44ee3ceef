#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12. Idempotent and quiet when
# everything is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/debian-deps.sh
. "$root/scripts/debian-deps.sh"

# The build dependencies, those of the package's own tests included, come from debian/control;
# these are what only this tree's other stages use: the benchmarks, the fuzz targets (clang
# with its libFuzzer runtime), the measurements of the test scripts and the lint checks.
test_only=(libbenchmark-dev clang libclang-rt-14-dev time clang-format shellcheck)

mapfile -t packages < <(build_dependencies)
# This script is the set-up commands' own installer: it installs without asking.
ensure_packages install-deps 1 "" "${packages[@]}" "${test_only[@]}" || exit 1

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The host runs under ru_RU.UTF-8 on users' machines; the tests run under it too.
if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
  echo "Generating the ru_RU.UTF-8 locale"
  as_root sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^ru_RU.UTF-8 UTF-8' /etc/locale.gen || echo 'ru_RU.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen >/dev/null
fi
