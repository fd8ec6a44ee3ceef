#!/usr/bin/env python3
# A stand-in host that answers its first message like "ping" and exits when the second one
# arrives, without a reply: a working port lost in the middle of a request.
import json, struct, sys

n = struct.unpack('<I', sys.stdin.buffer.read(4))[0]
request = json.loads(sys.stdin.buffer.read(n))
body = json.dumps({"data": request.get("data"), "success": True}).encode()
sys.stdout.buffer.write(struct.pack('<I', len(body)) + body)
sys.stdout.buffer.flush()
sys.stdin.buffer.read(4)
