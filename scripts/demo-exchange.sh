#!/usr/bin/env bash
# A short scripted exchange with kelvra-host-softcsp over its standard input and output:
# makes a demo key container in a fresh soft-CSP home, then sends ping, info, containers,
# a detached and an attached signature over a short document and a hash, printing each
# request and the reply it gets.
set -euo pipefail
build=$(cd "${1:?usage: demo-exchange.sh BUILD_DIR}" && pwd)
host="$build/bin/kelvra-host-softcsp"
tool="$build/bin/softcsp"
for exe in "$host" "$tool"; do
  [[ -x $exe ]] || { echo "missing $exe (build first)" >&2; exit 1; }
done

SOFTCSP_HOME=$(mktemp -d /tmp/kelvra-demo-XXXXXX)
export SOFTCSP_HOME
trap 'rm -rf "$SOFTCSP_HOME"' EXIT

echo "== soft CSP home $SOFTCSP_HOME: creating container \"demo\" (PIN 1234)"
unique=$("$tool" --home "$SOFTCSP_HOME" create-container demo --pin 1234)
echo "   the CSP names it: $unique"
echo

python3 - "$host" <<'PY'
import base64, json, struct, subprocess, sys

host = sys.argv[1]
proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

def read_exact(n):
    buf = b""
    while len(buf) < n:
        part = proc.stdout.read(n - len(buf))
        if not part:
            raise SystemExit("host closed its output early")
        buf += part
    return buf

def exchange(request):
    body = json.dumps(request, ensure_ascii=False).encode()
    print(">>", body.decode())
    proc.stdin.write(struct.pack("=I", len(body)) + body)
    proc.stdin.flush()
    (length,) = struct.unpack("=I", read_exact(4))
    reply = json.loads(read_exact(length))
    print("<<", json.dumps(reply, indent=2, ensure_ascii=False))
    print()
    return reply

document = "Договор поставки № 17 от 20.12.2026: текст документа.".encode()
data = base64.b64encode(document).decode()

exchange({"type": "ping"})
exchange({"type": "info"})
containers = exchange({"type": "containers"}).get("data") or []
name = containers[0]["name"] if containers else "demo"
exchange({"type": "sign", "container": name, "pin": "1234", "data": data})
exchange({"type": "attached-sign", "container": name, "pin": "1234", "data": data})
exchange({"type": "hash", "data": data})

proc.stdin.close()
proc.wait()
PY
