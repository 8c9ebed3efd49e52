#!/usr/bin/env python3
"""A 256 KiB stand-in kernel: ARM branch-and-link words among data, fixed seed."""
import random
import struct
import sys

rng = random.Random(1)
words = []
for i in range(64 * 1024):
    r = rng.random()
    if r < 0.1:
        words.append(0xEB000000 | rng.randrange(1 << 24))   # bl
    elif r < 0.6:
        words.append(0xE0000000 | rng.randrange(1 << 20) << 4 | rng.randrange(16))
    else:
        words.append(rng.choice((0, 1, 0xFFFFFFFF, i)))
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack(f"<{len(words)}I", *words))
