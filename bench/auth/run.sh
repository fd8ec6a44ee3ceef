#!/usr/bin/env bash
# One token's check by kelvra-auth-verify against a floor of OpenSSL's command line doing the
# same work: `openssl cms -verify` of the token's signature plus `openssl verify` of its chain.
# Usage: bench/auth/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
rounds=${2:-30}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$root/tests/auth/make_tokens.sh" "$work" >/dev/null

python3 - "$work" "$build" "$rounds" <<'PY'
import statistics, subprocess, sys, time
work, build, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
origin = open(f'{work}/origin.txt').read()
nonce = open(f'{work}/nonce.txt').read()
at = '2027-01-04T10:00:00Z'
at_epoch = '1799056800'

def timed(cmd, want_status=0):
    t = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - t
    if p.returncode != want_status:
        sys.exit('failed: ' + ' '.join(cmd) + '\n' + p.stdout.decode(errors='replace'))
    return elapsed

print(f'one token, median of {rounds} interleaved rounds; '
      'floor = openssl cms -verify (signature) + openssl verify (chain)')
for user, bits in (('alice', 256), ('bob', 512)):
    ours = [f'{build}/bin/kelvra-auth-verify', '--origin', origin, '--nonce', nonce,
            '--trust', f'{work}/ca/ca.pem', '--at', at, f'{work}/{user}.token']
    cms = ['openssl', 'cms', '-verify', '-engine', 'gost', '-binary', '-noverify', '-inform', 'DER',
           '-in', f'{work}/{user}.cms', '-content', f'{work}/signed.bin', '-out', '/dev/null']
    chain = ['openssl', 'verify', '-engine', 'gost', '-CAfile', f'{work}/ca/ca.pem', '-attime', at_epoch,
             f'{work}/{user}.pem']
    timed(ours), timed(cms), timed(chain)  # warm the page cache
    mine, floor = [], []
    for _ in range(rounds):
        mine.append(timed(ours))
        floor.append(timed(cms) + timed(chain))
    m, f = statistics.median(mine), statistics.median(floor)
    print(f'GOST 2012-{bits}  kelvra-auth-verify {m * 1000:6.1f} ms  floor {f * 1000:6.1f} ms  '
          f'ratio {m / f:4.2f}x  (target <= 2.00x)')
PY
