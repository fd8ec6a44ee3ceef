#!/usr/bin/env python3
# A stand-in host that exits as soon as its first message arrives, without a reply.
import sys

sys.stdin.buffer.read(4)
