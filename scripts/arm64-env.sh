# shellcheck shell=bash
# Shared by the arm64 and packaging scripts (sourced, not run): the cross toolchain and arm64
# libraries, the emulator, and framed requests to a host. Expects as_root to be defined.

# The host's version, from CMakeLists.txt's project() alone.
kelvra_version=$(sed -n 's/^project(kelvra VERSION \([0-9.]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt")

arm64_packages=(
  crossbuild-essential-arm64 libc6-dev:arm64
  libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
  libutfcpp-dev:arm64 nlohmann-json3-dev
  qemu-user-static binfmt-support file
)

arm64_install_deps() {
  bash scripts/install-deps.sh
  local fresh=0 missing=() p
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
    fresh=1
  fi
  for p in "${arm64_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    fresh=1
  fi
  if [ "$fresh" -eq 1 ]; then
    as_root apt-get update -qq
    [ ${#missing[@]} -eq 0 ] || as_root env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# arm64 executables started by any process (the tests start hosts) go to qemu through the
# kernel's binfmt_misc registration, which qemu-user-static makes when binfmt_misc is mounted.
arm64_enable_emulation() {
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    as_root mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    as_root update-binfmts --enable qemu-aarch64
  fi
  # The arm64 dynamic loader is itself an arm64 program.
  if ! /lib/ld-linux-aarch64.so.1 --version >/dev/null 2>&1; then
    echo "arm64 programs do not run here: the qemu-aarch64 binfmt registration is missing" >&2
    return 1
  fi
}

# The arm64 GOST engine cannot be installed beside the amd64 one (the package is not
# multi-arch), so it is unpacked into DIR, a root that qemu consults first (QEMU_LD_PREFIX):
# the arm64 OpenSSL finds it at its usual path. Prints DIR.
arm64_engine_prefix() {
  local dir=$1 engine=usr/lib/aarch64-linux-gnu/engines-3/gost.so
  if [ ! -f "$dir/$engine" ]; then
    local tmp
    tmp=$(mktemp -d)
    (cd "$tmp" && apt-get download -qq libengine-gost-openssl:arm64 2>/dev/null)
    mkdir -p "$dir"
    dpkg-deb -x "$tmp"/libengine-gost-openssl_*_arm64.deb "$dir"
    rm -rf "$tmp"
  fi
  [ -f "$dir/$engine" ] || { echo "no arm64 GOST engine in $dir" >&2; return 1; }
  realpath "$dir"
}

# A request body as a frame: 32-bit little-endian length, then the bytes.
frame() {
  local n
  n=$(printf %s "$1" | wc -c)
  # shellcheck disable=SC2059
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))"
  printf %s "$1"
}

# expect_reply LABEL REQUEST EXPECTED COMMAND...: runs COMMAND with the framed request on its
# standard input and compares its standard output with the framed expected reply, byte for byte.
expect_reply() {
  local label=$1 request=$2 expected=$3 got want
  shift 3
  got=$(frame "$request" | "$@" | od -An -c)
  want=$(frame "$expected" | od -An -c)
  if [ "$got" != "$want" ]; then
    echo "FAIL $label: sent $request" >&2
    echo "  expected: $want" >&2
    echo "  got:      $got" >&2
    return 1
  fi
  echo "ok   $label"
}

# arm64_check_vendor_dir HOST LIBDIR ENGINE_PREFIX: the arm64 HOST reads the vendor CSP from
# /opt/cprocsp/lib/aarch64 and from nowhere else. A soft CSP (LIBDIR, arm64) is put at that path,
# and then at the amd64 path, of a root that qemu consults first; "info" reports its version
# numbers only in the first case.
arm64_check_vendor_dir() {
  local host=$1 libdir=$2 engine=$3 dir fake status=0
  local info='{"type":"info"}'
  local found='{"data":{"host_version":"'"$kelvra_version"'","pkzi_build":12000,"prov_version":1281,"skzi_build":12500},"success":true}'
  local none='{"data":{"host_version":"'"$kelvra_version"'","pkzi_build":0,"prov_version":0,"skzi_build":0},"success":true}'
  fake=$(mktemp -d)
  cp -a "$engine/." "$fake/"
  for dir in aarch64 amd64; do
    mkdir -p "$fake/opt/cprocsp/lib/$dir"
    cp "$libdir"/*.so "$fake/opt/cprocsp/lib/$dir/"
    if [ "$dir" = aarch64 ]; then
      expect_reply "CSP in /opt/cprocsp/lib/aarch64 is loaded" "$info" "$found" \
        env QEMU_LD_PREFIX="$fake" "$host" || status=1
      expect_reply "hash through that CSP" '{"type":"hash","data":"YWJj"}' \
        '{"data":"4E2919CF137ED41EC4FB6270C61826CC4FFFB660341E0AF3688CD0626D23B481","success":true}' \
        env QEMU_LD_PREFIX="$fake" "$host" || status=1
    else
      expect_reply "CSP in /opt/cprocsp/lib/amd64 is not" "$info" "$none" \
        env QEMU_LD_PREFIX="$fake" "$host" || status=1
    fi
    rm -rf "$fake/opt/cprocsp/lib/$dir"
  done
  rm -rf "$fake"
  return $status
}
