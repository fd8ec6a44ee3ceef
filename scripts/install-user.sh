#!/usr/bin/env bash
# Installs the Kelvra host for the current user, without root: the host and kelvra-check in
# ~/.local/lib/kelvra, and ru.kelvra.host.json for every browser family that has an id.
# Running it again upgrades the installation in place; scripts/uninstall-user.sh removes it.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash scripts/install-user.sh [--chrome-id ID]... [--firefox-id ID]... [--softcsp] [--reset]
                                   [--build-dir DIR] [--install-deps]

  --chrome-id ID    extension id allowed to start the host in Chrome, Chromium, Edge,
                    Yandex Browser and Brave (32 letters a-p); may be repeated
  --firefox-id ID   Firefox extension id (name@domain or {GUID}); may be repeated
  --softcsp         install the host with the soft CSP (for extension developers; no
                    vendor CSP needed) and the softcsp tool into ~/.local/bin
  --reset           forget the ids of the earlier installation
  --build-dir DIR   build directory to use (default: build-user in the source tree;
                    also KELVRA_BUILD_DIR)
  --install-deps    install the Debian packages the build needs when some are missing
                    (as root, or through sudo); without it they are named and the
                    installer stops

A browser family without an id gets no manifest. Run again without any id (and without
--reset), it keeps the ids of the earlier installation; ids given replace them all.
EOF
}

die() { echo "install-user: $*" >&2; exit 1; }

root=$(cd "$(dirname "$0")/.." && pwd)
chrome_ids=()
firefox_ids=()
softcsp=0
reset=0
install_deps=0
build_dir=${KELVRA_BUILD_DIR:-$root/build-user}

while [ $# -gt 0 ]; do
  case "$1" in
    --chrome-id|--firefox-id|--build-dir)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --chrome-id) chrome_ids+=("$2") ;;
        --firefox-id) firefox_ids+=("$2") ;;
        --build-dir) build_dir=$2 ;;
      esac
      shift 2 ;;
    --softcsp) softcsp=1; shift ;;
    --reset) reset=1; shift ;;
    --install-deps) install_deps=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done

case "${HOME:-}" in
  /*) ;;
  *) die "HOME must be set to an absolute path" ;;
esac
[ -d "$HOME" ] || die "HOME ($HOME) is not a directory"
case "$HOME" in *$'\n'*) die "HOME contains a line break" ;; *[[:cntrl:]]*) die "HOME contains a control character" ;; esac
home=${HOME%/}

# shellcheck source=scripts/user-layout.sh
. "$root/scripts/user-layout.sh"

read_list
kept_ids=0
if [ "$reset" = 0 ] && [ ${#chrome_ids[@]} -eq 0 ] && [ ${#firefox_ids[@]} -eq 0 ]; then
  chrome_ids=(${old_chrome_ids[@]+"${old_chrome_ids[@]}"})
  firefox_ids=(${old_firefox_ids[@]+"${old_firefox_ids[@]}"})
  # A list written before ids were recorded: the ids of the manifests it names.
  if [ ${#chrome_ids[@]} -eq 0 ] && [ ${#firefox_ids[@]} -eq 0 ]; then
    for f in ${old_files[@]+"${old_files[@]}"}; do
      if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
      case "$f" in
        "$firefox_manifest_dir/$manifest_name")
          mapfile -t firefox_ids < <(sed -n 's/^ *"allowed_extensions": *\[\(.*\)\] *$/\1/p' "$f" |
                                     tr ',' '\n' | sed 's/^ *"//; s/" *$//') ;;
        */NativeMessagingHosts/"$manifest_name")
          [ ${#chrome_ids[@]} -gt 0 ] ||
            mapfile -t chrome_ids < <(grep -o 'chrome-extension://[a-p]\{32\}/' "$f" | sed 's|^chrome-extension://||; s|/$||') ;;
      esac
    done
  fi
  [ ${#chrome_ids[@]} -eq 0 ] && [ ${#firefox_ids[@]} -eq 0 ] || kept_ids=1
fi

# ---- build dependencies, as debian/control lists them (without those of the tests, which
# this build leaves out): named when missing, installed (as root or through sudo) only when
# --install-deps asks for it
# shellcheck source=scripts/debian-deps.sh
. "$root/scripts/debian-deps.sh"
mapfile -t packages < <(build_dependencies nocheck
                        if [ "$softcsp" = 1 ]; then control_relations kelvra-softcsp Depends; fi)
if command -v dpkg-query >/dev/null; then
  ensure_packages install-user "$install_deps" "" "${packages[@]}" || exit 1
fi
command -v cmake >/dev/null || die "cmake is needed to build the host"

# ---- manifests first: a wrong id stops the installation before anything is built
work=$(mktemp -d)
pending=""  # the temporary being placed, removed when the run stops half-way
trap 'rm -rf "$work"; [ -z "$pending" ] || rm -f -- "$pending"' EXIT
if [ "$softcsp" = 1 ]; then host_exe=$kelvra_lib/kelvra-host-softcsp; else host_exe=$kelvra_lib/kelvra-host; fi
write_manifest() {  # family out ids...
  local family=$1 out=$2
  shift 2
  local IFS=';'
  cmake -DFAMILY="$family" -DHOST_PATH="$host_exe" -DIDS="$*" -DOUT="$out" \
        -P "$root/packaging/manifest.cmake" >/dev/null || die "cannot write the $family manifest"
}
[ ${#chrome_ids[@]} -gt 0 ] && write_manifest chromium "$work/chromium.json" "${chrome_ids[@]}"
[ ${#firefox_ids[@]} -gt 0 ] && write_manifest firefox "$work/firefox.json" "${firefox_ids[@]}"

# ---- build only what this installation needs
# The tree is staged as it lies below HOME and moved there; only the programs' own paths
# name HOME, which install rules could not carry whatever its characters.
configure=(-S "$root" -B "$build_dir"
  -DKELVRA_RUN_ROOT:STRING="$home"
  -DKELVRA_HOST_INSTALL_DIR="${kelvra_lib#"$home"}"
  -DKELVRA_SOFTCSP_INSTALL_LIB_DIR="${kelvra_softcsp_lib#"$home"}"
  -DKELVRA_SOFTCSP_TOOL_INSTALL_DIR="${user_bin#"$home"}")
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  configure+=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKELVRA_BENCH=OFF)
  command -v ninja >/dev/null && configure+=(-G Ninja)
fi
echo "Building in $build_dir"
cmake "${configure[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; die "configuring failed"; }
if [ "$softcsp" = 1 ]; then
  target=kelvra-install-softcsp
  components=(softcsp check)
else
  target=kelvra-install-host
  components=(host check)
fi
cmake --build "$build_dir" --target "$target" -j "${KELVRA_JOBS:-$(nproc)}" >"$work/build.log" 2>&1 \
  || { tail -n 40 "$work/build.log" >&2; die "building failed"; }

stage=$work/stage
for c in "${components[@]}"; do
  DESTDIR=$stage cmake --install "$build_dir" --component "$c" >/dev/null
done

# ---- put the files in place; each is renamed over the old one, so a running host keeps
# its image and the browser's next start gets the new one
created_dirs=("${old_dirs[@]}")
new_files=()
ensure_dir() {
  local dir=$1 missing_dirs=()
  while [ ! -d "$dir" ]; do
    missing_dirs+=("$dir")
    dir=$(dirname "$dir")
  done
  [ ${#missing_dirs[@]} -gt 0 ] || return 0
  mkdir -p "$1"
  created_dirs+=("${missing_dirs[@]}")
}
# Every file goes to a temporary that mktemp makes in the target's directory (a link is made
# under a fresh name), then is renamed over the target: a link planted at either name is
# replaced, never written through.
place() {  # source target
  ensure_dir "$(dirname -- "$2")"
  under_home "$2" || die "refusing to write outside HOME: $2"
  if [ -L "$1" ]; then
    pending=$(mktemp -u "$2.kelvra-new-XXXXXX")
    ln -s -- "$(readlink -- "$1")" "$pending"
  else
    pending=$(mktemp "$2.kelvra-new-XXXXXX")
    cp -p -- "$1" "$pending"
  fi
  mv -fT -- "$pending" "$2"
  pending=""
  new_files+=("$2")
}

sources=()
targets=()
while IFS= read -r -d '' f; do
  sources+=("$f")
  targets+=("$home${f#"$stage"}")
done < <(find "$stage" \( -type f -o -type l \) -print0 | sort -z)
for dir in "${chromium_manifest_dirs[@]}"; do
  [ ${#chrome_ids[@]} -eq 0 ] || { sources+=("$work/chromium.json"); targets+=("$dir/$manifest_name"); }
done
[ ${#firefox_ids[@]} -eq 0 ] || { sources+=("$work/firefox.json"); targets+=("$firefox_manifest_dir/$manifest_name"); }
# All or nothing: every target is checked before the first is written.
for t in "${targets[@]}" "$list_file"; do
  under_home "$t" || die "refusing to write outside HOME: $t"
done
for i in "${!sources[@]}"; do
  place "${sources[$i]}" "${targets[$i]}"
done

# What an earlier run installed and this one did not (another mode, a family left out) goes.
for f in "${old_files[@]}"; do
  keep=0
  for n in "${new_files[@]}"; do [ "$f" = "$n" ] && keep=1 && break; done
  [ "$keep" = 1 ] || remove_file "$f"
done
remove_empty_created_dirs
new_files+=("$list_file")
write_list

# ---- what was done
echo "Installed $(basename "$host_exe") and kelvra-check into $kelvra_lib"
[ "$kept_ids" = 0 ] || echo "Kept the extension ids of the earlier installation (--reset forgets them)."
echo "Registered with the browsers:"
registered() {  # browser option ids...
  local browser=$1 option=$2
  shift 2
  if [ $# -gt 0 ]; then
    local IFS=,
    local ids="$*"
    echo "  $browser: ${ids//,/, }"
  else
    echo "  $browser: nothing registered (no $option)"
  fi
}
for browser in "${chromium_browsers[@]}"; do
  registered "$browser" --chrome-id ${chrome_ids[@]+"${chrome_ids[@]}"}
done
registered Firefox --firefox-id ${firefox_ids[@]+"${firefox_ids[@]}"}
if [ ${#chrome_ids[@]} -eq 0 ] && [ ${#firefox_ids[@]} -eq 0 ]; then
  echo "warning: no extension id given, so no browser can start the host; run again with --chrome-id or --firefox-id" >&2
fi
if [ "$softcsp" = 1 ]; then
  echo "Soft CSP libraries in $kelvra_softcsp_lib, the softcsp tool in $user_bin"
  echo "Key store: ~/.softcsp (make a key with: softcsp create-container NAME --pin PIN)"
  case ":$PATH:" in *":$user_bin:"*) ;; *) echo "note: $user_bin is not on your PATH" ;; esac
fi
# A build never given its update server (a name reserved for examples) updates from nowhere.
update_url=$(sed -n 's/^KELVRA_UPDATE_SERVER_URL:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
update_host=${update_url#*://}
update_host=${update_host%%[/:?#]*}
case "${update_host,,}" in
  example|*.example|invalid|*.invalid|test|*.test|example.com|*.example.com|example.net|*.example.net|example.org|*.example.org)
    echo "Updates are not configured: this build's update server, $update_url, is a placeholder." ;;
  *) echo "This installation belongs to you, so the host can update itself." ;;
esac
echo "Check it with: $kelvra_lib/kelvra-check"
