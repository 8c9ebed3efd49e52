#!/usr/bin/env python3
"""Check that the loader holds no instruction newer than ARMv4 where it runs
on every processor.

The image runs on ARMv4 cores (no bx, no Thumb), so every routine is built
for ARMv4 in ARM state; instructions of later architectures may appear only
in the routines that run on the processors having them (the ARMv6 cache
routines, the HYP stub, the UEFI hand-over and the loader stub's cache
clean, which runs only under UEFI and so only on ARMv7), in the ARMv7 cache
routines only what the ARMv6 cores that also run them have, and in the
HYP-only branches of three routines that every processor runs, which may
hold just the one instruction that the branch needs. Objects and archives are
disassembled with objdump; a data word inside a routine is read as an
instruction too unless a pc-relative load reads it (a literal pool).

    checkisa.py libxzboot_loader.a [more objects or archives]
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

import elfsymbols

CROSS = os.environ.get("XZBOOT_CROSS", "arm-none-eabi-")
CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"

# Mnemonics (without condition) that ARMv4 lacks, by the architecture that
# brought them.
NEWER = [
    ("ARMv4T", r"bx"),
    ("ARMv5T", r"blx|clz|bkpt|cdp2|ldc2l?|stc2l?|mcr2|mrc2"),
    ("ARMv5TE", r"ldrd|strd|pld|mcrr|mrrc|q(?:d?add|d?sub)|smla[bt][bt]|smlaw[bt]|smlal[bt][bt]"
                r"|smul[bt][bt]|smulw[bt]"),
    ("ARMv5TEJ", r"bxj"),
    ("ARMv6", r"ldrex[bhd]?|strex[bhd]?|clrex|rev|rev16|revsh|[su]xta?b(?:16)?|[su]xta?h|sel"
              r"|[su]sat(?:16)?|pkhbt|pkhtb|cps|cpsi[de]|srs(?:ia|ib|da|db)?|rfe(?:ia|ib|da|db)?"
              r"|setend|umaal|smlsl?d|smlal?d|sm[ua]sd|smuad|smm(?:ul|la|ls)r?|usada?8"
              r"|(?:s|q|sh|u|uq|uh)(?:add16|add8|sub16|sub8|asx|sax|addsubx|subaddx)"
              r"|mcrr2|mrrc2"),
    ("ARMv6T2", r"movw|movt|ubfx|sbfx|bfi|bfc|rbit|mls|ldrh?t|strht|ldrs[bh]t"),
    ("ARMv7", r"dmb|dsb|isb|pli|pldw|sdiv|udiv|smc"),
    ("virtualization", r"eret|hvc"),
    # Soft float keeps these out; a flags change that let them in would
    # fault wherever the firmware or the core has no floating point unit.
    ("VFP/Advanced SIMD", r"v[a-z0-9.]+"),
]
NEWER_MNEMONIC = re.compile(
    r"^(?:%s)(?:%s)?$" % ("|".join(f"(?P<g{i}>{alts})" for i, (_, alts) in enumerate(NEWER)), CONDITIONS))

# Encodings the mnemonic does not tell apart (objdump calls mov r0, r0 "nop"
# too): the hint space (nop, yield, wfe, wfi, sev, dbg; ARMv6K) and the
# banked-register forms of mrs/msr (virtualization).
HINT = (0x0FFFFF00, 0x0320F000)
BANKED_MRS_MSR = (0x0F9002F0, 0x01000200)

ANY = "any"
# The ARMv7 cache routines run on the ARMv6 cores of the CPUID scheme
# (ARM1176, ARM11MPCore) too: they may hold what ARMv6K has, and isb only
# in the branches that ARMv6 never takes (its SCTLR bit 5 reads as one).
ARMV6K = frozenset({"ARMv4T", "ARMv5T", "ARMv5TE", "ARMv5TEJ", "ARMv6", "ARMv6K"})
ARMV7_ON_ARMV6 = (ARMV6K, {"isb"})
# Routine -> what it may hold beyond ARMv4: ANY for routines that run only
# on newer processors, (architectures, instructions) for those that older
# ones run too, else the instructions of its HYP-only branch.
NEWER_CORES = {
    "boot_v6_caches_enable": ANY,
    "boot_v6_caches_clean": ANY,
    "boot_v7_caches_enable": ARMV7_ON_ARMV6,
    "boot_v7_caches_disable": ARMV7_ON_ARMV6,
    "boot_v7_caches_clean": ARMV7_ON_ARMV6,
    "boot_hyp_vector_table": ANY,
    "boot_hyp_call_handler": ANY,
    "boot_hyp_hvbar_write": ANY,
    "boot_hyp_jump_call": ANY,
    "boot_hyp_mmu_off_then_jump": ANY,
    "boot_uefi_handover": ANY,
    "stub_clean_to_coherency": ANY,
    "boot_entry": {"eret", "msr (banked register)"},
    "boot_fixup_entry": {"hvc"},
    "boot_hyp_stub_setup": {"isb"},
}

LINE = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)")
LITERAL_LOAD = re.compile(r"\[pc(?:, #-?\d+)?\].*@ ([0-9a-f]+) ")
LABEL = re.compile(r"^[0-9a-f]+ <([^>]+)>:$")
MEMBER = re.compile(r"^(\S+):\s+file format")


def newer_than_armv4(word, mnemonic):
    """(architecture, instruction) when the instruction is newer, else None."""
    if word & HINT[0] == HINT[1]:
        return "ARMv6K", "hint " + mnemonic
    if word & BANKED_MRS_MSR[0] == BANKED_MRS_MSR[1]:
        return "virtualization", mnemonic + " (banked register)"
    m = NEWER_MNEMONIC.match(mnemonic)
    if not m:
        return None
    group = next(i for i in range(len(NEWER)) if m.group(f"g{i}"))
    return NEWER[group][0], m.group(f"g{group}")


def allowed(routine, instruction, architecture):
    rule = NEWER_CORES.get(routine)
    if rule == ANY:
        return True
    if isinstance(rule, tuple):
        architectures, instructions = rule
        return architecture in architectures or instruction in instructions
    return rule is not None and instruction in rule


def thumb_code(path):
    """Members whose symbol table marks Thumb code ($t): ARMv4 has no Thumb."""
    return sorted(member for member, found in elfsymbols.members(path)
                  if any(elfsymbols.is_mapping_symbol(s.name) and s.name[1] == "t" for s in found))


def functions(path):
    """Names of the routines (function symbols) in the objects."""
    return {s.name for _, found in elfsymbols.members(path) for s in found if s.kind == elfsymbols.STT_FUNC}


def decoded(words):
    """The mnemonic of each word, read as an ARM instruction."""
    if not words:
        return []
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(b"".join(struct.pack("<I", w) for w in words))
        f.flush()
        out = subprocess.run([CROSS + "objdump", "-D", "-b", "binary", "-m", "arm", f.name],
                             capture_output=True, text=True, check=True).stdout
    mnemonics = {int(m.group(1), 16) // 4: m.group(3) for m in map(LINE.match, out.splitlines()) if m}
    return [mnemonics.get(i, ".word") for i in range(len(words))]


def code_lines(path):
    """(member, routine, address, word, mnemonic) for every word of code.
    A data word inside a routine counts as code unless a pc-relative load
    reads it (a literal pool): .word can encode any instruction."""
    out = subprocess.run([CROSS + "objdump", "-d", path], capture_output=True, text=True,
                         check=True).stdout
    routines = functions(path)
    sections = []  # per section: (lines, literal addresses)
    member, routine = path, "?"
    for line in out.splitlines():
        m = MEMBER.match(line)
        if m:
            member, routine = m.group(1), "?"
            continue
        if line.startswith("Disassembly of section"):
            sections.append(([], set()))
            routine = "?"
            continue
        m = LABEL.match(line)
        if m:
            routine = m.group(1)
            continue
        m = LINE.match(line)
        if not m or not sections:
            continue
        literal = LITERAL_LOAD.search(line)
        if literal:
            sections[-1][1].add(int(literal.group(1), 16))
        sections[-1][0].append((member, routine, int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
    data = [(i, j) for i, (lines, literals) in enumerate(sections) for j, row in enumerate(lines)
            if row[4] == ".word" and row[1] in routines and row[2] not in literals]
    words = decoded([sections[i][0][j][3] for i, j in data])
    for (i, j), mnemonic in zip(data, words):
        row = sections[i][0][j]
        sections[i][0][j] = row[:4] + (mnemonic,)
    for lines, _ in sections:
        yield from lines


def findings(path):
    """(member, routine, address, instruction, architecture) for every
    instruction newer than ARMv4 that its routine may not hold."""
    for member, routine, address, word, mnemonic in code_lines(path):
        if mnemonic.startswith("."):
            continue  # data: a literal pool or outside any routine
        found = newer_than_armv4(word, mnemonic)
        if found and not allowed(routine, found[1], found[0]):
            yield member, routine, address, found[1], found[0]


def check(path):
    problems = [f"{member}: Thumb code" for member in thumb_code(path)]
    for member, routine, address, instruction, architecture in findings(path):
        problems.append(f"{member}: {instruction} ({architecture}) in {routine} at 0x{address:x}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+", help="objects or archives")
    args = parser.parse_args()
    problems = []
    for path in args.paths:
        problems += check(path)
    for p in problems:
        print(f"BROKEN: {p}")
    if not problems:
        print("instruction set: ARMv4 everywhere outside the routines of newer processors")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
