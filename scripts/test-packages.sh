#!/usr/bin/env bash
# Installs the Debian packages for real: builds them (scripts/package.sh) with test extension
# ids, installs the amd64 ones into a fresh Debian 12 root made with debootstrap, uses them
# there, purges them and checks that nothing they installed is left. The arm64 packages are
# inspected and their hosts run under qemu. Needs root (debootstrap, chroot, mounts); skipped
# otherwise.
#   bash scripts/test-packages.sh [--no-build]   (--no-build: test the packages of the last run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "$(id -u)" -ne 0 ]; then
  echo "test-packages: skipped (needs root for debootstrap and chroot)"
  exit 0
fi
as_root() { "$@"; }
# shellcheck source=scripts/arm64-env.sh
. scripts/arm64-env.sh

work=$root/build-pkgtest
dist=$work/dist
chrome_id=abcdefghijklmnopponmlkjihgfedcba
chrome_store=https://clients2.google.com/service/update2/crx
# A second Chromium id with no update address, as a development id has: allowed, never offered.
chrome_dev_id=ponmlkjihgfedcbaabcdefghijklmnop
firefox_id=kelvra-test@kelvra.example
failures=0
fail() { echo "FAIL $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok   $*"; }

if [ "${1:-}" != "--no-build" ]; then
  # A package that no browser could start the host from is refused, naming the options.
  status=0
  out=$(bash scripts/package.sh --out "$work/never" 2>&1) || status=$?
  if [ "$status" -ne 0 ] && [[ "$out" == *--chrome-id* && "$out" == *--firefox-id* && "$out" == *--no-browsers* ]] &&
     [ ! -e "$work/never" ]; then
    ok "package.sh without extension ids refuses and names the options"
  else
    fail "package.sh without extension ids: exit status $status, output: $out"
  fi
  # An update address belongs to the id before it and is plain https; anything else is refused
  # before anything is built.
  while IFS='|' read -r label args; do
    status=0
    # shellcheck disable=SC2086
    out=$(bash scripts/package.sh $args --out "$work/never" 2>&1) || status=$?
    if [ "$status" -ne 0 ] && [[ "$out" == *update-url* || "$out" == *"update address"* ]] && [ ! -e "$work/never" ]; then
      ok "package.sh refuses $label"
    else
      fail "package.sh $label: exit status $status, output: $out"
    fi
  done <<CASES
an update address without an id|--chrome-update-url $chrome_store --firefox-id $firefox_id
an http update address|--chrome-id $chrome_id --chrome-update-url http://updates.example/crx
an update address with a quote|--chrome-id $chrome_id --chrome-update-url https://updates.example/a"b
two addresses for one id|--chrome-id $chrome_id --chrome-update-url $chrome_store --chrome-update-url $chrome_store
CASES
  rm -rf "$dist"
  bash scripts/package.sh --install-deps --chrome-id "$chrome_id" --chrome-update-url "$chrome_store" \
    --chrome-id "$chrome_dev_id" --firefox-id "$firefox_id" --out "$dist"
fi
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
arm64_install_deps
arm64_enable_emulation

deb() { ls "$dist"/"$1"_*_"$2".deb; }

# ---- a fresh Debian 12 root, from this machine's own Debian mirror; the pristine copy is kept
# for the next run.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || { echo "no Debian bookworm mirror in this machine's apt sources" >&2; exit 1; }
base=$work/base
if [ ! -f "$base/etc/debian_version" ]; then
  echo "== debootstrap bookworm from $mirror"
  rm -rf --one-file-system "$base.new"
  debootstrap --variant=minbase bookworm "$base.new" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
  # The machine's own Debian sources (main, updates, security) for what the packages pull in.
  rm -f "$base.new/etc/apt/sources.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q 'bookworm' "$f" && grep -q 'debian' "$f" && cp "$f" "$base.new/$f"
  done
  mv "$base.new" "$base"
fi

chroot_dir=$work/root
cleanup() {
  mountpoint -q "$chroot_dir/proc" && umount "$chroot_dir/proc"
  return 0
}
trap cleanup EXIT
cleanup
rm -rf --one-file-system "$chroot_dir"
cp -a "$base" "$chroot_dir"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
# apt logs through a pseudo-terminal, which the root has none of.
echo 'Dpkg::Use-Pty "0";' >"$chroot_dir/etc/apt/apt.conf.d/90no-pty"
mount -t proc proc "$chroot_dir/proc"
in_root() { chroot "$chroot_dir" "$@"; }
# As the browser runs it: an ordinary user, no HOME of its own.
as_user() { chroot --userspec=65534:65534 "$chroot_dir" env -i PATH=/usr/bin:/bin "$@"; }

listing() {
  (cd "$chroot_dir" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./var/lib/dpkg -o -path ./var/lib/apt \
    -o -path ./var/cache -o -path ./var/log -o -path ./etc/resolv.conf \) -prune -o -print | sort)
}
echo "== apt-get install of the amd64 packages"
mkdir -p "$chroot_dir/tmp/debs"
cp "$(deb kelvra-host amd64)" "$(deb kelvra-softcsp amd64)" "$(deb kelvra-auth amd64)" "$chroot_dir/tmp/debs/"
in_root apt-get update -qq
install_ours() { in_root sh -c "cd /tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $* ./kelvra-host_*.deb ./kelvra-softcsp_*.deb ./kelvra-auth_*.deb"; }
# What apt pulls in for them comes first, so that the state after the purge can be compared
# with the state before the install, file by file; what those packages make when they are
# set up (certificate links, for one) is then part of both.
deps=$(install_ours -s | awk '/^Inst / && $2 !~ /^kelvra-/ {print $2}')
echo "dependencies from the fresh root: ${deps//$'\n'/ }"
# shellcheck disable=SC2086
[ -z "$deps" ] || in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $deps >/dev/null
listing >"$work/before.txt"
install_ours >/dev/null
in_root dpkg -L kelvra-host kelvra-softcsp kelvra-auth | sort -u >"$work/installed.txt"

echo "== the installed manifests and the host they name"
# Every system-wide directory and external-extension directory of the install rules' list,
# and the host's name as they write it.
host_name=$(sed -n 's/^set(KELVRA_HOST_NAME_DEFAULT "\(.*\)")$/\1/p' packaging/manifest.cmake)
[ -n "$host_name" ] || { echo "no host name in packaging/manifest.cmake" >&2; exit 1; }
manifests=()
external_dirs=()
while IFS='|' read -r name family system_dir _ external_dir; do
  case "$name" in ''|'#'*) continue ;; esac
  [ "$system_dir" = - ] || manifests+=("$system_dir/$host_name.json $family")
  [ "$external_dir" = - ] || external_dirs+=("$external_dir")
done <packaging/browsers.txt
[ ${#manifests[@]} -gt 0 ] && [ ${#external_dirs[@]} -gt 0 ] || { echo "no browsers in packaging/browsers.txt" >&2; exit 1; }
for entry in "${manifests[@]}"; do
  read -r manifest family <<<"$entry"
  if [ "$family" = chromium ]; then
    allowed='{"allowed_origins": ["chrome-extension://'$chrome_id'/", "chrome-extension://'$chrome_dev_id'/"]}'
  else
    allowed='{"allowed_extensions": ["'$firefox_id'"]}'
  fi
  # The members a browser needs and the path of an executable, read inside the root as the
  # browser there would, through any link.
  if ! path=$(in_root cat "$manifest" | python3 -c '
import json, sys
m = json.load(sys.stdin)
want = json.loads(sys.argv[1])
assert m["name"] == sys.argv[2] and m["type"] == "stdio", m
for k, v in want.items():
    assert m[k] == v, (k, m[k])
assert m["path"].startswith("/"), m["path"]
print(m["path"])
' "$allowed" "$host_name"); then
    fail "$manifest is not the manifest expected"
    continue
  fi
  # (read inside the root: the path is an alternative's link, absolute links behind it)
  in_root test -x "$path" || { fail "$manifest names $path, which is not an executable"; continue; }
  expect_reply "ping through $manifest ($path)" '{"type":"ping","data":"from the browser"}' \
    '{"data":"from the browser","success":true}' as_user "$path" || failures=$((failures + 1))
done
for dir in "${external_dirs[@]}"; do
  f=$dir/$chrome_id.json
  if python3 -c 'import json,sys; assert json.load(open(sys.argv[1])) == {"external_update_url": sys.argv[2]}' "$chroot_dir$f" "$chrome_store" 2>/dev/null; then
    ok "external extension $f"
  else
    fail "external extension $f missing or wrong"
  fi
  others=$(find "$chroot_dir$dir" -type f ! -name "$chrome_id.json" 2>/dev/null)
  [ -z "$others" ] && ok "no external extension for an id without an update address ($dir)" ||
    fail "external extensions for ids without an update address: $others"
done

echo "== the browsers' host: the soft CSP's while kelvra-softcsp is installed, the vendor's after"
# The manifests name the alternative's link; kelvra-softcsp's host has the higher priority.
link=/usr/lib/kelvra/kelvra-browser-host
alt_home=/tmp/alternative-home
mkdir -p "$chroot_dir$alt_home" && chown 65534:65534 "$chroot_dir$alt_home"
gost_abc='{"data":"4E2919CF137ED41EC4FB6270C61826CC4FFFB660341E0AF3688CD0626D23B481","success":true}'
browsers_host() {  # LABEL HOST HASH_REPLY: where the link leads, the answer through it, kelvra-check
  local label=$1 want=$2 reply=$3 out
  [ "$(in_root readlink -f "$link")" = "$want" ] && ok "$label: $link leads to $want" ||
    fail "$label: $link leads to $(in_root readlink -f "$link"), not $want"
  expect_reply "$label: the host through the manifests' path hashes" '{"type":"hash","data":"YWJj"}' "$reply" \
    as_user SOFTCSP_HOME=$alt_home "$link" || failures=$((failures + 1))
  out=$(as_user kelvra-check 2>&1 || true)
  grep -q "^\[INFO\] $link leads to $want: that is the host the browsers start" <<<"$out" &&
    ok "$label: kelvra-check says which host is in use" || fail "$label: kelvra-check does not name $want: $out"
}
browsers_host "with kelvra-softcsp" /usr/lib/kelvra/kelvra-host-softcsp "$gost_abc"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kelvra-softcsp >/dev/null
browsers_host "kelvra-softcsp removed" /usr/lib/kelvra/kelvra-host '{"error":"ERR_CSP_INIT","success":false}'

host=/usr/lib/kelvra/kelvra-host
expect_reply "the host without a CSP: info answers zeros" '{"type":"info"}' \
  '{"data":{"host_version":"'"$kelvra_version"'","pkzi_build":0,"prov_version":0,"skzi_build":0},"success":true}' \
  as_user "$host" || failures=$((failures + 1))
expect_reply "the host without a CSP: hash is ERR_CSP_INIT" '{"type":"hash","data":"YWJj"}' \
  '{"error":"ERR_CSP_INIT","success":false}' as_user "$host" || failures=$((failures + 1))
# The package updates the host: "update" is refused at once, and no downloader is pulled in.
expect_reply "the packaged host does not update itself" '{"type":"update"}' \
  '{"error":"ERR_UPDATE_DISABLED","success":false}' as_user "$host" || failures=$((failures + 1))
for pkg in kelvra-host kelvra-softcsp; do
  fields=$(dpkg-deb -f "$(deb "$pkg" amd64)" Depends Recommends Suggests)
  if [[ "$fields" == *curl* ]]; then fail "$pkg asks for curl: $fields"; else ok "$pkg does not ask for curl ($(echo $fields))"; fi
done
if in_root dpkg-query -W curl >/dev/null 2>&1; then fail "curl came along with the packages"; else ok "no curl in the root"; fi
# What the README says kelvra-host depends on: the C and C++ runtime, nothing else.
depends=$(dpkg-deb -f "$(deb kelvra-host amd64)" Depends | tr ',' '\n' | awk '{print $1}' | sort | xargs)
[ "$depends" = "libc6 libgcc-s1 libstdc++6" ] && ok "kelvra-host depends on $depends" ||
  fail "kelvra-host depends on $depends, not on the C and C++ runtime alone as the README says"
# The host opens the CSP by full path: no library search path of its own.
for exe in /usr/lib/kelvra/kelvra-host /usr/lib/kelvra/kelvra-check; do
  if readelf -d "$chroot_dir$exe" | grep -qE '\((RUNPATH|RPATH)\)'; then
    fail "$exe has a library search path: $(readelf -d "$chroot_dir$exe" | grep -E 'RUNPATH|RPATH')"
  else
    ok "$exe has no RUNPATH"
  fi
done

# kelvra_check_runs LABEL CSP_DIR COMMAND...: the tool runs, looks for the vendor's CSP in
# CSP_DIR and, as there is none, exits with 1.
kelvra_check_runs() {
  local label=$1 dir=$2 out status=0
  shift 2
  out=$("$@" 2>&1) || status=$?
  if [ "$status" -eq 1 ] && [[ "$out" == *"$dir"* ]]; then
    ok "$label runs and finds no CSP in $dir (exit status 1)"
    echo "$out" | sed 's/^/       /'
  else
    fail "$label: exit status $status, output: $out"
  fi
}
kelvra_check_runs kelvra-check /opt/cprocsp/lib/amd64 as_user kelvra-check
check_out=$(as_user kelvra-check 2>&1 || true)
if [ "$(grep -c '^\[FAILURE\]' <<<"$check_out")" -eq 1 ] && grep -q '^\[FAILURE\] The CSP is not installed' <<<"$check_out"; then
  ok "kelvra-check: no CSP is one failure"
else
  fail "kelvra-check without a CSP should fail once, for the CSP"
fi
grep -q '^\[INFO\] Updates come from the package manager' <<<"$check_out" &&
  ok "kelvra-check: updates come from the package manager" || fail "kelvra-check does not say that the package updates the host"

# ---- a user deletes the manifests: kelvra-check gives the command that puts them back, and it does
manifest_paths=()
for entry in "${manifests[@]}"; do manifest_paths+=("${entry%% *}"); done
for m in "${manifest_paths[@]}"; do rm -f "$chroot_dir$m"; done
check_out=$(as_user kelvra-check 2>&1 || true)
if grep -q 'sudo apt-get install --reinstall kelvra-host' <<<"$check_out" && ! grep -q 'install-user.sh' <<<"$check_out"; then
  ok "kelvra-check without manifests advises: sudo apt-get install --reinstall kelvra-host"
else
  fail "kelvra-check without manifests: $check_out"
fi
in_root sh -c "cd /tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall ./kelvra-host_*.deb" >/dev/null
unrestored=0
for m in "${manifest_paths[@]}"; do
  in_root test -r "$m" || { fail "--reinstall did not restore $m"; unrestored=1; }
done
[ "$unrestored" -ne 0 ] || ok "apt-get install --reinstall restores every deleted manifest"
check_out=$(as_user kelvra-check 2>&1 || true)
if grep -q '^\[OK\] Firefox (system-wide): manifest' <<<"$check_out"; then
  ok "kelvra-check reads the restored manifests"
else
  fail "kelvra-check after --reinstall: $check_out"
fi

echo "== the soft CSP package"
in_root sh -c "cd /tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./kelvra-softcsp_*.deb" >/dev/null
home=/tmp/softcsp-home
mkdir -p "$chroot_dir$home" && chown 65534:65534 "$chroot_dir$home"
soft() { as_user SOFTCSP_HOME=$home "$@"; }
if soft softcsp create-container pkg-test --pin 1234 >/dev/null; then ok "softcsp creates a container"; else fail "softcsp create-container"; fi
expect_reply "the soft-CSP host hashes with the GOST engine" '{"type":"hash","data":"YWJj"}' \
  '{"data":"4E2919CF137ED41EC4FB6270C61826CC4FFFB660341E0AF3688CD0626D23B481","success":true}' \
  soft /usr/lib/kelvra/kelvra-host-softcsp || failures=$((failures + 1))
reply=$(frame '{"type":"sign","container":"pkg-test","pin":"1234","data":"YWJj"}' | soft /usr/lib/kelvra/kelvra-host-softcsp | tail -c +5)
case "$reply" in
  '{"data":"'*'","success":true}') ok "the soft-CSP host signs with the new container" ;;
  *) fail "sign through the soft-CSP host: $reply" ;;
esac
# The vendor's directory is left alone.
if [ -e "$chroot_dir/opt/cprocsp" ]; then fail "something was put under /opt/cprocsp"; else ok "/opt/cprocsp untouched"; fi

echo "== the login-token validator"
# Roots, certificates and tokens made with OpenSSL's command line on this machine; the root
# has no openssl command, only what kelvra-auth pulls in.
bash tests/auth/make_tokens.sh "$work/auth-tokens" >/dev/null
mkdir -p "$chroot_dir/tmp/auth"
cp -r "$work/auth-tokens/." "$chroot_dir/tmp/auth/"
chmod -R a+rX "$chroot_dir/tmp/auth"
# auth_verify_runs LABEL TOKEN EXIT_STATUS EXPECTED_START COMMAND...
auth_verify_runs() {
  local label=$1 token=$2 want_status=$3 want=$4 out status=0
  shift 4
  out=$("$@" --origin "$(cat "$work/auth-tokens/origin.txt")" --nonce "$(cat "$work/auth-tokens/nonce.txt")" \
    --trust /tmp/auth/ca/ca.pem --at 2027-01-04T10:00:00Z "/tmp/auth/$token" 2>&1) || status=$?
  if [ "$status" -eq "$want_status" ] && [[ "$out" == "$want"* ]]; then
    ok "$label"
  else
    fail "$label: exit status $status, output: $out"
  fi
}
auth_verify_runs "kelvra-auth-verify accepts a GOST 2012-256 token" alice.token 0 '{"valid":true,"subject":"CN=alice,' \
  as_user kelvra-auth-verify
auth_verify_runs "kelvra-auth-verify accepts a GOST 2012-512 token" bob.token 0 '{"valid":true,"subject":"CN=bob,' \
  as_user kelvra-auth-verify
auth_verify_runs "kelvra-auth-verify refuses another root's certificate" stranger.token 1 \
  '{"valid":false,"error":"ERR_CERT_UNTRUSTED"}' as_user kelvra-auth-verify
# The validator is for servers without a CSP: nothing of the soft CSP's or the vendor's.
needed=$(readelf -d "$chroot_dir/usr/bin/kelvra-auth-verify" | awk -F'[][]' '/NEEDED/ {print $2}' | sort | xargs)
if [[ "$needed" == *libcrypto.so.3* ]] && ! grep -qE 'softcsp|capi|cades|ssp|rdrsup' <<<"$needed" &&
   ! readelf -d "$chroot_dir/usr/bin/kelvra-auth-verify" | grep -qE '\((RUNPATH|RPATH)\)'; then
  ok "kelvra-auth-verify links $needed, no RUNPATH"
else
  fail "kelvra-auth-verify links: $needed"
fi
fields=$(dpkg-deb -f "$(deb kelvra-auth amd64)" Depends)
[[ "$fields" == *libengine-gost-openssl* && "$fields" == *libssl3* ]] && ok "kelvra-auth depends on $fields" ||
  fail "kelvra-auth depends on $fields, without OpenSSL or its GOST engine"

# ---- remove takes every manifest: none is left naming the removed host
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kelvra-host >/dev/null
left=0
for m in "${manifest_paths[@]}" "$host"; do
  if [ -e "$chroot_dir$m" ] || [ -L "$chroot_dir$m" ]; then fail "left after remove: $m"; left=1; fi
done
[ "$left" -ne 0 ] || ok "remove takes the host and every browser's manifest"
[ -d "$chroot_dir/etc/opt" ] && ok "/etc/opt of the base system stays" || fail "/etc/opt went with the package"

echo "== purge"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kelvra-host kelvra-softcsp kelvra-auth >/dev/null
if in_root dpkg-query -W -f="\${db:Status-Abbrev}\n" kelvra-host kelvra-softcsp kelvra-auth 2>/dev/null | grep -q "^.[^n]"; then
  fail "dpkg still knows the packages after the purge"
fi
left=0
while IFS= read -r p; do
  [ "$p" != /. ] || continue
  [ -e "$chroot_dir$p" ] || [ -L "$chroot_dir$p" ] || continue
  # Directories shared with the base system stay.
  [ -d "$chroot_dir$p" ] && in_root dpkg-query -S "$p" >/dev/null 2>&1 && continue
  grep -qxF ".$p" "$work/before.txt" && continue
  fail "left after purge: $p"
  left=1
done <"$work/installed.txt"
listing >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt" >"$work/purge.diff"; then
  fail "the root differs from the fresh one after the purge:"
  sed 's/^/       /' "$work/purge.diff" >&2
  left=1
fi
[ "$left" -ne 0 ] || ok "nothing left of the $(wc -l <"$work/installed.txt") paths the packages installed"
cleanup

echo "== the arm64 packages"
engine=$(arm64_engine_prefix "$work/arm64-engine")
amd64_list() { dpkg-deb -c "$(deb "$1" amd64)" | awk '{print $6}' | sort; }
arm64_root=$work/arm64
rm -rf "$arm64_root"
for pkg in kelvra-host kelvra-softcsp kelvra-auth; do
  f=$(deb "$pkg" arm64)
  arch=$(dpkg-deb -f "$f" Architecture)
  [ "$arch" = arm64 ] && ok "$pkg: Architecture arm64" || fail "$pkg: Architecture $arch"
  if diff <(amd64_list "$pkg") <(dpkg-deb -c "$f" | awk '{print $6}' | sort) >/dev/null; then
    ok "$pkg: the same files as for amd64"
  else
    fail "$pkg: the arm64 and amd64 packages hold different files"
  fi
  dpkg-deb -x "$f" "$arm64_root"
done
while IFS= read -r exe; do
  desc=$(file -b "$arm64_root/$exe")
  case "$desc" in
    *"ARM aarch64"*) ok "$exe: $(echo "$desc" | cut -d, -f1-2)" ;;
    *) fail "$exe is not an arm64 executable: $desc" ;;
  esac
done < <(cd "$arm64_root" && find . -type f \( -perm -u+x -o -name '*.so' \) -printf '%P\n' | sort)
expect_reply "the arm64 host answers a ping under qemu" '{"type":"ping","data":"arm"}' \
  '{"data":"arm","success":true}' "$arm64_root/usr/lib/kelvra/kelvra-host" || failures=$((failures + 1))
# The installed layout, with the unpacked package in front of the real root.
cp -a "$engine/." "$arm64_root/"
rm -rf "$work/arm64-home" && mkdir -p "$work/arm64-home"
arm64_soft() { env QEMU_LD_PREFIX="$arm64_root" SOFTCSP_HOME="$work/arm64-home" "$@"; }
arm64_soft "$arm64_root/usr/bin/softcsp" create-container arm-key --pin 1 >/dev/null &&
  ok "the arm64 softcsp tool creates a container under qemu" || fail "arm64 softcsp create-container"
expect_reply "the arm64 soft-CSP host hashes under qemu" '{"type":"hash","data":"YWJj"}' \
  '{"data":"4E2919CF137ED41EC4FB6270C61826CC4FFFB660341E0AF3688CD0626D23B481","success":true}' \
  arm64_soft "$arm64_root/usr/lib/kelvra/kelvra-host-softcsp" || failures=$((failures + 1))
arm64_auth() { env QEMU_LD_PREFIX="$arm64_root" "$arm64_root/usr/bin/kelvra-auth-verify" "$@"; }
# The token paths are the root's /tmp/auth, which the unpacked tree has in front of it.
mkdir -p "$arm64_root/tmp/auth" && cp -r "$work/auth-tokens/." "$arm64_root/tmp/auth/"
auth_verify_runs "the arm64 kelvra-auth-verify under qemu" bob.token 0 '{"valid":true,"subject":"CN=bob,' arm64_auth
kelvra_check_runs "the arm64 kelvra-check under qemu" /opt/cprocsp/lib/aarch64 \
  "$arm64_root/usr/lib/kelvra/kelvra-check" --root "$arm64_root"
arm64_check_vendor_dir "$arm64_root/usr/lib/kelvra/kelvra-host" "$arm64_root/usr/lib/kelvra/softcsp" "$engine" ||
  failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
  echo "== packages: $failures failure(s)" >&2
  exit 1
fi
echo "== packages passed"
