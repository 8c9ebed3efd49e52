#!/usr/bin/env python3
"""Read the processor table back out of a built boot image and check it.

The rows are decoded from the image file itself (id, mask, and for each slot
either a return or the routine its branch lands on, named through the ELF's
symbols), then compared with the table below, which is written down here
independently of the assembly. Processor IDs, both those of the emulated
processors and ones made up to reach every row, are then looked up in the
decoded table the way the dispatcher does (first row whose masked ID bits
match).

    check_cache_table.py --image IMG --elf ELF
"""
import argparse
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import elfsymbols  # noqa: E402

ROWS = 19
ROW_SIZE = 20
RETURN = 0xE1A0F00E            # mov pc, lr

G_EN = "boot_mmu_generic_caches_enable"
G_DIS = "boot_mmu_generic_caches_disable"
G_CLEAN = "boot_mmu_generic_caches_clean"
V5TEJ_CLEAN = "boot_v5tej_caches_clean"
NONE = None

# (id, mask, enable, disable, clean), row 1 first.
EXPECTED = [
    (0x41000000, 0xFF00F000, NONE, NONE, NONE),
    (0x41007000, 0xFFF8FE00, NONE, NONE, NONE),
    (0x41807200, 0xFFFFFF00, G_EN, G_DIS, NONE),
    (0x41007400, 0xFF00FF00, "boot_mpu_unified_caches_enable", "boot_mpu_unified_caches_disable",
     "boot_mpu_unified_caches_clean"),
    (0x41009400, 0xFF00FF00, "boot_mpu_split_caches_enable", "boot_mpu_split_caches_disable",
     "boot_mpu_split_caches_clean"),
    (0x41069260, 0xFF0FFFF0, G_EN, G_DIS, V5TEJ_CLEAN),
    (0x00007000, 0x0000F000, NONE, NONE, NONE),
    (0x4401A100, 0xFFFFFFE0, G_EN, G_DIS, G_CLEAN),
    (0x6901B110, 0xFFFFFFF0, G_EN, G_DIS, G_CLEAN),
    (0x56056900, 0xFFFFFF00, G_EN, G_DIS, G_CLEAN),
    (0x56158000, 0xFFFFF000, G_EN, G_DIS, V5TEJ_CLEAN),
    (0x56050000, 0xFF0F0000, G_EN, G_DIS, V5TEJ_CLEAN),
    (0x66015261, 0xFF01FFF1, "boot_fa526_caches_enable", G_DIS, "boot_fa526_caches_clean"),
    (0x00020000, 0x000F0000, G_EN, G_DIS, G_CLEAN),
    (0x00050000, 0x000F0000, G_EN, G_DIS, G_CLEAN),
    (0x00060000, 0x000F0000, G_EN, G_DIS, V5TEJ_CLEAN),
    (0x0007B000, 0x000FF000, "boot_v6_caches_enable", G_DIS, "boot_v6_caches_clean"),
    (0x000F0000, 0x000F0000, "boot_v7_caches_enable", "boot_v7_caches_disable",
     "boot_v7_caches_clean"),
    (0x00000000, 0x00000000, NONE, NONE, NONE),
]

# (MIDR, expected row, why). The first group are the emulated processors.
MIDR_CASES = [
    (0x41069265, 6, "arm926"),
    (0x41059461, 5, "arm946, split protection unit"),
    (0x4106A262, 16, "arm1026: architecture 6 (v5TEJ), part 0xA26 is not row 6's 0x926"),
    (0x4117B363, 17, "arm1136, ARMv6"),
    (0x410FB767, 18, "arm1176: CPUID scheme (architecture 0xF), so not the 0x7B row"),
    (0x410FB022, 18, "arm11mpcore: CPUID scheme, bits 15:12 = 0"),
    (0x410FC080, 18, "cortex-a8, ARMv7"),
    (0x411FC153, 18, "cortex-r5, ARMv7 without VMSA"),
    (0x69054110, 15, "pxa270: implementer 0x69 but not row 9's 0x1B11x part; architecture 5"),
    (0x414FC0F0, 18, "cortex-a15, ARMv7"),
    (0x4401A11B, 8, "sa1100, ARMv4 StrongARM"),
    (0x6901B119, 9, "sa1110, ARMv4 StrongARM"),
    (0x54029252, 14, "ti925t: architecture 2 (ARMv4T)"),
    # Rows that no emulated processor reaches.
    (0x41000100, 1, "0x41, bits 15:12 = 0 (pre-ARM7)"),
    (0x41007100, 2, "0x41, 0x70xx with architecture bit 19 clear (ARM7)"),
    (0x41807200, 3, "0x41 0x807200 (ARM720T)"),
    (0x41807210, 3, "row 3 ignores the revision byte"),
    (0x41007400, 4, "0x41 0x74xx (unified protection unit)"),
    (0x41129400, 5, "0x41 0x94xx with other variant/architecture bits"),
    (0x41059400, 5, "0x94xx with architecture 5 also matching row 15"),
    (0x41019460, 5, "0x94xx with architecture 1"),
    (0x41F69260, 6, "0x926x any variant"),
    (0x42067000, 7, "any implementer with bits 15:12 = 7"),
    (0x4401A100, 8, "implementer 0x44 (SA-110 class)"),
    (0x4401A11F, 8, "row 8 ignores the low five bits"),
    (0x6901B110, 9, "implementer 0x69 0x1B11x (SA-1110 class)"),
    (0x6901B11F, 9, "row 9 ignores the low nibble"),
    (0x56056910, 10, "implementer 0x56 0x0569xx"),
    (0x56158A00, 11, "implementer 0x56 0x158xxx"),
    (0x56A5F000, 12, "implementer 0x56, architecture 5, rest free"),
    (0x66015261, 13, "implementer 0x66 (FA526)"),
    (0x66FF526F, 13, "row 13 ignores the bits outside 0xFF01FFF1"),
    (0x51020000, 14, "architecture 2 (ARMv4)"),
    (0x12350000, 15, "architecture 5, any implementer"),
    (0x00060000, 16, "architecture 6, nothing else"),
    (0x0007B000, 17, "architecture 7 with 0xB000"),
    (0x0007C000, 19, "architecture 7 with 0xC000: no ARMv6 row"),
    (0xFF0F0000, 18, "CPUID scheme, any implementer"),
    (0x51040000, 19, "implementer 0x51, architecture 4, bits 15:12 not 7"),
    (0x00000000, 19, "all zero"),
]


def function_symbols(elf):
    """address -> name, and name -> (address, size), for the ELF's sized
    symbols in code; of several names at one address the first by name."""
    by_address, by_name = {}, {}
    for symbol in sorted(elfsymbols.defined(elf), key=lambda s: s.name):
        if symbol.code and symbol.size:
            by_address.setdefault(symbol.value, symbol.name)
            by_name[symbol.name] = (symbol.value, symbol.size)
    return by_address, by_name


def word(image, address):
    return struct.unpack_from("<I", image, address)[0]


def branch_target(instruction, address):
    """Where an unconditional ARM `b` at address goes, or None."""
    if instruction & 0xFF000000 != 0xEA000000:
        return None
    offset = instruction & 0x00FFFFFF
    if offset & 0x00800000:
        offset -= 1 << 24
    return (address + 8 + (offset << 2)) & 0xFFFFFFFF


def decode_table(image, table, names):
    rows = []
    for r in range(ROWS):
        base = table + r * ROW_SIZE
        slots = []
        for s in range(3):
            at = base + 8 + 4 * s
            instruction = word(image, at)
            if instruction == RETURN:
                slots.append(NONE)
                continue
            target = branch_target(instruction, at)
            slots.append(names.get(target, f"<0x{instruction:08x} at 0x{at:x}>"))
        rows.append((word(image, base), word(image, base + 4), *slots))
    return rows


def first_match(rows, midr):
    for number, row in enumerate(rows, 1):
        if (midr ^ row[0]) & row[1] == 0:
            return number
    return None


class CacheTable(unittest.TestCase):
    image = elf = None

    @classmethod
    def setUpClass(cls):
        with open(cls.image, "rb") as f:
            cls.data = f.read()
        cls.names, cls.symbols = function_symbols(cls.elf)
        cls.table = cls.symbols["boot_cpu_cache_table"][0]
        cls.rows = decode_table(cls.data, cls.table, cls.names)

    def test_rows_match_the_processor_table(self):
        self.assertEqual(self.symbols["boot_cpu_cache_table"][1], ROWS * ROW_SIZE)
        for number, (got, want) in enumerate(zip(self.rows, EXPECTED), 1):
            with self.subTest(row=number):
                self.assertEqual(got[:2], want[:2], "id and mask")
                self.assertEqual(got[2:], want[2:], "enable, disable, clean slots")

    def test_processor_ids_pick_their_rows(self):
        for midr, row, why in MIDR_CASES:
            with self.subTest(midr=f"0x{midr:08x}", why=why):
                self.assertEqual(first_match(self.rows, midr), row)

    def test_dispatcher_reaches_the_table(self):
        # ldr r10, [pc, #n]; add r10, pc, r10: the literal plus the add's pc
        # must be the table, or every lookup reads the wrong rows.
        start, size = self.symbols["boot_cache_routine_select"]
        words = [word(self.data, a) for a in range(start, start + size, 4)]
        ldr = next(i for i, w in enumerate(words) if w & 0xFFFFF000 == 0xE59FA000)
        self.assertEqual(words[ldr + 1], 0xE08FA00A, "add r10, pc, r10 after the load")
        literal = start + 4 * ldr + 8 + (words[ldr] & 0xFFF)
        add_pc = start + 4 * (ldr + 1) + 8
        self.assertEqual((word(self.data, literal) + add_pc) & 0xFFFFFFFF, self.table)

    def test_layout_of_the_cleaned_stretch(self):
        # The UEFI re-entry cleans from the lookup on: the table and every
        # disable and clean routine must lie after it, the enable side before.
        lookup = self.symbols["boot_cache_routine_select"][0]
        self.assertLess(lookup, self.table)
        late = {n for row in EXPECTED for n in row[3:] if n}
        early = {n for row in EXPECTED for n in row[2:3] if n}
        early |= {"boot_page_table_build", "boot_mmu_switch_on", "boot_caches_enable",
                  "boot_caches_disable", "boot_caches_clean"}
        end = self.symbols.get("boot_hyp_handover_vectors", (1 << 32, 0))[0]
        for name in sorted(late):
            with self.subTest(routine=name):
                self.assertTrue(self.table + ROWS * ROW_SIZE <= self.symbols[name][0] < end)
        for name in sorted(early):
            with self.subTest(routine=name):
                self.assertLess(self.symbols[name][0], lookup)

    def test_alignment_rules(self):
        self.assertEqual(self.symbols["boot_hyp_vector_table"][0] % 32, 0)
        # The control-register write of the switch-on step sits on a 32-byte
        # boundary, followed by its read-back and the return computed from it.
        start, size = self.symbols["boot_mmu_switch_on"]
        words = {a: word(self.data, a) for a in range(start, start + size, 4)}
        write = [a for a, w in words.items() if w & 0xFFFF0FFF == 0xEE010F10]
        self.assertEqual(len(write), 1, "one SCTLR write")
        at = write[0]
        rt = (words[at] >> 12) & 0xF
        self.assertEqual(at % 32, 0)
        self.assertEqual(words[at + 4], 0xEE110F10 | rt << 12, "read-back of SCTLR")
        self.assertEqual(words[at + 8], 0xE04EF020 | rt, "sub pc, lr, rt, lsr #32")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--elf", required=True)
    args, rest = parser.parse_known_args()
    CacheTable.image, CacheTable.elf = args.image, args.elf
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
