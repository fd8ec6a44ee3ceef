#!/usr/bin/env bash
# Builds the Debian packages kelvra-host, kelvra-softcsp and kelvra-auth for amd64 and arm64 (cross) from
# debian/, checks them with lintian and puts them into dist/.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash scripts/package.sh (--chrome-id ID | --firefox-id ID)... [--arch ARCH]... [--out DIR]
       bash scripts/package.sh --no-browsers [--arch ARCH]... [--out DIR]

  --chrome-id ID    extension id allowed in Chrome, Chromium and Edge (32 letters a-p),
                    also registered as an external extension offered from its store;
                    may be repeated
  --firefox-id ID   Firefox extension id (name@domain or {GUID}); may be repeated
  --no-browsers     build a kelvra-host that registers with no browser (no manifest)
  --arch ARCH       amd64 or arm64; may be repeated (default: both)
  --out DIR         where the packages go (default: dist)

At least one id is needed unless --no-browsers is given: a browser starts the host only
for the extensions its manifest names. A browser family without an id gets no manifest.
The ids: the stores' ids of the published extension, or for development the id that the
"key" of an unpacked extension's manifest fixes (see the README, Debian packages).
EOF
}

die() { echo "package: $*" >&2; exit 1; }

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
chrome_ids=()
firefox_ids=()
archs=()
out=dist
no_browsers=0
while [ $# -gt 0 ]; do
  case "$1" in
    --chrome-id|--firefox-id|--arch|--out)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --chrome-id) chrome_ids+=("$2") ;;
        --firefox-id) firefox_ids+=("$2") ;;
        --arch) archs+=("$2") ;;
        --out) out=$2 ;;
      esac
      shift 2 ;;
    --no-browsers) no_browsers=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done
ids=$((${#chrome_ids[@]} + ${#firefox_ids[@]}))
if [ "$no_browsers" = 1 ] && [ "$ids" -gt 0 ]; then
  die "--no-browsers and extension ids together: give one or the other"
fi
if [ "$no_browsers" = 0 ] && [ "$ids" -eq 0 ]; then
  usage >&2
  die "no extension id: give --chrome-id ID and/or --firefox-id ID, or --no-browsers for a package that registers with no browser"
fi
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64)
for a in "${archs[@]}"; do
  case "$a" in amd64|arm64) ;; *) die "unsupported architecture: $a" ;; esac
done
# The ids end up in a make variable and in file names: refuse anything else early (the
# build checks them again, by family).
for id in "${chrome_ids[@]}" "${firefox_ids[@]}"; do
  [[ "$id" =~ ^[A-Za-z0-9._@{}+-]+$ ]] || die "not an extension id: '$id'"
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
# shellcheck source=scripts/arm64-env.sh
. scripts/arm64-env.sh
bash scripts/install-deps.sh
tools=(debhelper dpkg-dev lintian)
[[ " ${archs[*]} " != *" arm64 "* ]] || arm64_install_deps
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# dpkg-buildpackage works in the source tree and writes beside it: build from a copy of the
# files under version control (and new ones not ignored), never from the build folders.
work=$root/build-pkg
rm -rf "$work"
mkdir -p "$work/kelvra"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar -c --null -T - | tar -x -C "$work/kelvra"

join() { local IFS=';'; echo "$*"; }
export KELVRA_CHROME_EXTENSION_ID KELVRA_FIREFOX_EXTENSION_ID
KELVRA_CHROME_EXTENSION_ID=$(join "${chrome_ids[@]}")
KELVRA_FIREFOX_EXTENSION_ID=$(join "${firefox_ids[@]}")
# The suite has run before packaging (scripts/test.sh, scripts/test-arm64.sh).
export DEB_BUILD_OPTIONS="nocheck parallel=${KELVRA_JOBS:-$(nproc)}"

mkdir -p "$out"
native=$(dpkg --print-architecture)
for arch in "${archs[@]}"; do
  echo "== packages for $arch"
  args=(-b -uc -us)
  profiles=nocheck
  if [ "$arch" != "$native" ]; then
    args+=("--host-arch=$arch")
    profiles=cross,nocheck
  fi
  (cd "$work/kelvra" && dpkg-buildpackage "${args[@]}" "-P$profiles") >"$work/build-$arch.log" 2>&1 ||
    { tail -50 "$work/build-$arch.log"; die "the $arch build failed (log: $work/build-$arch.log)"; }
  changes=$(ls "$work"/kelvra_*_"$arch".changes)
  echo "== lintian ($arch)"
  lintian --fail-on error --info --display-info "$changes" || die "lintian found errors in the $arch packages"
  cp "$work"/kelvra-host_*_"$arch".deb "$work"/kelvra-softcsp_*_"$arch".deb "$work"/kelvra-auth_*_"$arch".deb "$out/"
done
ls -l "$out"
