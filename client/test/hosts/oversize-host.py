#!/usr/bin/env python3
# A stand-in host that answers every message with one frame whose body has exactly the
# number of bytes the request's "data" names (1.1 MiB when it names none): browsers take
# 1 MiB from a host and refuse one byte more.
import json, struct, sys

while True:
    n = sys.stdin.buffer.read(4)
    if len(n) < 4:
        break
    request = json.loads(sys.stdin.buffer.read(struct.unpack('<I', n)[0]))
    size = int(request.get("data") or 1100 * 1024)
    head = b'{"success":true,"data":"'
    body = head + b"x" * (size - len(head) - 2) + b'"}'
    sys.stdout.buffer.write(struct.pack('<I', len(body)) + body)
    sys.stdout.buffer.flush()
