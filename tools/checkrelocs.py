#!/usr/bin/env python3
"""Check that a linked xzboot image holds no absolute address where it runs.

The image is linked at 0 and runs wherever it is put, with no relocation
applied except the head's own: the load offset added to every word of
boot_global_pointer_table. So, in the ELF linked with --emit-relocs:
  - absolute relocations may only fill the header and PE header, the size
    table, the head's link table and the pointer table: link-time values
    that no code uses as an address before the fix-up;
  - no static constructors, no address constants in const data, nothing
    dynamic;
and code that runs before the fix-up (the early objects) never goes through
the pointer table: it has no GOT-relative relocation at all.

    checkrelocs.py IMAGE.elf [--early-objects DIR]
"""
import argparse
import os
import re
import subprocess
import sys

import elfsymbols

CROSS = os.environ.get("XZBOOT_CROSS", "arm-none-eabi-")
ABSOLUTE = {"R_ARM_ABS32", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8", "R_ARM_TARGET1",
            "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_THM_MOVW_ABS_NC", "R_ARM_THM_MOVT_ABS",
            "R_ARM_ABS32_NOI"}
THROUGH_GOT = {"R_ARM_GOT_BREL", "R_ARM_GOT_PREL", "R_ARM_GOT32", "R_ARM_GOT_ABS",
               "R_ARM_GOT_BREL12", "R_ARM_GOTOFF12"}
FORBIDDEN_SECTIONS = (".init_array", ".fini_array", ".ctors", ".dtors", ".data.rel.ro",
                      ".rel.dyn", ".rela.dyn", ".dynamic", ".dynsym", ".interp")
# (start symbol, end symbol or None for the symbol's own size)
ALLOWED = [("boot_header", "boot_text_start"), ("boot_size_table", None),
           ("boot_link_table", None), ("boot_global_pointer_table", "boot_global_pointer_table_end")]


def tool(name, *args):
    return subprocess.run([CROSS + name, *args], capture_output=True, text=True, check=True).stdout


def relocations(path):
    """(section it applies to, offset, type, symbol) for every relocation."""
    rows, target = [], None
    for line in tool("readelf", "-rW", path).splitlines():
        m = re.match(r"Relocation section '\.rela?(\S*)'", line)
        if m:
            target = m.group(1)
            continue
        parts = line.split()
        if len(parts) >= 3 and parts[2].startswith("R_ARM_"):
            rows.append((target, int(parts[0], 16), parts[2], parts[4] if len(parts) > 4 else ""))
    return rows


def loaded_sections(elf):
    """Names of the sections that occupy memory (flag A), and their sizes."""
    sections = {}
    for line in tool("readelf", "-SW", elf).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)"
                     r"\s+[0-9a-f]+\s+(\S*)", line)
        if m and "A" in m.group(3):
            sections[m.group(1)] = int(m.group(2), 16)
    return sections


def check_image(elf):
    problems = []
    loaded = loaded_sections(elf)
    for name, size in loaded.items():
        if size and name.startswith(FORBIDDEN_SECTIONS):
            problems.append(f"section {name} is not empty")
    syms = elfsymbols.symbols(elf)
    ranges = []
    for start, end in ALLOWED:
        if start not in syms:
            problems.append(f"symbol {start} missing")
            continue
        lo = syms[start].value
        hi = syms[end].value if end else lo + syms[start].size
        ranges.append((lo, hi, start))
    for section, offset, kind, sym in relocations(elf):
        if section not in loaded:
            continue  # debugging information: never loaded
        if kind in ABSOLUTE and not any(lo <= offset < hi for lo, hi, _ in ranges):
            problems.append(f"absolute address ({kind} against {sym or '?'}) at 0x{offset:x} in {section}")
    return problems


def check_early(directory):
    problems = []
    for root, _, files in os.walk(directory):
        for name in sorted(files):
            if not name.endswith(".obj") and not name.endswith(".o"):
                continue
            path = os.path.join(root, name)
            for section, offset, kind, sym in relocations(path):
                if kind in THROUGH_GOT:
                    problems.append(f"{os.path.relpath(path, directory)}: {kind} against {sym} in "
                                    f"{section}+0x{offset:x}: reached through the pointer table "
                                    f"before the fix-up")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf")
    parser.add_argument("--early-objects", action="append", default=[],
                        help="a directory of objects that run before the fix-up (repeatable)")
    args = parser.parse_args()
    problems = check_image(args.elf)
    for directory in args.early_objects:
        problems += check_early(directory)
    for p in problems:
        print(f"BROKEN: {p}")
    if not problems:
        print("relocations: no absolute address outside the header, size, link and pointer tables")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
