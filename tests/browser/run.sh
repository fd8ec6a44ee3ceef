#!/usr/bin/env bash
# The real-browser stage: the soft-CSP host is installed with scripts/install-user.sh for a
# temporary HOME (built in <build>/browser-user-install), and Debian's Chromium and Firefox ESR
# drive it through the test extension and the client library, then the reference extension
# (scripts/build-extension.sh) signs through the demo portal. Installs the browsers, Node.js and the
# locked drivers when they are missing; keeps screenshots and step times in
# <build>/browser-artifacts.
#   bash tests/browser/run.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
here="$root/tests/browser"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
missing=()
command -v chromium >/dev/null || missing+=(chromium)
command -v firefox-esr >/dev/null || command -v firefox >/dev/null || missing+=(firefox-esr)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v python3 >/dev/null || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cd "$here"
# The drivers come from the lock file; neither downloads a browser of its own.
PUPPETEER_SKIP_DOWNLOAD=1 timeout 600 npm ci --no-audit --no-fund --loglevel=error

export KELVRA_BUILD_DIR="$build"
# The client package: npm pack makes the tarball, and a typed example installs it and passes
# tsc --strict against the hand-written declarations.
pkg="$build/client-package"
rm -rf "$pkg" && mkdir -p "$pkg"
(cd "$root/client" && npm pack --pack-destination "$pkg" --loglevel=error >/dev/null)
tarball=$(ls "$pkg"/kelvra-client-*.tgz)
cp -r "$root/client/types-example" "$pkg/example"
(cd "$pkg/example" && npm install --no-audit --no-fund --offline --loglevel=error --no-save "$tarball" >/dev/null)
# The same example under each module resolution a portal's build may use.
for resolution in nodenext node10 bundler; do
  case "$resolution" in
    nodenext) config=tsconfig.json ;;
    *) config=tsconfig.$resolution.json
       module=ES2022; [ "$resolution" = bundler ] && module=ESNext
       printf '{ "extends": "./tsconfig.json", "compilerOptions": { "module": "%s", "moduleResolution": "%s" } }\n' \
         "$module" "$resolution" >"$pkg/example/$config" ;;
  esac
  "$here/node_modules/.bin/tsc" -p "$pkg/example/$config" || { echo "tsc --strict fails under $resolution" >&2; exit 1; }
done
contents=$(tar -tzf "$tarball" | sort | tr '\n' ' ')
for f in LICENSE README.md kelvra-page.js kelvra-messages.js kelvra-page.d.ts kelvra-page.iife.js kelvra-client.js kelvra-client.d.ts package.json; do
  [[ " $contents " == *" package/$f "* ]] || { echo "the client package lacks $f: $contents" >&2; exit 1; }
done
grep -q '^MIT License' <(tar -xzOf "$tarball" package/LICENSE) || { echo "the package's LICENSE is not the MIT licence" >&2; exit 1; }
echo "client package: $tarball ($contents); tsc --strict under nodenext, node10, bundler: ok"
mkdir -p "$build/browser-artifacts"
echo "chromium: $(chromium --version 2>/dev/null | head -1); firefox: $( (firefox-esr --version || firefox --version) 2>/dev/null | head -1); node $(node --version)"
# The IIFE build of the page library from the tarball, in Chromium.
KELVRA_CLIENT_PACKAGE="$pkg/example/node_modules/kelvra-client" timeout --kill-after=30 300 node --test package.test.mjs
# The README's Chromium fleet policy and update manifest, read by Chromium (as root).
timeout --kill-after=30 600 node --test policy.test.mjs
# Every wait inside has its own bound; this one catches anything they miss.
timeout --kill-after=30 1800 node --test e2e.test.mjs
# The reference extension and the demo portal: consent and PIN windows, signatures, errors.
timeout --kill-after=30 1200 node --test portal.test.mjs
echo "screenshots and step times: $build/browser-artifacts"
