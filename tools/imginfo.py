#!/usr/bin/env python3
"""Print the layout of an xzboot image and check every rule it must keep.

    imginfo.py boot.img            header, size table, payload, PE/COFF fields
    imginfo.py --check boot.img    the same, exit status 1 on any broken rule

Everything is read back from the file itself; --elf adds the rules that need
the link's symbols (BSS and stack against the declared .data size, the PE
entry point against the stub's entry).
"""
import argparse
import os
import re
import stat
import struct
import sys

import elfsymbols

HERE = os.path.dirname(os.path.abspath(__file__))


def layout_constants():
    """The constants of include/boot_layout.h, for the builder's limit. The
    values that an image must hold are this reader's own literals below, so
    that a wrong value in the header is caught rather than shared."""
    values = {}
    with open(os.path.join(HERE, "..", "include", "boot_layout.h")) as f:
        for m in re.finditer(r"#define\s+BOOT_(\w+)\s+(0x[0-9A-Fa-f]+|\d+)", f.read()):
            values[m.group(1)] = int(m.group(2), 0)
    return values


KERNEL_MAX_FOOTPRINT = layout_constants()["KERNEL_MAX_FOOTPRINT"]
# The largest kernel the builder takes, stored (XZ grows data that does not
# compress by a few bytes per 64 KiB), with the loader beside it: a file
# beyond this is no image, whatever it holds.
MAX_IMAGE_SIZE = KERNEL_MAX_FOOTPRINT + 0x100000

MZ_WORD = 0xE2255A4D          # eor r5, r5, #0x4d000: "MZ" as bytes
NOP_WORD = 0xE1A00000         # mov r0, r0
PE_FILL_NOP = 0xE320F000      # A32 nop hint
HEADER_MAGIC = 0x016F2818
HEADER_MAGIC2 = 0x45454545
PE_HEADER_OFFSET = 0x40
SIZE_TABLE_TAG = 0x5A534C4B
KERNEL_OFFSET = 0x8000
EARLY_HEAP_SIZE = 0x10000
STACK_SIZE = 0x1000
HEAD_START = 0x1000           # end of the headers, start of .text
MIN_SIZE = HEAD_START + 0x1000  # headers and one page of .text: less breaks the layout outright
XZ_MAGIC = b"\xfd7zXZ\x00"
XZ_CHECK_CRC32 = 1
# The link's symbols that the rules with --elf compare against.
LOADER_SYMBOLS = ("boot_bss_start", "boot_bss_end", "boot_stack_top", "boot_global_pointer_table",
                  "stub_image_entry")
# And those that the loader's own size is reckoned from.
LOADER_SIZE_SYMBOLS = ("boot_payload_start", "boot_data_start", "boot_data_end")


def read_at_most(path, limit):
    """(contents, size) of the file at `path`, or (None, size) when it holds
    more than `limit` bytes. A regular file is judged by its size before a
    byte is read; anything else (a pipe, a device) by reading at most
    `limit` + 1 bytes, its size then unknown (None) when too long."""
    with open(path, "rb") as f:
        st = os.fstat(f.fileno())
        if stat.S_ISREG(st.st_mode) and st.st_size > limit:
            return None, st.st_size
        data = f.read(limit + 1)
    return (data, len(data)) if len(data) <= limit else (None, None)


def branch_word(at, target):
    """ARM B (condition always) at offset `at` to `target`."""
    return 0xEA000000 | (((target - at - 8) >> 2) & 0x00FFFFFF)


class Image:
    def __init__(self, data):
        self.data = data

    def u8(self, off):
        return self.data[off]

    def u16(self, off):
        return struct.unpack_from("<H", self.data, off)[0]

    def u32(self, off):
        return struct.unpack_from("<I", self.data, off)[0]

    def u32_bytes(self, off):
        """A word that may stand at any offset, read byte by byte."""
        d = self.data
        return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | d[off + 3] << 24


PE_FIELDS = [  # (offset, size, name)
    (0x44, 2, "Machine"), (0x46, 2, "NumberOfSections"), (0x48, 4, "TimeDateStamp"),
    (0x4C, 4, "PointerToSymbolTable"), (0x50, 4, "NumberOfSymbols"),
    (0x54, 2, "SizeOfOptionalHeader"), (0x56, 2, "Characteristics"), (0x58, 2, "Magic"),
    (0x5A, 1, "MajorLinkerVersion"), (0x5B, 1, "MinorLinkerVersion"), (0x5C, 4, "SizeOfCode"),
    (0x60, 4, "SizeOfInitializedData"), (0x64, 4, "SizeOfUninitializedData"),
    (0x68, 4, "AddressOfEntryPoint"), (0x6C, 4, "BaseOfCode"), (0x70, 4, "BaseOfData"),
    (0x74, 4, "ImageBase"), (0x78, 4, "SectionAlignment"), (0x7C, 4, "FileAlignment"),
    (0x80, 2, "MajorOperatingSystemVersion"), (0x82, 2, "MinorOperatingSystemVersion"),
    (0x84, 2, "MajorImageVersion"), (0x86, 2, "MinorImageVersion"),
    (0x88, 2, "MajorSubsystemVersion"), (0x8A, 2, "MinorSubsystemVersion"),
    (0x8C, 4, "Win32VersionValue"), (0x90, 4, "SizeOfImage"), (0x94, 4, "SizeOfHeaders"),
    (0x98, 4, "CheckSum"), (0x9C, 2, "Subsystem"), (0x9E, 2, "DllCharacteristics"),
    (0xA0, 4, "SizeOfStackReserve"), (0xA4, 4, "SizeOfStackCommit"),
    (0xA8, 4, "SizeOfHeapReserve"), (0xAC, 4, "SizeOfHeapCommit"), (0xB0, 4, "LoaderFlags"),
    (0xB4, 4, "NumberOfRvaAndSizes"),
]
PE_FIXED = {
    "Machine": 0x01C2, "NumberOfSections": 2, "TimeDateStamp": 0, "PointerToSymbolTable": 0,
    "NumberOfSymbols": 0, "SizeOfOptionalHeader": 0x90, "Characteristics": 0x0306,
    "Magic": 0x010B, "MajorLinkerVersion": 2, "MinorLinkerVersion": 20,
    "SizeOfUninitializedData": 0, "BaseOfCode": 0x1000, "ImageBase": 0,
    "SectionAlignment": 0x1000, "FileAlignment": 0x200, "MajorOperatingSystemVersion": 0,
    "MinorOperatingSystemVersion": 0, "MajorImageVersion": 1, "MinorImageVersion": 0,
    "MajorSubsystemVersion": 0, "MinorSubsystemVersion": 0, "Win32VersionValue": 0,
    "SizeOfHeaders": 0x1000, "CheckSum": 0, "Subsystem": 10, "DllCharacteristics": 0,
    "SizeOfStackReserve": 0, "SizeOfStackCommit": 0, "SizeOfHeapReserve": 0,
    "SizeOfHeapCommit": 0, "LoaderFlags": 0, "NumberOfRvaAndSizes": 6,
}
SECTION_FIELDS = ["VirtualSize", "VirtualAddress", "SizeOfRawData", "PointerToRawData",
                  "PointerToRelocations", "PointerToLinenumbers", "NumberOfRelocations",
                  "NumberOfLinenumbers", "Characteristics"]
SECTION_OFFSETS = {".text": 0xE8, ".data": 0x110}
SECTION_CHARACTERISTICS = {".text": 0x60000020, ".data": 0xC0000040}


def read_section(img, off):
    name = img.data[off:off + 8]
    values = struct.unpack_from("<IIIIIIHHI", img.data, off + 8)
    return name, dict(zip(SECTION_FIELDS, values))


def xz_stream_bounds(img, size_word):
    """Start and end of the XZ stream that ends right before the size word,
    or None."""
    stream = xz_stream(img, size_word)
    return stream and stream[:2]


def xz_stream(img, size_word):
    """Start, end and decoded size (the sum of the index's uncompressed
    sizes) of the XZ stream that ends right before the size word, found
    from its footer (backward size) and index, or None. Every read stays
    inside the index, so a damaged count or size ends the walk."""
    end = size_word
    if end < 24 or end > len(img.data) or img.data[end - 2:end] != b"YZ":
        return None
    index_end = end - 12
    index_start = index_end - (img.u32(end - 8) + 1) * 4
    if index_start < 12 or img.data[index_start] != 0:
        return None
    # The index lists (unpadded size, uncompressed size) per block.
    count, pos = read_vli(img.data, index_start + 1, index_end)
    blocks = decoded = 0
    for _ in range(count if pos is not None else 0):
        unpadded, pos = read_vli(img.data, pos, index_end)
        if pos is None:
            return None
        uncompressed, pos = read_vli(img.data, pos, index_end)
        if pos is None:
            return None
        blocks += (unpadded + 3) & ~3
        decoded += uncompressed
    start = index_start - blocks - 12
    if pos is None or start < 0 or img.data[start:start + 6] != XZ_MAGIC:
        return None
    return start, end, decoded


def read_vli(data, pos, end):
    """A variable-length integer of at most 9 bytes before `end`: (value,
    next position), or (None, None) when it does not end in time."""
    value = 0
    for i in range(min(9, end - pos)):
        b = data[pos + i]
        value |= (b & 0x7F) << (7 * i)
        if not b & 0x80:
            return value, pos + i + 1
    return None, None


def describe(img):
    """The layout as (label, value) rows and a dict of the values used by check()."""
    v = {}
    v["file_size"] = len(img.data)
    v["end_address"] = img.u32(0x2C)
    v["size_table"] = img.u32(0x38)
    st = v["size_table"]
    if st + 28 <= len(img.data):
        v["size_entry"] = [img.u32(st + 4 * i) for i in range(7)]
        v["size_word"] = v["size_entry"][2]
        if v["size_word"] + 4 <= len(img.data):
            v["decoded_size"] = img.u32_bytes(v["size_word"])
            stream = xz_stream(img, v["size_word"])
            v["stream"] = stream and stream[:2]
            if stream:
                v["stream_decoded_size"] = stream[2]
                # What the loader adds to the kernel's stream: code, data,
                # headers, the size word and the file's padding.
                v["loader_bytes"] = v["file_size"] - (stream[1] - stream[0])
    pe = {name: (img.u8(o) if n == 1 else img.u16(o) if n == 2 else img.u32(o))
          for o, n, name in PE_FIELDS}
    v["pe"] = pe
    v["sections"] = {want: read_section(img, off) for want, off in SECTION_OFFSETS.items()}
    return v


def print_layout(img, v, out=None):
    out = out or sys.stdout
    p = lambda label, value: print(f"  {label:<28} {value}", file=out)  # noqa: E731
    print("image header", file=out)
    for off in range(0, 0x40, 4):
        p(f"0x{off:02x}", f"0x{img.u32(off):08x}")
    print("size table at 0x%x" % v["size_table"], file=out)
    for i, word in enumerate(v.get("size_entry", [])):
        p(f"word {i}", f"0x{word:x}")
    if "decoded_size" in v:
        p("decoded-size word at", f"0x{v['size_word']:x}" + (" (unaligned)" if v["size_word"] % 4 else ""))
        p("decoded size", v["decoded_size"])
    if v.get("stream"):
        s, e = v["stream"]
        p("XZ stream", f"0x{s:x} to 0x{e:x} ({e - s} bytes)")
        p("loader (file minus stream)", f"{v['loader_bytes']} bytes")
    print("PE/COFF optional header", file=out)
    for _, _, name in PE_FIELDS:
        p(name, f"0x{v['pe'][name]:x}")
    print("sections", file=out)
    for want, (name, fields) in v["sections"].items():
        p(name.rstrip(b"\0").decode(errors="replace") or "?",
          " ".join(f"{k}=0x{fields[k]:x}" for k in SECTION_FIELDS[:4]) +
          f" Characteristics=0x{fields['Characteristics']:08x}")
    print(f"file size 0x{v['file_size']:x} ({v['file_size']} bytes)", file=out)


def check(data, kernel=None, bss=None, symbols=None):
    """Every layout rule; returns the list of broken ones (empty when sound)."""
    img = Image(data)
    problems = []

    def need(cond, text):
        if not cond:
            problems.append(text)
        return cond

    if not need(len(data) >= MIN_SIZE, f"file of {len(data)} bytes is too small"):
        return problems
    v = describe(img)
    size = len(data)

    need(data[0:2] == b"MZ", "bytes 0-1 are not 'MZ'")
    need(img.u32(0) == MZ_WORD and img.u32(4) == MZ_WORD,
         "words 0 and 1 are not the cancelling pair 0xe2255a4d")
    need(all(img.u32(o) == NOP_WORD for o in range(0x08, 0x20, 4)), "words 0x08-0x1c are not six no-ops")
    need(img.u32(0x20) == branch_word(0x20, HEAD_START), "word 0x20 is not a branch to 0x1000")
    need(img.u32(0x24) == HEADER_MAGIC, "magic at 0x24 is not 0x016f2818")
    need(img.u32(0x28) == 0, "start address at 0x28 is not 0")
    need(v["end_address"] == size, f"end address 0x{v['end_address']:x} is not the file size 0x{size:x}")
    need(data[0x30:0x34] == b"\x01\x02\x03\x04", "endianness word is not the bytes 01 02 03 04")
    need(img.u32(0x34) == HEADER_MAGIC2, "magic at 0x34 is not 0x45454545")
    need(img.u32(0x3C) == PE_HEADER_OFFSET, "word 0x3c (e_lfanew) is not 0x40")

    pe = v["pe"]
    data_start = pe["BaseOfData"]
    st = v["size_table"]
    need(st % 4 == 0 and HEAD_START <= st < data_start, f"size table offset 0x{st:x} is not a word in .text")
    entry = v.get("size_entry")
    if need(entry is not None, "size table runs past the file"):
        need(entry[0] == 6 and entry[6] == 0,
             "walking the size table does not meet the 0 word after one 6-word entry")
        need(entry[1] == SIZE_TABLE_TAG, "size table tag is not 0x5a534c4b")
        need(entry[4] == KERNEL_OFFSET, "size table kernel offset is not 0x8000")
        need(entry[5] == EARLY_HEAP_SIZE, "size table heap size is not 0x10000")
        if bss is not None:
            need(entry[3] == bss, f"size table BSS size {entry[3]} is not {bss}")
        sw = entry[2]
        if need(st + 28 <= sw and sw + 4 <= min(data_start, size),
                f"decoded-size word 0x{sw:x} is not after the size table in .text"):
            stream = v["stream"]
            if need(stream is not None, "no XZ stream ends right before the decoded-size word"):
                s, e = stream
                need(data[s + 6:s + 8] == bytes([0, XZ_CHECK_CRC32]), "the XZ stream's check is not CRC32")
                need(v["decoded_size"] == v["stream_decoded_size"],
                     f"decoded size {v['decoded_size']} is not the {v['stream_decoded_size']} bytes "
                     "that the XZ stream's index states")
            need(all(b == 0 for b in data[sw + 4:data_start]), "the fill after the payload is not zero")
            if kernel is not None:
                need(v["decoded_size"] == len(kernel),
                     f"decoded size {v['decoded_size']} is not the kernel's {len(kernel)}")

    if need(data[0x40:0x44] == b"PE\0\0", "no PE signature at 0x40"):
        for name, want in PE_FIXED.items():
            need(pe[name] == want, f"PE {name} is 0x{pe[name]:x}, not 0x{want:x}")
        need(all(b == 0 for b in data[0xB8:0xE8]), "PE data directories are not all zero")
        text_name, text = v["sections"][".text"]
        data_name, dsec = v["sections"][".data"]
        need(text_name == b".text\0\0\0", "first section is not .text")
        need(data_name == b".data\0\0\0", "second section is not .data")
        need(data_start % 0x1000 == 0, f".data start 0x{data_start:x} is not 4 KiB aligned")
        code = data_start - HEAD_START
        need(pe["SizeOfCode"] == code, "SizeOfCode is not .data start - 0x1000")
        need(text["VirtualSize"] == code and text["SizeOfRawData"] == code,
             ".text VirtualSize/SizeOfRawData are not .data start - 0x1000")
        need(text["VirtualAddress"] == HEAD_START and text["PointerToRawData"] == HEAD_START,
             ".text does not start at 0x1000")
        need(dsec["VirtualAddress"] == data_start and dsec["PointerToRawData"] == data_start,
             ".data address is not BaseOfData")
        for nm, sec in (("text", text), (".data", dsec)):
            need(all(sec[k] == 0 for k in SECTION_FIELDS[4:8]), f"{nm} relocation/line fields are not 0")
        need(text["Characteristics"] == SECTION_CHARACTERISTICS[".text"], ".text characteristics are not 0x60000020")
        need(dsec["Characteristics"] == SECTION_CHARACTERISTICS[".data"], ".data characteristics are not 0xc0000040")
        need(dsec["VirtualSize"] % 0x200 == 0 and dsec["SizeOfRawData"] % 0x200 == 0,
             ".data sizes are not multiples of 0x200")
        need(pe["SizeOfInitializedData"] == dsec["VirtualSize"], "SizeOfInitializedData is not .data VirtualSize")
        need(pe["SizeOfImage"] == data_start + dsec["VirtualSize"], "SizeOfImage is not .data start + VirtualSize")
        need(size == data_start + dsec["SizeOfRawData"], "file size is not .data start + SizeOfRawData")
        need(dsec["VirtualSize"] >= dsec["SizeOfRawData"], ".data VirtualSize is below its file part")
        ep = pe["AddressOfEntryPoint"]
        need(ep % 2 == 0, "AddressOfEntryPoint is odd (Thumb)")
        need(HEAD_START <= ep < data_start, "AddressOfEntryPoint is outside .text")
        need(img.u32(0x138) == PE_FILL_NOP and img.u32(0x13C) == PE_FILL_NOP,
             "0x138 does not hold two A32 no-ops")
        need(all(b == 0 for b in data[0x140:HEAD_START]), "the PE fill up to 0x1000 is not zero")
        if symbols is not None:
            stack_top = symbols["boot_stack_top"]
            heap_top = stack_top + EARLY_HEAP_SIZE
            need(symbols["boot_bss_start"] == size, "BSS does not begin at the end of the file")
            need(dsec["VirtualSize"] == (heap_top - data_start + 0x1FF) & ~0x1FF,
                 ".data VirtualSize does not end at the early heap end rounded to 0x200")
            need(stack_top == symbols["boot_bss_end"] + STACK_SIZE, "the stack is not 4 KiB above BSS end")
            need(symbols["boot_global_pointer_table"] == data_start,
                 "boot_global_pointer_table is not first in .data")
            need(ep == symbols["stub_image_entry"],
                 f"AddressOfEntryPoint 0x{ep:x} is not stub_image_entry at 0x{symbols['stub_image_entry']:x}")
    return problems


class Parser(argparse.ArgumentParser):
    """Reports a bad command line in one line, as every other refusal."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (--help lists the options)\n")


class ReadError(Exception):
    pass


def read_image(path):
    try:
        data, size = read_at_most(path, MAX_IMAGE_SIZE)
    except OSError as e:
        raise ReadError(f"cannot read {path!r}: {e.strerror or e}")
    if data is None and size is None:
        raise ReadError(f"{path!r} goes on past {MAX_IMAGE_SIZE} bytes, the size of the largest image")
    if data is None:
        raise ReadError(f"{path!r} holds {size} bytes, more than the {MAX_IMAGE_SIZE} of the largest image")
    return data


def loader_symbols(elf, names=LOADER_SYMBOLS):
    """The link's symbols that the rules need, from the image's ELF."""
    try:
        return elfsymbols.required(elf, names)
    except elfsymbols.MissingSymbols as e:
        raise ReadError(f"the ELF {elf!r} lacks the loader's symbols {', '.join(e.names)}: "
                        "not an image's ELF")
    except elfsymbols.ElfError as e:
        raise ReadError(f"cannot read the ELF {e}")


def own_loader_bytes(symbols):
    """What the loader itself adds to every image: everything before the
    payload (headers, code, read-only data) and the contents of .data; the
    fill that rounds the payload up to 4 KiB and .data up to 512 bytes
    depends on the kernel's stream, not on the loader."""
    return symbols["boot_payload_start"] + symbols["boot_data_end"] - symbols["boot_data_start"]


def main(argv=None):
    parser = Parser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("--check", action="store_true", help="exit 1 when a rule is broken")
    parser.add_argument("--elf", help="the linked ELF beside the image, for the BSS, stack and entry point rules")
    parser.add_argument("--quiet", "-q", action="store_true", help="print only broken rules")
    parser.add_argument("--max-loader-bytes", type=int, metavar="N",
                        help="with --check and --elf: also a rule that the loader's own bytes (headers, "
                             "code and read-only data before the payload, and .data, without the "
                             "fill after either) are at most N")
    args = parser.parse_args(argv)
    try:
        data = read_image(args.image)
        if args.max_loader_bytes is not None and not args.elf:
            raise ReadError("--max-loader-bytes needs --elf")
        names = LOADER_SYMBOLS + (LOADER_SIZE_SYMBOLS if args.max_loader_bytes is not None else ())
        symbols = loader_symbols(args.elf, names) if args.elf else None
    except ReadError as e:
        print(f"imginfo: {e}", file=sys.stderr)
        return 1
    problems = check(data, symbols=symbols)
    if args.max_loader_bytes is not None and not problems:
        loader = own_loader_bytes(symbols)
        if loader > args.max_loader_bytes:
            problems.append(f"the loader's own bytes are {loader}, more than {args.max_loader_bytes}")
    try:
        if not args.quiet and len(data) >= MIN_SIZE:
            print_layout(Image(data), describe(Image(data)))
        for p in problems:
            print(f"BROKEN: {p}")
        if not problems and args.check:
            own = ("" if symbols is None or any(n not in symbols for n in LOADER_SIZE_SYMBOLS)
                   else f"; the loader's own bytes: {own_loader_bytes(symbols)}")
            print("layout: every rule holds" + own)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader took what it wanted (`| head -1`) and left: the rest
        # goes nowhere, and the status still says what the check found.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 1 if problems and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
