#!/usr/bin/env python3
"""Makes a Kelvra login token with the host through the soft CSP, as the extension would:
the host's "sign" over Streebog-256(origin) || Streebog-256(nonce), with the container's
certificate. Prints the token (one JSON line).

  python3 tests/support/make_auth_token.py --bin BUILD/bin --home SOFTCSP_HOME \\
      --container NAME [--pin PIN] --origin https://portal.example.ru --nonce NONCE

BUILD/bin holds kelvra-host-softcsp and softcsp; the container exists in SOFTCSP_HOME
(softcsp --home SOFTCSP_HOME create-container NAME ...). Needs openssl with the GOST engine.
"""
import argparse
import base64
import json
import os
import struct
import subprocess
import sys
import tempfile


def streebog256(text):
    out = subprocess.run(['openssl', 'dgst', '-engine', 'gost', '-md_gost12_256', '-binary'],
                         input=text.encode(), capture_output=True, check=True).stdout
    if len(out) != 32:
        sys.exit('make_auth_token: openssl gave no Streebog-256 digest (is the GOST engine installed?)')
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--bin', required=True)
    ap.add_argument('--home', required=True)
    ap.add_argument('--container', required=True)
    ap.add_argument('--pin', default='')
    ap.add_argument('--origin', required=True)
    ap.add_argument('--nonce', required=True)
    ap.add_argument('--app-version', default='1.0.2')
    a = ap.parse_args()
    env = dict(os.environ, SOFTCSP_HOME=a.home)

    with tempfile.TemporaryDirectory() as work:
        der_path = os.path.join(work, 'cert.der')
        subprocess.run([os.path.join(a.bin, 'softcsp'), 'export-cert', a.container, der_path], env=env, check=True)
        with open(der_path, 'rb') as f:
            der = f.read()
    text = subprocess.run(['openssl', 'x509', '-inform', 'DER', '-noout', '-text'], input=der,
                          capture_output=True).stdout.decode(errors='replace')
    algorithm = 'GOST3410-2012-512' if 'GOST R 34.10-2012 with 512 bit' in text else 'GOST3410-2012-256'

    signed = streebog256(a.origin) + streebog256(a.nonce)
    body = json.dumps({'type': 'sign', 'container': a.container, 'pin': a.pin,
                       'data': base64.b64encode(signed).decode()}).encode()
    out = subprocess.run([os.path.join(a.bin, 'kelvra-host-softcsp')], input=struct.pack('=I', len(body)) + body,
                         env=env, capture_output=True, check=True).stdout
    (n,) = struct.unpack('=I', out[:4])
    reply = json.loads(out[4:4 + n])
    if not reply.get('success'):
        sys.exit('make_auth_token: the host answered ' + json.dumps(reply))
    print(json.dumps({'format': 'kelvra-auth:1', 'unverifiedCertificate': base64.b64encode(der).decode(),
                      'algorithm': algorithm, 'signature': reply['data'], 'appVersion': a.app_version},
                     separators=(',', ':')))


if __name__ == '__main__':
    main()
