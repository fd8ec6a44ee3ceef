#!/usr/bin/env bash
# The demo portal in Chromium with the reference extension: installs the host for this user
# with the soft CSP and a demo key ("demo", PIN 1234), builds the extension, serves
# examples/portal on http://127.0.0.1 and opens Chromium with the extension in a fresh
# profile. Without a display it runs headless and saves a screenshot.
#   bash scripts/demo-browser.sh [--port N]      (default 8080)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=8080
[ "${1:-}" = --port ] && port=$2
out=$root/build/demo-browser
mkdir -p "$out"

for tool in node python3 chromium; do
  if ! command -v "$tool" >/dev/null; then
    pkg=$tool; [ "$tool" = node ] && pkg=nodejs
    if [ "$(id -u)" -eq 0 ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$pkg" >/dev/null
    else echo "demo-browser: $tool is missing (apt-get install $pkg)" >&2; exit 1; fi
  fi
done

bash "$root/scripts/build-extension.sh" --dev >/dev/null
# shellcheck disable=SC1091
. "$root/build/extension/ids.env"
bash "$root/scripts/install-user.sh" --install-deps --softcsp --chrome-id "$CHROMIUM_ID" --firefox-id "$FIREFOX_ID"
softcsp=$HOME/.local/bin/softcsp
"$softcsp" list 2>/dev/null | grep -q 'demo' || "$softcsp" create-container demo --pin 1234 >/dev/null
echo "demo key: container \"demo\", PIN 1234"

node "$root/examples/portal/serve.mjs" --port "$port" --host 127.0.0.1 >"$out/server.log" 2>&1 &
server=$!
profile=$(mktemp -d "${TMPDIR:-/tmp}/kelvra-demo-profile.XXXXXX")
trap 'kill "$server" 2>/dev/null; rm -rf "$profile"' EXIT
# Chromium reads per-user host manifests from <user-data-dir>/NativeMessagingHosts: a
# fresh profile needs its own copy.
mkdir -p "$profile/NativeMessagingHosts"
cp "$HOME/.config/chromium/NativeMessagingHosts/ru.kelvra.host.json" "$profile/NativeMessagingHosts/"
for _ in $(seq 50); do grep -q http "$out/server.log" && break; sleep 0.1; done
url="http://127.0.0.1:$port/"
echo "portal: $url   extension: $root/build/extension/chromium (id $CHROMIUM_ID)"

flags=(--disable-gpu --disable-quic --no-first-run --disable-background-networking --disable-component-update
       --disable-sync "--user-data-dir=$profile" "--disable-extensions-except=$root/build/extension/chromium"
       "--load-extension=$root/build/extension/chromium")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  chromium "${flags[@]}" "$url"
else
  chromium "${flags[@]}" --headless --window-size=1000,760 --virtual-time-budget=5000 \
    "--screenshot=$out/portal.png" "$url" >"$out/chromium.log" 2>&1 || { tail -5 "$out/chromium.log" >&2; exit 1; }
  echo "no display: headless screenshot in $out/portal.png"
fi
