#!/usr/bin/env python3
"""Finish a test kernel: pad its code with real ARM code and data, then write
the image size and the checksum into its header.

The padding is real ARM code and data: the loadable sections of every
object in the cross toolchain's own libraries, in sorted path order, each
distinct content once, cut at the requested size. Symbol tables and debug
sections are left out, as a kernel image has none, so the payload
compresses and branch-converts much like a real kernel's, and is the same on
every build of a machine. The checksum is the one kernel_checksum_compute recomputes at
entry: h = word + (h ror 27) over every little-endian word, the checksum
slot read as 0.
"""
import argparse
import glob
import hashlib
import struct
import sys

MAGIC = 0x4B545A58
SIZE_OFFSET = 8
CHECKSUM_OFFSET = 12
BLOCK = 32
SHT_PROGBITS = 1
SHF_ALLOC = 2
PADDING_GLOBS = ["/usr/lib/arm-none-eabi/lib/**/*.a", "/usr/lib/gcc/arm-none-eabi/*/**/*.a"]


def checksum(image):
    h = 0
    words = struct.unpack(f"<{len(image) // 4}I", image)
    for i, w in enumerate(words):
        if i == CHECKSUM_OFFSET // 4:
            w = 0
        h = (w + ((h >> 27) | (h << 5))) & 0xFFFFFFFF
    return h


def archive_members(data):
    """The member bodies of a Unix ar archive."""
    pos = 8
    while pos + 60 <= len(data):
        size = int(data[pos + 48:pos + 58].decode().strip() or 0)
        yield data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)


def loadable_sections(elf):
    """The PROGBITS sections of an ELF32 little-endian object that occupy
    memory (code, constants, initialised data), in section order."""
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        return b""
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x2E)
    out = bytearray()
    for i in range(shnum):
        _, kind, flags, _, offset, size = struct.unpack_from("<IIIIII", elf, shoff + i * shentsize)
        if kind == SHT_PROGBITS and flags & SHF_ALLOC:
            out += elf[offset:offset + size]
    return bytes(out)


def padding(length):
    out = bytearray()
    seen = set()
    files = sorted({p for g in PADDING_GLOBS for p in glob.glob(g, recursive=True)})
    for path in files:
        if len(out) >= length:
            break
        with open(path, "rb") as f:
            archive = f.read()
        for member in archive_members(archive):
            sections = loadable_sections(member)
            digest = hashlib.sha256(sections).digest()
            if sections and digest not in seen:
                seen.add(digest)
                out += sections
    del out[length:]
    if len(out) < length:
        raise SystemExit(f"mkkernel: only {len(out)} bytes of toolchain libraries for {length}")
    return bytes(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--code", required=True, help="the linked kernel code (raw binary)")
    p.add_argument("--size", type=lambda s: int(s, 0), default=0,
                   help="total size to pad to (0: no padding)")
    p.add_argument("--size-low-byte", type=lambda s: int(s, 0),
                   help="append bytes past the checked image (whose size stays a multiple of 32) "
                        "until the file size ends in this byte")
    p.add_argument("--output", "-o", required=True)
    args = p.parse_args()

    with open(args.code, "rb") as f:
        code = f.read()
    if struct.unpack_from("<I", code, 4)[0] != MAGIC:
        raise SystemExit("mkkernel: the code does not start with the test kernel header")
    size = max(args.size, len(code))
    size = (size + BLOCK - 1) // BLOCK * BLOCK
    image = bytearray(code + padding(size - len(code)))
    struct.pack_into("<I", image, SIZE_OFFSET, size)
    struct.pack_into("<I", image, CHECKSUM_OFFSET, checksum(image))
    if args.size_low_byte is not None:
        image += padding(len(image) + (args.size_low_byte - len(image)) % 256)[len(image):]
    with open(args.output, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
