#!/usr/bin/env python3
"""The layout reader and the relocation check catch broken images; the image
builder refuses bad kernels and then writes nothing."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import checkisa  # noqa: E402
import checkrelocs  # noqa: E402
import imginfo  # noqa: E402

ARGS = None


def patched(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


class LayoutReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.image, "rb") as f:
            cls.good = f.read()
        cls.size_table = struct.unpack_from("<I", cls.good, 0x38)[0]

    def test_good_image_holds(self):
        self.assertEqual(imginfo.check(self.good), [])

    def test_broken_images_are_caught(self):
        st = self.size_table
        cases = [
            ("MZ pair", patched(self.good, 0, "<I", 0xE1A00000), "cancelling pair"),
            ("second pair word", patched(self.good, 4, "<I", 0xE2255A4E), "cancelling pair"),
            ("no-op", patched(self.good, 0x10, "<I", 0), "six no-ops"),
            ("branch target", patched(self.good, 0x20, "<I", 0xEA0003F7), "branch to 0x1000"),
            ("magic", patched(self.good, 0x24, "<I", 0x016F2819), "0x016f2818"),
            ("end address", patched(self.good, 0x2C, "<I", len(self.good) - 0x200), "file size"),
            ("endianness", patched(self.good, 0x30, ">I", 0x04030201), "01 02 03 04"),
            ("e_lfanew", patched(self.good, 0x3C, "<I", 0x80), "e_lfanew"),
            ("entry length", patched(self.good, st, "<I", 5), "6-word entry"),
            ("table end", patched(self.good, st + 24, "<I", 3), "6-word entry"),
            ("size word offset", patched(self.good, st + 8, "<I", st + 100), "XZ stream"),
            ("machine", patched(self.good, 0x44, "<H", 0x14C), "Machine"),
            ("SizeOfImage", patched(self.good, 0x90, "<I", struct.unpack_from("<I", self.good, 0x90)[0] + 0x200),
             "SizeOfImage"),
            ("odd entry", patched(self.good, 0x68, "<I", struct.unpack_from("<I", self.good, 0x68)[0] | 1), "odd"),
            ("data raw size", patched(self.good, 0x110 + 16, "<I", 0x400), "SizeOfRawData"),
            ("fill nop", patched(self.good, 0x138, "<I", 0), "no-ops"),
            ("truncated", self.good[:-0x200], "file size"),
        ]
        for name, data, text in cases:
            with self.subTest(name):
                problems = imginfo.check(data)
                self.assertTrue(any(text in p for p in problems), f"{name}: {problems}")

    def test_decoded_size_read_bytewise(self):
        v = imginfo.describe(imginfo.Image(self.good))
        word = v["size_word"]
        self.assertEqual(v["decoded_size"], int.from_bytes(self.good[word:word + 4], "little"))


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class ImageBuilder(unittest.TestCase):
    def refuse(self, kernel_bytes, bss, text):
        with tempfile.TemporaryDirectory() as d:
            kernel = os.path.join(d, "kernel.bin")
            if kernel_bytes is not None:
                with open(kernel, "wb") as f:
                    if isinstance(kernel_bytes, int):
                        f.truncate(kernel_bytes)
                    else:
                        f.write(kernel_bytes)
            out = os.path.join(d, "boot.img")
            r = run([sys.executable, os.path.join(TOOLS, "mkimage.py"), "--kernel", kernel,
                     "--bss", str(bss), "--loader", ARGS.loader,
                     "--ldscript", os.path.join(TOOLS, "..", "head", "image.ld"), "-o", out])
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(text, r.stderr)
            self.assertEqual(sorted(os.listdir(d)), ["kernel.bin"] if kernel_bytes is not None else [])

    def test_refusals(self):
        limit = imginfo.KERNEL_MAX_FOOTPRINT
        self.refuse(None, 0, "not found")
        self.refuse(b"", 0, "is empty")
        self.refuse(limit - 4095, 4096, "holds at most 33533952")
        self.refuse(limit + 1, 0, "holds at most")


class RelocationCheck(unittest.TestCase):
    """An ELF with one absolute word in code is refused; the same words in
    the pointer table pass."""

    SOURCE = """
        .section .text
        .global boot_header, boot_text_start, boot_size_table, boot_link_table
        .global boot_global_pointer_table, boot_global_pointer_table_end
boot_header: .word boot_header
boot_text_start:
code:   ldr r0, 1f
        bx lr
1:      .word {target}
        .type boot_size_table, %object
boot_size_table: .word 0
        .size boot_size_table, 4
        .type boot_link_table, %object
boot_link_table: .word boot_link_table
        .size boot_link_table, 4
        .data
boot_global_pointer_table: .word code
boot_global_pointer_table_end:
"""

    def build(self, d, target):
        src, obj, elf = (os.path.join(d, n) for n in ("t.S", "t.o", "t.elf"))
        with open(src, "w") as f:
            f.write(self.SOURCE.format(target=target))
        subprocess.run([checkrelocs.CROSS + "gcc", "-c", "-o", obj, src], check=True)
        subprocess.run([checkrelocs.CROSS + "ld", "--emit-relocs", "-o", elf, obj], check=True,
                       capture_output=True)
        return elf

    def test_absolute_word_in_code_is_caught(self):
        with tempfile.TemporaryDirectory() as d:
            problems = checkrelocs.check_image(self.build(d, "code"))
            self.assertTrue(any("absolute address" in p for p in problems), problems)

    def test_relative_word_passes(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(checkrelocs.check_image(self.build(d, "code - .")), [])


class InstructionSetCheck(unittest.TestCase):
    """Every instruction newer than ARMv4 is caught in a routine that runs on
    every processor; the routines of newer processors keep theirs, the
    HYP-only branches only their one instruction; literal words that look
    like code and ARMv4's own instructions pass."""

    SOURCE = """
        .syntax unified
        .arch armv7-a
        .arch_extension virt
        .arm
        .global every_core, boot_v7_caches_enable, boot_fixup_entry, boot_hyp_stub_setup
every_core:
        mov r0, r0
        ldrh r0, [r1]
        ldrsb r0, [r1]
        umull r0, r1, r2, r3
        mrs r0, cpsr
        msr spsr_cxsf, r0
        mov pc, lr
        bx lr
        blx r3
        clz r0, r1
        ldrd r2, r3, [r0]
        strdne r2, r3, [r0]
        pld [r0]
        qadd r0, r1, r2
        smulbb r0, r1, r2
        ldrex r0, [r1]
        rev r0, r1
        uxtb r0, r1
        movw r0, #1
        ubfx r0, r1, #2, #3
        dmb
        .inst 0xe320f000
        msr ELR_hyp, r0
        ldr r0, 1f
1:      .word 0xe12fff1e
boot_v7_caches_enable:
        isb
        dsb
        bx lr
boot_fixup_entry:
        hvc #0
        eret
boot_hyp_stub_setup:
        isb
        clz r0, r0
        .thumb
        .global thumb_routine
        .type thumb_routine, %function
thumb_routine:
        bx lr
"""

    EXPECTED = {("every_core", i) for i in [
        "bx", "blx", "clz", "ldrd", "strd", "pld", "qadd", "smulbb", "ldrex", "rev", "uxtb",
        "movw", "ubfx", "dmb", "hint nop", "msr (banked register)"]} | {
        ("boot_fixup_entry", "eret"), ("boot_hyp_stub_setup", "clz")}

    def test_fixture_findings(self):
        with tempfile.TemporaryDirectory() as d:
            src, obj = os.path.join(d, "isa.S"), os.path.join(d, "isa.o")
            with open(src, "w") as f:
                f.write(self.SOURCE)
            subprocess.run([checkisa.CROSS + "gcc", "-c", "-o", obj, src], check=True)
            found = {(routine, instruction)
                     for _, routine, _, instruction, _ in checkisa.findings(obj)}
            self.assertEqual(found, self.EXPECTED)
            self.assertEqual(checkisa.thumb_code(obj), [obj])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--loader", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
