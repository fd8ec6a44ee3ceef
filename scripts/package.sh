#!/usr/bin/env bash
# Builds the Debian packages kelvra-host, kelvra-softcsp and kelvra-auth for amd64 and arm64 (cross) from
# debian/, checks them with lintian and puts them into dist/.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bash scripts/package.sh (--chrome-id ID [--chrome-update-url URL] | --firefox-id ID)...
                              [--arch ARCH]... [--out DIR] [--install-deps]
       bash scripts/package.sh --no-browsers [--arch ARCH]... [--out DIR] [--install-deps]

  --chrome-id ID    extension id allowed in Chrome, Chromium and Edge (32 letters a-p);
                    may be repeated
  --chrome-update-url URL
                    the update address (https) of the --chrome-id just before it: the
                    Chrome Web Store's https://clients2.google.com/service/update2/crx for
                    an extension published there, or a self-hosted update manifest. The
                    browsers then offer that extension (an external-extension file); an
                    id without one (a development id) is only allowed, never offered
  --firefox-id ID   Firefox extension id (name@domain or {GUID}); may be repeated
  --no-browsers     build a kelvra-host that registers with no browser (no manifest)
  --arch ARCH       amd64 or arm64; may be repeated (default: both)
  --out DIR         where the packages go (default: dist)
  --install-deps    install the Debian packages the build needs when some are missing
                    (as root, or through sudo); without it they are named and it stops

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
chrome_external=()  # ID=URL
firefox_ids=()
archs=()
out=dist
no_browsers=0
install_deps=0
while [ $# -gt 0 ]; do
  case "$1" in
    --chrome-id|--chrome-update-url|--firefox-id|--arch|--out)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --chrome-id) chrome_ids+=("$2") ;;
        --chrome-update-url)
          [ ${#chrome_ids[@]} -gt 0 ] || die "--chrome-update-url needs a --chrome-id before it"
          last=${chrome_ids[${#chrome_ids[@]}-1]}
          for e in ${chrome_external[@]+"${chrome_external[@]}"}; do
            [ "${e%%=*}" != "$last" ] || die "a second --chrome-update-url for $last"
          done
          # The address goes into a make variable and a JSON file: only plain URL characters.
          [[ "$2" =~ ^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/%+-]*)?$ ]] ||
            die "not an https update address of plain characters: '$2'"
          chrome_external+=("$last=$2") ;;
        --firefox-id) firefox_ids+=("$2") ;;
        --arch) archs+=("$2") ;;
        --out) out=$2 ;;
      esac
      shift 2 ;;
    --no-browsers) no_browsers=1; shift ;;
    --install-deps) install_deps=1; shift ;;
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

# What the package build needs (the suite has run before, so not the tests' packages), and for
# arm64 Debian's cross toolchain and the arm64 libraries that the build links.
# shellcheck source=scripts/debian-deps.sh
. scripts/debian-deps.sh
mapfile -t needed < <(build_dependencies nocheck)
needed+=(debhelper dpkg-dev lintian)
prepare=""
if [[ " ${archs[*]} " == *" arm64 "* ]]; then
  needed+=(crossbuild-essential-arm64 libc6-dev:arm64 libssl-dev:arm64 libutfcpp-dev:arm64)
  dpkg --print-foreign-architectures | grep -qx arm64 || prepare="dpkg --add-architecture arm64"
fi
ensure_packages package "$install_deps" "$prepare" "${needed[@]}" || exit 1

# dpkg-buildpackage works in the source tree and writes beside it: build from a copy of the
# files under version control (and new ones not ignored), never from the build folders.
work=$root/build-pkg
rm -rf "$work"
mkdir -p "$work/kelvra"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar -c --null -T - | tar -x -C "$work/kelvra"

join() { local IFS=';'; echo "$*"; }
export KELVRA_CHROME_EXTENSION_ID KELVRA_FIREFOX_EXTENSION_ID KELVRA_CHROME_EXTERNAL_EXTENSIONS
KELVRA_CHROME_EXTENSION_ID=$(join "${chrome_ids[@]}")
KELVRA_CHROME_EXTERNAL_EXTENSIONS=$(join ${chrome_external[@]+"${chrome_external[@]}"})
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
