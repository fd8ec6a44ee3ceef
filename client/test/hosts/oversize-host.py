#!/usr/bin/env python3
# A stand-in host that answers the first message with one frame of 1.1 MiB, above the
# 1 MiB that browsers accept from a host, and then waits for its input to end.
import json, struct, sys

n = sys.stdin.buffer.read(4)
if len(n) == 4:
    sys.stdin.buffer.read(struct.unpack('<I', n)[0])
    body = json.dumps({"success": True, "data": "x" * (1100 * 1024)}).encode()
    sys.stdout.buffer.write(struct.pack('<I', len(body)) + body)
    sys.stdout.buffer.flush()
sys.stdin.buffer.read()
