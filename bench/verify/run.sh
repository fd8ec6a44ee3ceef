#!/usr/bin/env bash
# Verification of 47 MiB of content through kelvra-host-softcsp against a floor of
# `openssl cms -verify` of the same message plus one JSON parse of the same request frame.
# Usage: bench/verify/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOFTCSP_HOME="$work/home"
mkdir -p "$SOFTCSP_HOME"

openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out "$work/key.pem" 2>/dev/null
openssl req -engine gost -x509 -new -key "$work/key.pem" -subj "/CN=bench" -days 2 -out "$work/cert.pem" 2>/dev/null
head -c $((47 * 1024 * 1024)) /dev/urandom > "$work/content"
openssl cms -sign -engine gost -binary -in "$work/content" -signer "$work/cert.pem" -inkey "$work/key.pem" \
  -outform DER -out "$work/detached.der" 2>/dev/null
openssl cms -sign -engine gost -binary -nodetach -in "$work/content" -signer "$work/cert.pem" \
  -inkey "$work/key.pem" -outform DER -out "$work/attached.der" 2>/dev/null

python3 - "$work" "$build" "$rounds" <<'PY'
import base64, json, os, struct, subprocess, sys, time
work, build, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
b64 = lambda path: base64.b64encode(open(path, 'rb').read()).decode()
def frame(name, request):
    body = json.dumps(request, separators=(',', ':')).encode()
    path = os.path.join(work, name + '.frame')
    with open(path, 'wb') as f:
        f.write(struct.pack('<I', len(body)) + body)
    return path, len(body)

host = os.path.join(build, 'bin', 'kelvra-host-softcsp')
floor_parse = os.path.join(build, 'bin', 'verify_json_parse_floor')
content, detached, attached = (os.path.join(work, n) for n in ('content', 'detached.der', 'attached.der'))
cases = [
    ('verify-sign', {'type': 'verify-sign', 'data': b64(content), 'signature': b64(detached)},
     ['openssl', 'cms', '-verify', '-engine', 'gost', '-binary', '-noverify', '-inform', 'DER',
      '-in', detached, '-content', content, '-out', '/dev/null']),
    ('verify-attached-sign', {'type': 'verify-attached-sign', 'data': b64(attached)},
     ['openssl', 'cms', '-verify', '-engine', 'gost', '-binary', '-noverify', '-inform', 'DER',
      '-in', attached, '-out', '/dev/null']),
]

def timed(cmd, stdin_path=None, check_reply=False):
    with open(stdin_path or os.devnull, 'rb') as stdin:
        t = time.perf_counter()
        p = subprocess.run(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - t
    if p.returncode != 0:
        sys.exit('failed: ' + ' '.join(cmd))
    if check_reply:
        (n,) = struct.unpack('<I', p.stdout[:4])
        reply = json.loads(p.stdout[4:4 + n])
        if not reply.get('success') or not all(s.get('valid') for s in reply.get('data', [])):
            sys.exit('host reply: ' + p.stdout[4:4 + 300].decode(errors='replace'))
    return elapsed

print(f'content 47 MiB, best of {rounds} rounds; floor = openssl cms -verify + one JSON parse of the frame')
for name, request, openssl_cmd in cases:
    path, size = frame(name, request)
    hosts, floors = [], []
    for _ in range(rounds):
        hosts.append(timed([host], path, check_reply=True))
        floors.append(timed(openssl_cmd) + timed([floor_parse], path))
    h, f = min(hosts), min(floors)
    print(f'{name:22s} frame {size / 2**20:5.1f} MiB  host {h:6.3f} s  floor {f:6.3f} s  '
          f'ratio {h / f:4.2f}x  (target <= 1.30x)')
PY
