#!/usr/bin/env python3
"""A stand-in kernel and its payload, packed as the image builder packs it.

    make_payload.py OUTDIR NAME [--flip OFFSET]

writes NAME.kernel (the decoded contents), NAME.payload (the XZ stream and
its decoded-size word; with --flip, one byte of the stream inverted at
OFFSET from the stream's middle) and NAME.S, which places the payload
between boot_payload_start and boot_payload_end as the image does.
"""
import argparse
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import mkimage  # noqa: E402


def kernel_contents():
    rng = random.Random(3)
    words = []
    for i in range(48 * 1024):
        r = rng.random()
        if r < 0.1:
            words.append(0xEB000000 | rng.randrange(1 << 24))
        elif r < 0.6:
            words.append(0xE0000000 | rng.randrange(1 << 20) << 4 | rng.randrange(16))
        else:
            words.append(rng.choice((0, 1, 0xFFFFFFFF, i)))
    return struct.pack(f"<{len(words)}I", *words)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("name")
    parser.add_argument("--flip", type=int)
    args = parser.parse_args()

    kernel = kernel_contents()
    payload = bytearray(mkimage.compress(kernel))
    if args.flip is not None:
        payload[(len(payload) - 4) // 2 + args.flip] ^= 0xFF
    base = os.path.join(os.path.abspath(args.outdir), args.name)
    with open(base + ".kernel", "wb") as f:
        f.write(kernel)
    with open(base + ".payload", "wb") as f:
        f.write(payload)
    with open(base + ".S", "w") as f:
        f.write(f"""
	.section .rodata.payload, "a", %progbits
	.global boot_payload_start, boot_payload_end
boot_payload_start:
	.incbin "{base}.payload"
boot_payload_end:
	.section .note.GNU-stack, "", %progbits
""")
    return 0


if __name__ == "__main__":
    sys.exit(main())
