#!/usr/bin/env python3
"""The layout reader and the relocation check catch broken images; the image
builder refuses bad kernels and bad output paths and then writes nothing."""
import argparse
import contextlib
import importlib.util
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import checkisa  # noqa: E402
import checkrelocs  # noqa: E402
import imginfo  # noqa: E402

ROOT = os.path.dirname(TOOLS)
ARGS = None


def patched(data, offset, fmt, value, *more):
    """`data` with `value` packed at `offset`; `more` holds further
    (offset, fmt, value) triples."""
    out = bytearray(data)
    for off, f, val in ((offset, fmt, value),) + tuple(zip(more[0::3], more[1::3], more[2::3])):
        struct.pack_into(f, out, off, val)
    return bytes(out)


def run_quietly(main, argv):
    """Runs a tool's main() in this process: (exit status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = main(argv)
    return status, out.getvalue(), err.getvalue()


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
            ("size word and .data past the end",
             patched(self.good, st + 8, "<I", len(self.good) + 0x100, 0x70, "<I", 0x7FFFF000),
             "decoded-size word"),
            ("index count past the file",
             patched(self.good, self.index_start() + 1, "<B", 0xFF), "XZ stream"),
        ]
        for name, data, text in cases:
            with self.subTest(name):
                problems = imginfo.check(data)
                self.assertTrue(any(text in p for p in problems), f"{name}: {problems}")

    def index_start(self):
        """Where the XZ index begins, from the stream footer's backward size."""
        end = struct.unpack_from("<I", self.good, self.size_table + 8)[0]
        return end - 12 - (struct.unpack_from("<I", self.good, end - 8)[0] + 1) * 4

    def test_random_damage_is_reported_never_raised(self):
        """Seeded truncations and byte flips: every truncation is reported,
        every flip in the header or PE header too (the entry point, which
        the file alone cannot pin, excepted), and the command line prints
        one BROKEN line a broken rule and exits non-zero exactly then."""
        rng = random.Random(9)
        payload_tail = self.index_start()
        hot = [(0, 0x140), (self.size_table, self.size_table + 28),
               (payload_tail - 16, payload_tail + 64)]
        entry_point = range(0x68, 0x6C)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "damaged.img")
            for i in range(600):
                data = bytearray(self.good)
                must_break = False
                if i % 3 == 0:
                    del data[rng.randrange(len(data)):]
                    must_break = True
                else:
                    for _ in range(rng.randint(1, 3)):
                        lo, hi = rng.choice(hot + [(0, len(data))])
                        at = rng.randrange(lo, hi)
                        data[at] ^= rng.randrange(1, 256)
                        must_break |= at < imginfo.HEAD_START and at not in entry_point
                data = bytes(data)
                with self.subTest(case=i, size=len(data)):
                    problems = imginfo.check(data)
                    if must_break:
                        self.assertTrue(problems)
                    with open(path, "wb") as f:
                        f.write(data)
                    for quiet in ([], ["--quiet"]):
                        status, out, _ = run_quietly(imginfo.main, ["--check", *quiet, path])
                        self.assertEqual(status, 1 if problems else 0)
                        self.assertEqual(out.count("BROKEN: "), len(problems))

    def test_expected_values_are_its_own(self):
        """A wrong value in include/boot_layout.h, shared by the image built
        from it, is still caught: the reader keeps its own literals."""
        st = self.size_table
        cases = [  # (constant, offset in the image, wrong value, reported text)
            ("HEADER_MAGIC", 0x24, 0x016F2819, "0x016f2818"),
            ("HEADER_MAGIC2", 0x34, 0x45454546, "0x45454545"),
            ("SIZE_TABLE_TAG", st + 4, 0x5A534C4C, "0x5a534c4b"),
            ("KERNEL_OFFSET", st + 16, 0x10000, "0x8000"),
            ("EARLY_HEAP_SIZE", st + 20, 0x20000, "0x10000"),
        ]
        for name, offset, wrong, text in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                reader = reader_with_layout(d, name, wrong)
                problems = reader.check(patched(self.good, offset, "<I", wrong))
                self.assertTrue(any(text in p for p in problems), problems)

    def test_decoded_size_read_bytewise(self):
        v = imginfo.describe(imginfo.Image(self.good))
        word = v["size_word"]
        self.assertEqual(v["decoded_size"], int.from_bytes(self.good[word:word + 4], "little"))


def reader_with_layout(d, name, value):
    """imginfo.py loaded from a copy of the tree under `d` whose
    boot_layout.h defines BOOT_<name> as `value`."""
    os.makedirs(os.path.join(d, "tools"))
    shutil.copytree(os.path.join(ROOT, "include"), os.path.join(d, "include"))
    header = os.path.join(d, "include", "boot_layout.h")
    with open(header) as f:
        text = f.read()
    with open(header, "w") as f:
        f.write(text.replace(f"#define BOOT_{name} ", f"#define BOOT_{name} 0x{value:X} //", 1))
    shutil.copy(os.path.join(TOOLS, "imginfo.py"), os.path.join(d, "tools"))
    spec = importlib.util.spec_from_file_location("imginfo_copy", os.path.join(d, "tools", "imginfo.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def tree(d):
    """Every path below `d` with the size of each file, to show that a
    refused build left nothing behind and changed nothing."""
    found = {}
    for parent, dirs, files in os.walk(d):
        for name in dirs:
            found[os.path.relpath(os.path.join(parent, name), d)] = "dir"
        for name in files:
            path = os.path.join(parent, name)
            found[os.path.relpath(path, d)] = os.path.getsize(path)
    return found


MKIMAGE = os.path.join(TOOLS, "mkimage.py")
DIRECTORY = object()  # a kernel path that names a directory


def mkimage(*args, tool=MKIMAGE, loader=True, **kw):
    """Runs the image builder; `loader` False leaves --loader and --ldscript
    to their defaults."""
    options = ["--loader", ARGS.loader, "--ldscript", os.path.join(ROOT, "head", "image.ld")] if loader else []
    return run([sys.executable, tool, *options, *args], **kw)


class ImageBuilder(unittest.TestCase):
    KERNEL = bytes(range(256)) * 16

    def assert_one_line(self, r, text):
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn(text, r.stderr)

    def refuse(self, kernel_bytes, bss, text):
        with tempfile.TemporaryDirectory() as d:
            kernel = os.path.join(d, "kernel.bin")
            if kernel_bytes is DIRECTORY:
                os.mkdir(kernel)
            elif kernel_bytes is not None:
                with open(kernel, "wb") as f:
                    if isinstance(kernel_bytes, int):
                        f.truncate(kernel_bytes)
                    else:
                        f.write(kernel_bytes)
            before = tree(d)
            r = mkimage("--kernel", kernel, "--bss", str(bss), "-o", os.path.join(d, "boot.img"))
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(text, r.stderr)
            self.assertEqual(tree(d), before)

    def test_refusals(self):
        limit = imginfo.KERNEL_MAX_FOOTPRINT
        self.refuse(None, 0, "not found")
        self.refuse(DIRECTORY, 0, "is a directory")
        self.refuse(b"", 0, "is empty")
        self.refuse(limit - 4095, 4096, "holds at most 33533952")
        self.refuse(limit + 1, 0, "holds at most")

    def test_bad_output_paths(self):
        """Each bad output gives one line naming it and leaves the
        directory as it was."""
        cases = [  # (name, directories, files, output, reported text)
            ("an existing directory", ["out"], [], "out", "'out' is a directory"),
            ("below a file", [], ["plain"], "plain/boot.img", "plain/boot.img"),
            ("deeper below a file", [], ["plain"], "plain/a/b/boot.img", "plain/a/b/boot.img"),
            ("the ELF's own name", [], [], "boot.elf", "the ELF"),
            ("the map's own name", [], [], "boot.map", "the map"),
            ("ELF name taken by a directory", ["boot.elf"], [], "boot.img", "'boot.elf' is a directory"),
            ("map name taken by a directory", ["boot.map"], [], "boot.img", "'boot.map' is a directory"),
        ]
        for name, dirs, files, output, text in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "kernel.bin"), "wb") as f:
                    f.write(self.KERNEL)
                for sub in dirs:
                    os.mkdir(os.path.join(d, sub))
                for sub in files:
                    open(os.path.join(d, sub), "w").close()
                before = tree(d)
                r = mkimage("--kernel", "kernel.bin", "-o", output, cwd=d)
                self.assert_one_line(r, text)
                self.assertEqual(tree(d), before)

    def test_writes_image_elf_and_map_only(self):
        """Missing directories are made, earlier outputs replaced, and no
        temporary file stays."""
        with tempfile.TemporaryDirectory() as d:
            kernel = os.path.join(d, "kernel.bin")
            with open(kernel, "wb") as f:
                f.write(self.KERNEL)
            out = os.path.join(d, "new", "sub")
            for _ in range(2):
                r = mkimage("--kernel", kernel, "--bss", "64", "-o", os.path.join(out, "boot.img"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(os.listdir(out)), ["boot.elf", "boot.img", "boot.map"])
            with open(os.path.join(out, "boot.img"), "rb") as f:
                self.assertEqual(imginfo.check(f.read(), kernel=self.KERNEL, bss=64), [])

    def test_failed_rename_leaves_nothing(self):
        """A rename that fails after the others went through takes back
        what this run placed and removes its temporary files."""
        import mkimage as builder
        real_replace = os.replace
        for fail_at in range(3):
            with self.subTest(rename=fail_at), tempfile.TemporaryDirectory() as d:
                kernel = os.path.join(d, "kernel.bin")
                with open(kernel, "wb") as f:
                    f.write(self.KERNEL)
                calls = []

                def replace(src, dst):
                    calls.append(dst)
                    if len(calls) > fail_at:
                        raise OSError(28, "No space left on device", dst)
                    real_replace(src, dst)
                before = tree(d)
                with mock.patch.object(builder.os, "replace", replace):
                    status, _, err = run_quietly(builder.main, [
                        "--kernel", kernel, "--loader", ARGS.loader, "-o", os.path.join(d, "out", "boot.img")])
                self.assertEqual(status, 1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("No space left on device", err)
                self.assertEqual(tree(d), before)

    def test_defaults_are_the_builds_own(self):
        """With --loader and --ldscript left out, a copy of the tree that was
        built links against its own build/target and head/image.ld, from
        any working directory; an unbuilt copy says to run the build."""
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "tree")
            os.makedirs(os.path.join(root, "tools"))
            os.makedirs(os.path.join(root, "head"))
            for name in ("mkimage.py", "imginfo.py"):
                shutil.copy(os.path.join(TOOLS, name), os.path.join(root, "tools"))
            shutil.copytree(os.path.join(ROOT, "include"), os.path.join(root, "include"))
            shutil.copy(os.path.join(ROOT, "head", "image.ld"), os.path.join(root, "head"))
            work = os.path.join(d, "work")
            os.mkdir(work)
            with open(os.path.join(work, "kernel.bin"), "wb") as f:
                f.write(self.KERNEL)
            tool = os.path.join(root, "tools", "mkimage.py")

            before = tree(d)
            r = mkimage("--kernel", "kernel.bin", "--bss", "64", "-o", "boot.img", tool=tool, loader=False, cwd=work)
            self.assert_one_line(r, "run scripts/build.sh")
            self.assertEqual(tree(d), before)

            os.makedirs(os.path.join(root, "build", "target"))
            shutil.copy(ARGS.loader, os.path.join(root, "build", "target", "libxzboot_loader.a"))
            r = mkimage("--kernel", "kernel.bin", "--bss", "64", "-o", "boot.img", tool=tool, loader=False, cwd=work)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(work, "boot.img"), "rb") as f:
                self.assertEqual(imginfo.check(f.read(), kernel=self.KERNEL, bss=64), [])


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
        .fpu vfpv3
        vmov s0, r0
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
        "movw", "ubfx", "dmb", "vmov", "hint nop", "msr (banked register)"]} | {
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
