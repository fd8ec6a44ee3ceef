#!/usr/bin/env python3
# A stand-in host that reads its messages and never answers.
import sys

sys.stdin.buffer.read()
