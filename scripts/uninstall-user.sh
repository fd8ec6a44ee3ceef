#!/usr/bin/env bash
# Removes what scripts/install-user.sh installed for the current user: the files in its list
# and the directories it made, while they are empty. Nothing else is touched.
set -euo pipefail

case "${1:-}" in
  -h|--help) echo "Usage: bash scripts/uninstall-user.sh"; exit 0 ;;
  "") ;;
  *) echo "uninstall-user: unknown option: $1" >&2; exit 2 ;;
esac
case "${HOME:-}" in
  /*) ;;
  *) echo "uninstall-user: HOME must be set to an absolute path" >&2; exit 1 ;;
esac
home=${HOME%/}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/user-layout.sh
. "$root/scripts/user-layout.sh"

if [ ! -f "$list_file" ]; then
  echo "Nothing to remove: no Kelvra installation for this user ($list_file is missing)."
  exit 0
fi
read_list
for f in "${old_files[@]}"; do remove_file "$f"; done
rm -f "$list_file"
created_dirs=(${old_dirs[@]+"${old_dirs[@]}"})
remove_empty_created_dirs
if [ ${#created_dirs[@]} -gt 0 ]; then
  echo "Kept, not empty: ${created_dirs[*]}"
fi
echo "Removed the Kelvra host for this user (${#old_files[@]} files)."
