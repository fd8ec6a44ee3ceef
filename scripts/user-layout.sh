# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # names shared with the scripts that source this
# Where a per-user installation lives, and its list of installed files; sourced by
# install-user.sh and uninstall-user.sh with `home` set to $HOME without a trailing slash.
# The list has one line per entry: "f PATH" for a file written, "d PATH" for a directory
# that did not exist before the installation made it, "chrome-id ID" and "firefox-id ID" for
# the extension ids registered.

kelvra_lib=$home/.local/lib/kelvra
kelvra_softcsp_lib=$kelvra_lib/lib/softcsp
user_bin=$home/.local/bin
list_file=$kelvra_lib/installed-files
manifest_name=ru.kelvra.host.json
# The browsers and their per-user manifest directories, from the install rules' own list.
chromium_browsers=()
chromium_manifest_dirs=()
firefox_manifest_dir=
while IFS='|' read -r browser_name browser_family _ browser_user_dir _; do
  case "$browser_name" in ''|'#'*) continue ;; esac
  if [ "$browser_family" = firefox ]; then
    firefox_manifest_dir=$home/$browser_user_dir
  else
    chromium_browsers+=("$browser_name")
    chromium_manifest_dirs+=("$home/$browser_user_dir")
  fi
done <"$(dirname "${BASH_SOURCE[0]}")/../packaging/browsers.txt"
unset browser_name browser_family browser_user_dir

# HOME with every link on the way resolved; a path is inside HOME only if its directory,
# resolved, is inside this one.
home_real=$(realpath -e -- "$home" 2>/dev/null) || home_real=$home

# True when PATH is below HOME as written and its directory (the deepest part of it that
# exists), once every link is resolved, is still inside HOME. PATH itself may be a link: it is
# replaced or removed, never followed.
under_home() {
  case "$1" in
    "$home"/*) case "$1" in */../*|*/./*|*/..|*/.) return 1 ;; esac ;;
    *) return 1 ;;
  esac
  local dir
  dir=$(dirname -- "$1")
  while [ ! -e "$dir" ] && [ ! -L "$dir" ]; do dir=$(dirname -- "$dir"); done
  dir=$(realpath -e -- "$dir" 2>/dev/null) || return 1
  case "$dir/" in "$home_real"/*) return 0 ;; *) return 1 ;; esac
}

# Sets old_files, old_dirs, old_chrome_ids and old_firefox_ids from the list (empty when
# there is none).
read_list() {
  old_files=()
  old_dirs=()
  old_chrome_ids=()
  old_firefox_ids=()
  [ -f "$list_file" ] || return 0
  local kind path
  while IFS=' ' read -r kind path; do
    case "$kind" in
      chrome-id) old_chrome_ids+=("$path"); continue ;;
      firefox-id) old_firefox_ids+=("$path"); continue ;;
    esac
    under_home "$path" || continue
    case "$kind" in
      f) old_files+=("$path") ;;
      d) old_dirs+=("$path") ;;
    esac
  done <"$list_file"
}

# Writes new_files, created_dirs (without repeats), chrome_ids and firefox_ids as the list.
write_list() {
  local tmp
  tmp=$(mktemp "$list_file.kelvra-new-XXXXXX")
  {
    printf 'f %s\n' "${new_files[@]}"
    if [ ${#created_dirs[@]} -gt 0 ]; then printf 'd %s\n' "${created_dirs[@]}" | LC_ALL=C sort -u; fi
    if [ ${#chrome_ids[@]} -gt 0 ]; then printf 'chrome-id %s\n' "${chrome_ids[@]}"; fi
    if [ ${#firefox_ids[@]} -gt 0 ]; then printf 'firefox-id %s\n' "${firefox_ids[@]}"; fi
  } >"$tmp"
  chmod 0644 "$tmp"
  mv -fT -- "$tmp" "$list_file"
}

# A listed file, an installer's temporary of it, and what a host's self-update may have left
# beside it: its download, its new executable being written and its backup, and the
# manifest's temporary, each under a random suffix (or, from older hosts, a fixed name).
# Links among them are removed, never followed.
remove_file() {
  under_home "$1" || return 0
  local f dir
  dir=$(dirname -- "$1")
  local leftovers=("$1" "$1".kelvra-new-*)
  case "$(basename -- "$1")" in
    kelvra-host|kelvra-host-softcsp)
      leftovers+=("$1".new "$1".new-* "$1".install-* "$1".backup "$dir"/.manifest.json.tmp "$dir"/.manifest.json.tmp-*) ;;
  esac
  for f in "${leftovers[@]}"; do
    if [ -L "$f" ] || [ -f "$f" ]; then rm -f -- "$f"; fi
  done
}

# Directories the installation made, deepest first, removed while empty; the others stay
# listed.
remove_empty_created_dirs() {
  local kept=() dir
  while IFS= read -r dir; do
    [ -n "$dir" ] || continue
    if [ -d "$dir" ] && ! rmdir "$dir" 2>/dev/null; then kept+=("$dir"); fi
  done < <(if [ ${#created_dirs[@]} -gt 0 ]; then printf '%s\n' "${created_dirs[@]}" | LC_ALL=C sort -u -r; fi)
  created_dirs=(${kept[@]+"${kept[@]}"})
}
