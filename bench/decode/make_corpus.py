#!/usr/bin/env python3
"""The decoding benchmark's corpus: real 32-bit ARM code and data.

    make_corpus.py OUTDIR

Concatenates the ARM-state libraries of the installed cross toolchain in a
fixed order (identical files once, the reduced "nano" builds not at all,
since both only repeat what is there already) up to the decoded size of
the kernel that the boot image is built for, and packs the result as the
image builder packs a kernel. Writes OUTDIR/corpus.bin and
OUTDIR/corpus.payload (the XZ stream and its decoded-size word).
"""
import glob
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import mkimage  # noqa: E402

CORPUS_SIZE = 21578428
# The multilib directories that hold ARM (A32) code: the default one
# (ARMv4T), then ARMv5TE with software and hardware floating point.
ARM_DIRS = ["", "arm/v5te/softfp", "arm/v5te/hard"]
ROOTS = sorted(glob.glob("/usr/lib/gcc/arm-none-eabi/*")) + ["/usr/lib/arm-none-eabi/lib"]


def archives():
    for sub in ARM_DIRS:
        for root in ROOTS:
            for path in sorted(glob.glob(os.path.join(root, sub, "*.a"))):
                if "_nano" not in os.path.basename(path):
                    yield path


def main():
    outdir = sys.argv[1]
    corpus, seen, used = bytearray(), set(), []
    for path in archives():
        with open(path, "rb") as f:
            data = f.read()
        digest = hashlib.sha256(data).digest()
        if digest in seen:
            continue
        seen.add(digest)
        used.append(path)
        corpus += data[:CORPUS_SIZE - len(corpus)]
        if len(corpus) == CORPUS_SIZE:
            break
    if len(corpus) < CORPUS_SIZE:
        print(f"make_corpus: only {len(corpus)} bytes of ARM libraries found", file=sys.stderr)
        return 1
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "corpus.bin"), "wb") as f:
        f.write(corpus)
    with open(os.path.join(outdir, "corpus.payload"), "wb") as f:
        f.write(mkimage.compress(bytes(corpus)))
    with open(os.path.join(outdir, "corpus.files"), "w") as f:
        f.write("\n".join(used) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
