#!/usr/bin/env bash
# Builds the reference extension from extension/, client/kelvra-client.js and
# client/kelvra-messages.js:
#   <out>/chromium/            unpacked, for --load-extension (id fixed by the development key)
#   <out>/firefox/             the same for Firefox, and <out>/kelvra-firefox.xpi (unsigned)
#   <out>/kelvra-chromium-store.zip   for a store upload (no key: the store gives the id);
#                              not made by a development build
#   <out>/ids.env              CHROMIUM_ID=... FIREFOX_ID=...
#   bash scripts/build-extension.sh [--dev] [--out DIR]      (default build/extension)
# The store build serves https: pages only; --dev (the tests and the demo) also serves
# http://localhost and http://127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/extension
dev=false
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --dev) dev=true; shift ;;
    *) echo "usage: bash scripts/build-extension.sh [--dev] [--out DIR]" >&2; exit 2 ;;
  esac
done
command -v node >/dev/null || { echo "build-extension: node is needed (apt-get install nodejs)" >&2; exit 1; }
src=$root/extension
version=$(sed -n 's/^project(kelvra VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "build-extension: no version in CMakeLists.txt" >&2; exit 1; }

files=(background.js service.js operations.js errors.js cert.js storage.js windows.js consent-policy.js arming.js origin.js
       pieces.js content.js prompt.js consent.html consent.js pin.html pin.js pack.html pack.js login.html login.js
       options.html options.js ui.css)
mkdir -p "$out"
out=$(cd "$out" && pwd)
for browser in chromium firefox; do
  rm -rf "${out:?}/$browser"
  mkdir -p "$out/$browser"
  for f in "${files[@]}"; do cp "$src/$f" "$out/$browser/$f"; done
  cp "$root/client/kelvra-client.js" "$root/client/kelvra-messages.js" "$out/$browser/"
  echo "export const DEVELOPMENT = $dev;" > "$out/$browser/build.js"
done

# Manifests, the ids, and deterministic archives (sorted names, fixed times).
node --input-type=module - "$src" "$out" "$version" "$dev" "$root/client/kelvra-messages.js" <<'JS'
import { readFileSync, writeFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
if (!globalThis.crypto) globalThis.crypto = webcrypto;
const [src, out, version, dev, messagesModule] = process.argv.slice(2);
const development = dev === 'true';
const { manifestFor, chromiumId, FIREFOX_ID } = await import(`${src}/manifest.mjs`);
// The content script is a classic script: the same words as a global of its own.
const { MESSAGES, LIMITS } = await import(messagesModule);
const classic = `// Written by scripts/build-extension.sh from kelvra-messages.js.\nglobalThis.kelvraMessages = Object.freeze(${JSON.stringify({ ...MESSAGES, LIMITS })});\n`;
for (const b of ['chromium', 'firefox']) writeFileSync(`${out}/${b}/messages.js`, classic);
const base = JSON.parse(readFileSync(`${src}/manifest.base.json`, 'utf8'));
const key = readFileSync(`${src}/chromium-development-key.pub`, 'utf8').trim();
const write = (path, m) => writeFileSync(path, JSON.stringify(m, null, 2) + '\n');
write(`${out}/chromium/manifest.json`, manifestFor('chromium', base, { version, key, development }));
write(`${out}/firefox/manifest.json`, manifestFor('firefox', base, { version, development }));
if (!development) write(`${out}/store-manifest.json`, manifestFor('chromium', base, { version, store: true }));
writeFileSync(`${out}/ids.env`, `CHROMIUM_ID=${await chromiumId(key)}\nFIREFOX_ID=${FIREFOX_ID}\n`);
JS

python3 - "$out" "$dev" <<'PY'
import os, sys, zipfile
out, dev = sys.argv[1], sys.argv[2] == 'true'
def pack(folder, target, replace=None):
    with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as z:
        for name in sorted(os.listdir(folder)):
            path = replace.get(name) if replace and name in replace else os.path.join(folder, name)
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, 'rb') as f:
                z.writestr(info, f.read())
pack(os.path.join(out, 'firefox'), os.path.join(out, 'kelvra-firefox.xpi'))
if dev:
    # A development build is no upload for a store: drop one an earlier build left.
    stale = os.path.join(out, 'kelvra-chromium-store.zip')
    if os.path.exists(stale):
        os.remove(stale)
else:
    pack(os.path.join(out, 'chromium'), os.path.join(out, 'kelvra-chromium-store.zip'),
         {'manifest.json': os.path.join(out, 'store-manifest.json')})
PY
rm -f "$out/store-manifest.json"
cat "$out/ids.env"
if [ "$dev" = true ]; then
  echo "extension $version (development: https:, http://localhost, http://127.0.0.1): $out/chromium, $out/firefox, $out/kelvra-firefox.xpi"
else
  echo "extension $version (https: pages): $out/chromium, $out/firefox, $out/kelvra-firefox.xpi, $out/kelvra-chromium-store.zip"
fi
