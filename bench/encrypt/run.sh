#!/usr/bin/env bash
# "encrypt" and "decrypt" of 47 MiB through kelvra-host-softcsp against `openssl cms -encrypt`
# and `openssl cms -decrypt` of the same bytes with the same algorithm, in the same run; and
# the host's peak memory against its request frame.
# Usage: bench/encrypt/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOFTCSP_HOME="$work/home" TMPDIR="$work"
"$build/bin/softcsp" create-container bench --pin 1234 >/dev/null
"$build/bin/softcsp" export-cert bench "$work/cert.der"
"$build/bin/softcsp" export-key bench "$work/key.pem" --pin 1234
openssl x509 -inform DER -in "$work/cert.der" -out "$work/cert.pem"
head -c $((47 * 1024 * 1024)) /dev/urandom > "$work/content"
cat > "$work/openssl.cnf" <<'CNF'
openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
default_algorithms = ALL
CNF
export OPENSSL_CONF="$work/openssl.cnf"

python3 - "$work" "$build" "$rounds" <<'PY'
import base64, json, os, struct, subprocess, sys, time
work, build, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
host = os.path.join(build, 'bin', 'kelvra-host-softcsp')
content = os.path.join(work, 'content')
cert = base64.b64encode(open(os.path.join(work, 'cert.der'), 'rb').read()).decode()

def frame(name, request):
    body = json.dumps(request, separators=(',', ':')).encode()
    path = os.path.join(work, name + '.frame')
    with open(path, 'wb') as f:
        f.write(struct.pack('<I', len(body)) + body)
    return path, len(body)

def run(cmd, stdin_path=None, may_fail=False):
    """Seconds, peak resident bytes and standard output of one run. The peak is taken by
    /usr/bin/time: a child forked from this large Python process starts with Python's pages
    in its resident set, which its own ru_maxrss would count."""
    rss_file = os.path.join(work, 'rss')
    with open(stdin_path or os.devnull, 'rb') as stdin:
        t = time.perf_counter()
        p = subprocess.Popen(['/usr/bin/time', '-f', '%M', '-o', rss_file] + cmd, stdin=stdin,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out = p.stdout.read()
        _, status, _ = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - t
    if status != 0 and not may_fail:
        sys.exit('failed: ' + ' '.join(cmd))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1]) * 1024
    return elapsed, rss, out

def first_reply(out):
    (n,) = struct.unpack('<I', out[:4])
    reply = json.loads(out[4:4 + n])
    if not reply.get('success'):
        sys.exit('host reply: ' + out[4:4 + 300].decode(errors='replace'))
    return reply

def whole_reply(request_path, out):
    # The first piece came with the reply; the rest from the same host, as the page fetches them.
    first = first_reply(out)
    if not first.get('chunked_response'):
        return first
    reqs = b''
    for i in range(1, first['total_chunks']):
        body = json.dumps({'type': 'get-chunk', 'response_session_id': first['response_session_id'],
                           'chunk_index': i}).encode()
        reqs += struct.pack('<I', len(body)) + body
    p = subprocess.run([host], input=reqs, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    text, out = first['data'], p.stdout
    while out:
        (n,) = struct.unpack('<I', out[:4])
        text += json.loads(out[4:4 + n])['data']
        out = out[4 + n:]
    return json.loads(text)

def measure(label, request_path, size, openssl_cmd, check, may_fail=False):
    """Best times of the host and of openssl over the rounds, the host's peak memory, and
    `check` of the host's whole reply from the first round."""
    host_times, ossl_times, peaks = [], [], []
    for i in range(rounds):
        t, rss, out = run([host], request_path)
        host_times.append(t)
        peaks.append(rss)
        if i == 0:
            check(whole_reply(request_path, out))
        ossl_times.append(run(openssl_cmd, may_fail=may_fail)[0])
    h, o, peak = min(host_times), min(ossl_times), max(peaks)
    print(f'{label:28s} {size / 2**20:7.1f}Mi {h:7.3f}s {o:7.3f}s {h / o:5.2f}x '
          f'{peak / 2**20:7.1f}Mi {peak / size:8.2f}x   (targets <= 1.50x, <= 2.50x)')

print(f'content 47 MiB, best of {rounds} rounds, host against openssl cms in the same run')
print(f'{"":28s} {"frame":>9s} {"host":>8s} {"openssl":>8s} {"ratio":>6s} {"peak RSS":>9s} {"RSS/frame":>9s}')
plain = open(content, 'rb').read()
for algorithm, option in (('gost28147', '-gost89'), ('kuznyechik', '-kuznyechik-ctr-acpkm-omac')):
    ossl_msg = os.path.join(work, algorithm + '.openssl.der')
    enc_frame, enc_size = frame('encrypt-' + algorithm, {'type': 'encrypt', 'algorithm': algorithm,
                                                         'data': base64.b64encode(plain).decode(),
                                                         'recipients': [cert]})
    made = {}
    measure('encrypt ' + algorithm, enc_frame, enc_size,
            ['openssl', 'cms', '-encrypt', '-binary', option, '-in', content, '-outform', 'DER', '-out', ossl_msg,
             os.path.join(work, 'cert.pem')],
            lambda reply: made.setdefault('message', base64.b64decode(reply['data'])))
    # The host decrypts its own message, openssl the one it wrote of the same bytes. Debian 12's
    # engine fails its own CTR-ACPKM message past one section, after reading and decrypting
    # all of it: its time still counts.
    dec_frame, dec_size = frame('decrypt-' + algorithm, {'type': 'decrypt', 'container': 'bench', 'pin': '1234',
                                                         'data': base64.b64encode(made['message']).decode()})

    def same(reply):
        if base64.b64decode(reply['data']) != plain:
            sys.exit('decrypted content differs')

    measure('decrypt ' + algorithm, dec_frame, dec_size,
            ['openssl', 'cms', '-decrypt', '-binary', '-inform', 'DER', '-in', ossl_msg,
             '-inkey', os.path.join(work, 'key.pem'), '-out', os.devnull], same, may_fail=True)
PY
