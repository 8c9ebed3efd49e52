#!/usr/bin/env python3
"""Copy a boot image with one byte flipped in the middle of its XZ stream.

The stream is found through the image's own size table (the decoded-size
word stands right after it) and the stream's footer and index, so the
flipped byte lies in compressed data, never in the head or the size word.
Writes nothing else: it runs in every build, where a line about a damaged
stream would read like a fault.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import imginfo  # noqa: E402


def main(src, dst):
    with open(src, "rb") as f:
        data = bytearray(f.read())
    img = imginfo.Image(bytes(data))
    bounds = imginfo.xz_stream_bounds(img, img.u32(img.u32(0x38) + 8))
    if bounds is None:
        raise SystemExit(f"corrupt_payload: no XZ stream before the size word in {src}")
    start, end = bounds
    where = (start + end) // 2
    data[where] ^= 0x55
    with open(dst, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(*sys.argv[1:])
