#!/usr/bin/env python3
"""The layout reader and the relocation check catch broken images; the image
builder refuses bad kernels, inputs and output paths, and when refused or
stopped writes nothing and leaves nothing behind; the ELF symbol reader
agrees with nm and refuses damaged files in one error."""
import argparse
import contextlib
import hashlib
import importlib.util
import io
import os
import random
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import checkisa  # noqa: E402
import checkrelocs  # noqa: E402
import elfsymbols  # noqa: E402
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


def assemble(d, source, name="fixture"):
    """An ARM object assembled from `source` in `d`."""
    src, obj = os.path.join(d, name + ".S"), os.path.join(d, name + ".o")
    with open(src, "w") as f:
        f.write(source)
    subprocess.run([checkisa.CROSS + "gcc", "-c", "-o", obj, src], check=True)
    return obj


def bounded_memory():
    """In the child: 1 GiB of address space, so that reading a file whole
    ends in a MemoryError instead of taking the machine's memory."""
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


HUGE = 64 << 30  # a sparse file of 64 GiB: nothing reads it whole


def sample_elf():
    return os.path.splitext(ARGS.image)[0] + ".elf"


class LayoutReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.image, "rb") as f:
            cls.good = f.read()
        cls.size_table = struct.unpack_from("<I", cls.good, 0x38)[0]
        cls.size_word = struct.unpack_from("<I", cls.good, cls.size_table + 8)[0]
        cls.symbols = elfsymbols.values(sample_elf())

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
            ("decoded size one more than the index states",
             patched(self.good, self.size_word, "<I", self.decoded_size() + 1), "index states"),
            ("decoded size one less", patched(self.good, self.size_word, "<I", self.decoded_size() - 1),
             "index states"),
            ("decoded size's top byte", patched(self.good, self.size_word + 3, "<B", 0x80), "index states"),
        ]
        for name, data, text in cases:
            with self.subTest(name):
                problems = imginfo.check(data)
                self.assertTrue(any(text in p for p in problems), f"{name}: {problems}")

    def index_start(self):
        """Where the XZ index begins, from the stream footer's backward size."""
        end = self.size_word
        return end - 12 - (struct.unpack_from("<I", self.good, end - 8)[0] + 1) * 4

    def decoded_size(self):
        return int.from_bytes(self.good[self.size_word:self.size_word + 4], "little")

    def test_rules_with_the_elf(self):
        """With the link's symbols the entry point is pinned to the stub's
        entry; the sound image and its own ELF agree."""
        self.assertEqual(imginfo.check(self.good, symbols=self.symbols), [])
        ep = struct.unpack_from("<I", self.good, 0x68)[0]
        cases = [  # (name, image, symbols changed by, reported text)
            ("entry one word after the stub's", patched(self.good, 0x68, "<I", ep + 4), {}, "stub_image_entry"),
            ("entry one word before", patched(self.good, 0x68, "<I", ep - 4), {}, "stub_image_entry"),
            ("stub's entry elsewhere", self.good, {"stub_image_entry": 8}, "stub_image_entry"),
            ("BSS not at the file's end", self.good, {"boot_bss_start": 8}, "end of the file"),
            ("pointer table not first", self.good, {"boot_global_pointer_table": 4}, "first in .data"),
        ]
        for name, data, moved, text in cases:
            with self.subTest(name):
                symbols = {k: v + moved.get(k, 0) for k, v in self.symbols.items()}
                problems = imginfo.check(data, symbols=symbols)
                self.assertTrue(any(text in p for p in problems), problems)

    def test_random_damage_is_reported_never_raised(self):
        """Seeded truncations and byte flips: every truncation is reported,
        every flip in the header or PE header too (the entry point, which
        the file alone cannot pin, only with the ELF's symbols), and in the
        decoded-size word, and the command line prints one BROKEN line a
        broken rule and exits non-zero exactly then."""
        rng = random.Random(9)
        payload_tail = self.index_start()
        hot = [(0, 0x140), (self.size_table, self.size_table + 28),
               (payload_tail - 16, payload_tail + 64)]
        entry_point = range(0x68, 0x6C)
        size_word = range(self.size_word, self.size_word + 4)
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
                        must_break |= at < imginfo.HEAD_START and at not in entry_point or at in size_word
                data = bytes(data)
                with self.subTest(case=i, size=len(data)):
                    problems = imginfo.check(data)
                    if must_break:
                        self.assertTrue(problems)
                    if data[:0x6C] != self.good[:0x6C]:
                        self.assertTrue(imginfo.check(data, symbols=self.symbols))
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

    def test_loader_own_bytes(self):
        """The loader's figure leaves out the stream, its size word and the
        fill after the payload and after .data; the limit holds at the
        figure and not one byte below; without the ELF it is refused."""
        elf, symbols = sample_elf(), self.symbols
        own = imginfo.own_loader_bytes(symbols)
        start, end = imginfo.describe(imginfo.Image(self.good))["stream"]
        payload_fill = symbols["boot_data_start"] - (end + 4)
        data_fill = symbols["boot_image_end"] - symbols["boot_data_end"]
        self.assertEqual(own + (end - start) + 4 + payload_fill + data_fill, len(self.good))
        cases = [  # (limit, exit status, reported text)
            (own, 0, f"the loader's own bytes: {own}"),
            (own - 1, 1, f"the loader's own bytes are {own}, more than {own - 1}"),
        ]
        for limit, status, text in cases:
            with self.subTest(limit=limit):
                got, out, _ = run_quietly(imginfo.main, [
                    "--check", "--max-loader-bytes", str(limit), "--elf", elf, ARGS.image])
                self.assertEqual(got, status, out)
                self.assertIn(text, out)
        got, _, err = run_quietly(imginfo.main, ["--check", "--max-loader-bytes", str(own), ARGS.image])
        self.assertEqual((got, err), (1, "imginfo: --max-loader-bytes needs --elf\n"))

    def test_decoded_size_read_bytewise(self):
        v = imginfo.describe(imginfo.Image(self.good))
        word = v["size_word"]
        self.assertEqual(v["decoded_size"], int.from_bytes(self.good[word:word + 4], "little"))


IMGINFO = os.path.join(TOOLS, "imginfo.py")


def write(d, name, data):
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class LayoutReaderCommand(unittest.TestCase):
    """imginfo.py as a program: one line for what it cannot read, and quiet
    when its reader has gone."""

    def imginfo(self, *args, **kw):
        return run([sys.executable, IMGINFO, *args], **kw)

    def assert_refused(self, r, *texts):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        for text in texts:
            self.assertIn(text, r.stderr)

    def test_elf_that_cannot_serve(self):
        """An ELF that is missing, unreadable, damaged or another program's
        is named in one line, with what is wrong, before any layout."""
        with open(sample_elf(), "rb") as f:
            elf = f.read()
        with tempfile.TemporaryDirectory() as d:
            cases = [  # (name, the ELF given, reported texts)
                ("missing", os.path.join(d, "missing.elf"), ["cannot read the ELF", "No such file"]),
                ("a directory", d, ["cannot read the ELF", "Is a directory"]),
                ("garbage", write(d, "garbage.elf", bytes(range(256)) * 4), ["not an ELF file"]),
                ("cut in half", write(d, "half.elf", elf[:len(elf) // 2]), ["past the end of the file"]),
                ("a 64-bit program", os.path.realpath(sys.executable), ["not a 32-bit little-endian ELF"]),
                ("another program's object", assemble(d, ".global other\nother: bx lr\n"),
                 ["lacks the loader's symbols boot_bss_start, boot_bss_end"]),
                ("a loader without the stub",
                 write(d, "nostub.elf", elf.replace(b"stub_image_entry", b"stub_image_entrx")),
                 ["lacks the loader's symbols stub_image_entry:"]),
            ]
            for name, path, texts in cases:
                with self.subTest(name):
                    r = self.imginfo("--check", "--elf", path, ARGS.image)
                    self.assert_refused(r, f"the ELF {path!r}", *texts)

    def test_image_is_read_within_a_bound(self):
        """A file larger than any image, or endless, is refused in one line
        without reading it whole: under a 1 GiB memory limit, in seconds."""
        with tempfile.TemporaryDirectory() as d:
            huge = os.path.join(d, "huge.img")
            with open(huge, "wb") as f:
                f.truncate(HUGE)
            cases = [("endless", "/dev/zero", "goes on past"), ("64 GiB", huge, f"holds {HUGE} bytes")]
            for name, path, text in cases:
                for check in ([], ["--check"]):
                    with self.subTest(name, check=check):
                        r = self.imginfo(*check, path, preexec_fn=bounded_memory, timeout=60)
                        self.assert_refused(r, repr(path), text, "the largest image")

    def test_stops_quietly_when_its_reader_left(self):
        """As under `| head -1`, the pipe's reader is gone before the first
        line: no word on stderr, and the status is the check's own."""
        with tempfile.TemporaryDirectory() as d:
            with open(ARGS.image, "rb") as f:
                broken = write(d, "broken.img", patched(f.read(), 0x24, "<I", 0))
            cases = [  # (arguments, status)
                ([ARGS.image], 0),
                (["--check", ARGS.image], 0),
                (["--check", "--elf", sample_elf(), ARGS.image], 0),
                (["--check", "--quiet", broken], 1),
                (["--check", broken], 1),
                ([broken], 0),
            ]
            for args, status in cases:
                with self.subTest(args=args):
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    try:
                        r = subprocess.run([sys.executable, IMGINFO, *args], stdout=write_end,
                                           stderr=subprocess.PIPE, text=True, timeout=60)
                    finally:
                        os.close(write_end)
                    self.assertEqual((r.returncode, r.stderr), (status, ""))


class ElfSymbolReader(unittest.TestCase):
    """The symbols of an object and of an archive's members, as nm lists
    them, and one error naming the file for every damage."""

    SOURCE = """
        .syntax unified
        .arch armv7-a
        .arm
        .global arm_routine
        .type arm_routine, %function
arm_routine:
        bx lr
        .size arm_routine, . - arm_routine
        .word 0x12345678
        .thumb
        .global thumb_routine
        .type thumb_routine, %function
thumb_routine:
        bx lr
        .size thumb_routine, . - thumb_routine
        .data
        .type local_word, %object
local_word:
        .word external_word
        .size local_word, 4
        .weak weak_word
        .type weak_word, %object
weak_word:
        .word 0
        .size weak_word, 4
        .global absolute_value
        .set absolute_value, 0x1234
"""
    EXPECTED = {  # name: (value, size, in code)
        "arm_routine": (0, 4, True), "thumb_routine": (9, 2, True), "local_word": (0, 4, False),
        "weak_word": (4, 4, False), "absolute_value": (0x1234, 0, False)}
    LONG_NAME = "a_member_with_a_long_name.o"

    def found(self, path):
        return {n: (s.value, s.size, s.code) for n, s in elfsymbols.symbols(path).items()}

    def test_object(self):
        with tempfile.TemporaryDirectory() as d:
            obj = assemble(d, self.SOURCE)
            self.assertEqual(self.found(obj), self.EXPECTED)
            self.assertEqual(elfsymbols.undefined(obj), ["external_word"])
            self.assertEqual(elfsymbols.value(obj, "absolute_value"), 0x1234)
            with self.assertRaisesRegex(elfsymbols.ElfError, "lacks missing_symbol"):
                elfsymbols.value(obj, "missing_symbol")
            (member, entries), = elfsymbols.members(obj)
            self.assertEqual(member, obj)
            self.assertEqual({s.name for s in entries if elfsymbols.is_mapping_symbol(s.name)},
                             {"$a", "$t", "$d"})

    def test_archive(self):
        """Each member by its name, the long one through the archive's name
        table, and the archive's symbol index passed over."""
        with tempfile.TemporaryDirectory() as d:
            obj = assemble(d, self.SOURCE, "short")
            shutil.copy(obj, os.path.join(d, self.LONG_NAME))
            archive = os.path.join(d, "lib.a")
            subprocess.run([checkisa.CROSS + "ar", "rcs", archive, obj, os.path.join(d, self.LONG_NAME)],
                           check=True, cwd=d)
            self.assertEqual([m for m, _ in elfsymbols.members(archive)],
                             [f"{archive}(short.o)", f"{archive}({self.LONG_NAME})"])
            self.assertEqual(self.found(archive), self.EXPECTED)
            self.assertEqual(len(elfsymbols.defined(archive)), 2 * len(self.EXPECTED))

    def test_agrees_with_nm(self):
        """The loader archive and a linked image: the same defined symbols
        at the same values as nm lists, those nm puts in code in code, and
        the same undefined ones."""
        for path in (ARGS.loader, sample_elf()):
            with self.subTest(path):
                listed, in_code, undefined = [], set(), set()
                out = subprocess.run([checkisa.CROSS + "nm", path], capture_output=True, text=True,
                                     check=True).stdout
                for fields in (line.split() for line in out.splitlines()):
                    if len(fields) == 3:
                        listed.append((fields[2], int(fields[0], 16)))
                        if fields[1] in "Tt":
                            in_code.add(fields[2])
                    elif len(fields) == 2:
                        undefined.add(fields[1])
                defined = elfsymbols.defined(path)
                self.assertTrue(listed)
                self.assertEqual(sorted((s.name, s.value) for s in defined), sorted(listed))
                self.assertLessEqual(in_code, {s.name for s in defined if s.code})
                self.assertEqual(set(elfsymbols.undefined(path)), undefined)

    def test_damaged_files(self):
        with tempfile.TemporaryDirectory() as d:
            with open(assemble(d, self.SOURCE), "rb") as f:
                obj = f.read()
            shoff, = struct.unpack_from("<I", obj, 0x20)
            shnum, = struct.unpack_from("<H", obj, 0x30)
            symtab = next(shoff + 40 * i for i in range(shnum)
                          if struct.unpack_from("<I", obj, shoff + 40 * i + 4)[0] == 2)
            symbols_at, = struct.unpack_from("<I", obj, symtab + 16)

            def member(name, data, magic=b"`\n", size=None):
                size = len(data) if size is None else size
                return f"{name:<16}{0:<12}{0:<6}{0:<6}{644:<8}{size:<10}".encode() + magic + data

            cases = [  # (name, contents, reported text)
                ("empty", b"", "not an ELF file"),
                ("text", b"no ELF here\n" * 10, "not an ELF file"),
                ("64-bit class", patched(obj, 4, "<B", 2), "not a 32-bit little-endian"),
                ("big-endian", patched(obj, 5, "<B", 2), "not a 32-bit little-endian"),
                ("section table past the end", patched(obj, 0x20, "<I", len(obj)), "section header table lies past"),
                ("short section headers", patched(obj, 0x2E, "<H", 20), "too short"),
                ("no symbol table", patched(obj, symtab + 4, "<I", 1), "no symbol table"),
                ("string table out of range", patched(obj, symtab + 24, "<I", 999), "names no string table"),
                ("symbol table past the end", patched(obj, symtab + 20, "<I", 1 << 30), "symbol table lies past"),
                ("a name outside the strings", patched(obj, symbols_at + 16, "<I", 1 << 30),
                 "outside the string table"),
                ("a truncated member", b"!<arch>\n" + member("t.o/", obj[:100], size=len(obj)), "lies past"),
                ("a member cut short before the next",
                 b"!<arch>\n" + member("t.o/", obj[:100]) + member("u.o/", obj), "t.o)': the section header"),
                ("a damaged member header", b"!<arch>\n" + member("t.o/", obj, magic=b"XX"), "damaged member header"),
                ("a long name outside the table", b"!<arch>\n" + member("/999", obj), "long name"),
                ("a member that is no ELF", b"!<arch>\n" + member("t.txt/", b"text\n\n"), "t.txt)': not an ELF"),
            ] + [(f"cut at {cut}", obj[:cut], "") for cut in range(0, len(obj), 13)]
            for name, data, text in cases:
                with self.subTest(name):
                    path = write(d, "damaged", data)
                    with self.assertRaises(elfsymbols.ElfError) as caught:
                        elfsymbols.symbols(path)
                    self.assertIn(repr(path)[:-1], str(caught.exception))
                    self.assertIn(text, str(caught.exception))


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
    """Every path below `d` with its inode and type, and for all but
    directories (whose times tell of files made and taken back) its size
    and time of change, the contents of each file up to 64 MiB (the huge
    sparse ones only by those) and the target of each link, to show that a
    refused build left nothing behind and changed nothing."""
    found = {}
    for parent, dirs, files in os.walk(d):
        for name in dirs:
            st = os.lstat(os.path.join(parent, name))
            found[os.path.relpath(os.path.join(parent, name), d)] = (st.st_ino, st.st_mode)
        for name in files:
            path = os.path.join(parent, name)
            st = os.lstat(path)
            what = None
            if stat.S_ISREG(st.st_mode) and st.st_size <= 64 << 20:
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            elif stat.S_ISLNK(st.st_mode):
                what = os.readlink(path)
            found[os.path.relpath(path, d)] = (st.st_ino, st.st_mode, st.st_size, st.st_mtime_ns, what)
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
        directory, and what its links point to, as they were."""
        cases = [  # (name, what to make first, output, reported text)
            ("an existing directory", [("dir", "out")], "out", "'out' is a directory"),
            ("below a file", [("file", "plain")], "plain/boot.img", "plain/boot.img"),
            ("deeper below a file", [("file", "plain")], "plain/a/b/boot.img", "plain/a/b/boot.img"),
            ("the ELF's own name", [], "boot.elf", "the ELF"),
            ("the map's own name", [], "boot.map", "the map"),
            ("ELF name taken by a directory", [("dir", "boot.elf")], "boot.img", "'boot.elf' is a directory"),
            ("map name taken by a directory", [("dir", "boot.map")], "boot.img", "'boot.map' is a directory"),
            ("a new directory's name", [], "newdir/", "'newdir/' names a directory"),
            ("an existing directory's name", [("dir", "out")], "out/", "'out/' names a directory"),
            ("this directory", [], ".", "'.' names a directory"),
            ("a FIFO", [("fifo", "boot.img")], "boot.img", "'boot.img' is a FIFO"),
            ("ELF name taken by a FIFO", [("fifo", "boot.elf")], "boot.img", "'boot.elf' is a FIFO"),
            ("map name taken by a FIFO", [("fifo", "boot.map")], "boot.img", "'boot.map' is a FIFO"),
            ("a link to /dev/null", [("link", "boot.img", os.devnull)], "boot.img",
             "'boot.img' is a character device"),
            ("ELF name a link to /dev/null", [("link", "boot.elf", os.devnull)], "boot.img",
             "'boot.elf' is a character device"),
            ("a device node", [("device", "boot.img")], "boot.img", "'boot.img' is a character device"),
            ("a socket", [("socket", "boot.img")], "boot.img", "'boot.img' is a socket"),
        ]
        for name, made, output, text in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d, contextlib.ExitStack() as keep:
                write(d, "kernel.bin", self.KERNEL)
                for kind, sub, *target in made:
                    path = os.path.join(d, sub)
                    if kind == "dir":
                        os.mkdir(path)
                    elif kind == "file":
                        open(path, "w").close()
                    elif kind == "fifo":
                        os.mkfifo(path)
                    elif kind == "link":
                        os.symlink(target[0], path)
                    elif kind == "socket":
                        keep.enter_context(socket.socket(socket.AF_UNIX)).bind(path)
                    else:  # the null device's own numbers
                        try:
                            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
                        except PermissionError:
                            self.skipTest("making a device node needs root")
                before, null_before = tree(d), os.stat(os.devnull)
                r = mkimage("--kernel", "kernel.bin", "-o", output, cwd=d)
                self.assert_one_line(r, text)
                self.assertEqual(tree(d), before)
                self.assertEqual(os.stat(os.devnull), null_before)

    def test_outputs_that_are_inputs(self):
        """An output that is an input, by its name or through a link, is
        refused in one line and every file stays as it was."""
        cases = [  # (name, kernel, output, extra options, reported text)
            ("image is the kernel", "self.bin", "self.bin", [], "image 'self.bin' is the kernel"),
            ("ELF beside is the kernel", "boot.elf", "boot.img", [], "ELF 'boot.elf' written beside"),
            ("map beside is the kernel", "boot.map", "boot.img", [], "map 'boot.map' written beside"),
            ("image is the loader", "kernel.bin", "my.a", ["--loader", "my.a"], "is the loader 'my.a'"),
            ("ELF beside is the loader", "kernel.bin", "my.img", ["--loader", "my.elf"], "is the loader 'my.elf'"),
            ("image is the linker script", "kernel.bin", "my.ld", ["--ldscript", "my.ld"],
             "is the linker script 'my.ld'"),
            ("map beside is the linker script", "kernel.bin", "my.img", ["--ldscript", "my.map"],
             "is the linker script 'my.map'"),
            ("image a hard link to the kernel", "kernel.bin", "hard.img", [], "image 'hard.img' is the kernel"),
            ("image a symbolic link to the kernel", "kernel.bin", "soft.img", [], "image 'soft.img' is the kernel"),
            ("ELF beside a hard link to the loader", "kernel.bin", "loader.img", ["--loader", "my.a"],
             "ELF 'loader.elf' written beside the image is the loader 'my.a'"),
            ("kernel named through another path", "kernel.bin", "./sub/../kernel.bin", [], "is the kernel"),
        ]
        for name, kernel, output, extra, text in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                def at(sub):
                    return os.path.join(d, sub)
                for sub in {kernel, "kernel.bin"}:
                    with open(at(sub), "wb") as f:
                        f.write(self.KERNEL)
                os.mkdir(at("sub"))
                for sub in ("my.a", "my.elf"):
                    shutil.copyfile(ARGS.loader, at(sub))
                for sub in ("my.ld", "my.map"):
                    shutil.copyfile(os.path.join(ROOT, "head", "image.ld"), at(sub))
                os.link(at("kernel.bin"), at("hard.img"))
                os.link(at("my.a"), at("loader.elf"))
                os.symlink("kernel.bin", at("soft.img"))
                before = tree(d)
                r = mkimage("--kernel", kernel, "-o", output, *extra, cwd=d)
                self.assert_one_line(r, text)
                self.assertIn("itself", r.stderr)
                self.assertEqual(tree(d), before)

    def test_output_is_the_trees_layout_header(self):
        """The header that the linker script includes is an input too: in a
        copy of the tree, an output there is refused and the copy stays."""
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "tree")
            os.makedirs(os.path.join(root, "head"))
            shutil.copytree(TOOLS, os.path.join(root, "tools"))
            shutil.copytree(os.path.join(ROOT, "include"), os.path.join(root, "include"))
            shutil.copy(os.path.join(ROOT, "head", "image.ld"), os.path.join(root, "head"))
            write(d, "kernel.bin", self.KERNEL)
            before = tree(d)
            r = mkimage("--kernel", "kernel.bin", "-o", os.path.join(root, "include", "boot_layout.h"),
                        tool=os.path.join(root, "tools", "mkimage.py"), cwd=d)
            self.assert_one_line(r, "is the layout header")
            self.assertEqual(tree(d), before)

    def test_kernel_is_judged_before_it_is_read(self):
        """A kernel beyond the window, however large or endless, is refused
        in one line without reading it whole: under a 1 GiB memory limit
        and in a few seconds."""
        cases = [  # (name, kernel path or a size to make, reported text)
            ("endless", "/dev/zero", "is longer than 33533952 bytes"),
            ("64 GiB", HUGE, f"kernel of {HUGE} bytes"),
        ]
        for name, kernel, text in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                if isinstance(kernel, int):
                    with open(os.path.join(d, "kernel.bin"), "wb") as f:
                        f.truncate(kernel)
                    kernel = os.path.join(d, "kernel.bin")
                before = tree(d)
                r = mkimage("--kernel", kernel, "-o", os.path.join(d, "boot.img"),
                            preexec_fn=bounded_memory, timeout=60)
                self.assert_one_line(r, text)
                self.assertIn("holds at most", r.stderr)
                self.assertEqual(tree(d), before)

    def test_bss_values(self):
        """--bss takes a count of bytes in ASCII digits, decimal or 0x/0o/0b;
        anything else is refused in one line and nothing is written."""
        cases = [  # (value, reported text)
            ("-5", "must not be negative"),
            ("-0x10", "must not be negative"),
            ("-1", "must not be negative"),
            ("1_000", "not a number: '1_000'"),
            ("0x_10", "not a number"),
            ("\u0661\u0662", "not a number"),            # Arabic-Indic digits
            ("\uff11\uff12", "not a number"),            # full-width digits
            ("12a", "not a number"),
            (" 12", "not a number"),
            ("", "not a number"),
        ]
        for value, text in cases:
            with self.subTest(value=value), tempfile.TemporaryDirectory() as d:
                write(d, "kernel.bin", self.KERNEL)
                before = tree(d)
                r = mkimage("--kernel", "kernel.bin", "--bss", value, "-o", "boot.img", cwd=d)
                self.assert_one_line(r, text)
                self.assertIn("--bss", r.stderr)
                self.assertEqual(tree(d), before)
        r = mkimage("--help")
        help_text = " ".join(r.stdout.split())
        self.assertIn("size in bytes of the kernel's zero-initialised data", help_text)
        self.assertIn("(default: 0)", help_text)

    def test_wrong_loader(self):
        """An archive that is not this tree's loader is named in one line,
        before any link, and nothing is written."""
        foreign = ".global other\nother: bx lr\n"
        cases = [  # (name, what the archive is made of, reported text)
            ("a text file", b"no archive at all\n", "not an ELF file"),
            ("an empty archive", b"!<arch>\n", "it lacks boot_header"),
            ("another program's archive", foreign, "it lacks boot_header, boot_entry"),
            ("the kernel binary", None, "not an ELF file"),
        ]
        for name, made, text in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                write(d, "kernel.bin", self.KERNEL)
                archive = os.path.join(d, "other.a")
                if made is None:
                    archive = os.path.join(d, "kernel.bin")
                elif isinstance(made, bytes):
                    with open(archive, "wb") as f:
                        f.write(made)
                else:
                    with tempfile.TemporaryDirectory() as scratch:
                        obj = assemble(scratch, made)
                        subprocess.run([checkisa.CROSS + "ar", "rcs", archive, obj], check=True)
                before = tree(d)
                r = mkimage("--kernel", "kernel.bin", "-o", "boot.img", "--loader", archive, loader=False, cwd=d)
                self.assert_one_line(r, f"loader {archive!r} is not this tree's loader")
                self.assertIn(text, r.stderr)
                self.assertEqual(tree(d), before)

    def test_stop_signals_take_back_the_work(self):
        """Stopped while the assembler runs, by Ctrl-C, a terminal closed or a
        job cancelled: one line, the shell's status for the signal, no work
        directory left in TMPDIR and the earlier outputs untouched."""
        cases = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]
        for signum, status in cases:
            with self.subTest(signum.name), tempfile.TemporaryDirectory() as top:
                work, tmp, fake = (os.path.join(top, n) for n in ("work", "tmp", "fake"))
                for sub in (work, tmp, fake):
                    os.mkdir(sub)
                started = os.path.join(fake, "started")
                with open(os.path.join(fake, "arm-none-eabi-gcc"), "w") as f:
                    f.write(f"#!/bin/sh\n: > '{started}'\nexec sleep 60\n")
                os.chmod(os.path.join(fake, "arm-none-eabi-gcc"), 0o755)
                write(work, "kernel.bin", self.KERNEL)
                for old in ("boot.img", "boot.elf", "boot.map"):
                    with open(os.path.join(work, old), "w") as f:
                        f.write("an earlier build\n")
                before = tree(work)
                env = dict(os.environ, TMPDIR=tmp, XZBOOT_CROSS=os.path.join(fake, "arm-none-eabi-"))
                p = subprocess.Popen(
                    [sys.executable, MKIMAGE, "--loader", ARGS.loader, "--kernel", "kernel.bin", "-o", "boot.img"],
                    cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    # as a shell starts a program in the foreground
                    preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL)
                                        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)])
                deadline = time.monotonic() + 30
                while not os.path.exists(started) and p.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertTrue(os.path.exists(started), "the fake assembler never ran")
                self.assertEqual(os.listdir(tmp)[0][:7], "xzboot-", "the work directory is in TMPDIR")
                p.send_signal(signum)
                out, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, status, err)
                self.assertEqual(err.splitlines(), [f"mkimage: stopped by {signum.name}; nothing written"])
                self.assertEqual(out, "")
                self.assertEqual(os.listdir(tmp), [])
                self.assertEqual(tree(work), before)

    def test_stop_during_the_clean_up(self):
        """A stop signal that comes while the work directory is removed, the
        outputs already in place: the removal ends all the same, and the run
        with the signal's status and one line saying what was written."""
        DRIVER = ("import os, shutil, signal, sys\n"
                  "sys.path.insert(0, sys.argv[1])\n"
                  "import mkimage\n"
                  "real = shutil.rmtree\n"
                  "def rmtree(path, **kw):\n"
                  "    os.kill(os.getpid(), int(sys.argv[2]))\n"
                  "    real(path, **kw)\n"
                  "shutil.rmtree = rmtree\n"
                  "sys.exit(mkimage.main(sys.argv[3:]))\n")
        for signum, status in [(signal.SIGTERM, 143), (signal.SIGINT, 130)]:
            with self.subTest(signum.name), tempfile.TemporaryDirectory() as top:
                work, tmp = os.path.join(top, "work"), os.path.join(top, "tmp")
                os.mkdir(work)
                os.mkdir(tmp)
                write(work, "kernel.bin", self.KERNEL)
                r = subprocess.run([sys.executable, "-c", DRIVER, TOOLS, str(int(signum)), "--loader", ARGS.loader,
                                    "--kernel", "kernel.bin", "-o", "boot.img"],
                                   cwd=work, env=dict(os.environ, TMPDIR=tmp), capture_output=True, text=True)
                line = f"mkimage: stopped by {signum.name}; the image, its ELF and its map are written"
                self.assertEqual((r.returncode, r.stderr.splitlines()), (status, [line]), r.stderr)
                self.assertEqual(os.listdir(tmp), [])
                self.assertTrue(os.path.exists(os.path.join(work, "boot.img")))

    def test_any_tmpdir(self):
        """A TMPDIR whose path holds quotes, backslashes or spaces builds as
        any other, and is left empty."""
        for name in ['q"uote', "back\\slash", "both \\\" and a space", "trailing\\"]:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                tmp = os.path.join(d, name)
                os.mkdir(tmp)
                write(d, "kernel.bin", self.KERNEL)
                r = mkimage("--kernel", "kernel.bin", "--bss", "64", "-o", "boot.img", cwd=d,
                            env=dict(os.environ, TMPDIR=tmp))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.listdir(tmp), [])
                with open(os.path.join(d, "boot.img"), "rb") as f:
                    self.assertEqual(imginfo.check(f.read(), kernel=self.KERNEL, bss=64), [])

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
            for name in ("mkimage.py", "imginfo.py", "elfsymbols.py"):
                shutil.copy(os.path.join(TOOLS, name), os.path.join(root, "tools"))
            shutil.copytree(os.path.join(ROOT, "include"), os.path.join(root, "include"))
            shutil.copy(os.path.join(ROOT, "head", "image.ld"), os.path.join(root, "head"))
            work = os.path.join(d, "work")
            os.mkdir(work)
            write(work, "kernel.bin", self.KERNEL)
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
        .word {after_table}
        .type boot_link_table, %object
boot_link_table: .word boot_link_table
        .size boot_link_table, 4
        .data
boot_global_pointer_table: .word code
boot_global_pointer_table_end:
"""

    def build(self, d, target, after_table="0"):
        src, obj, elf = (os.path.join(d, n) for n in ("t.S", "t.o", "t.elf"))
        with open(src, "w") as f:
            f.write(self.SOURCE.format(target=target, after_table=after_table))
        subprocess.run([checkrelocs.CROSS + "gcc", "-c", "-o", obj, src], check=True)
        subprocess.run([checkrelocs.CROSS + "ld", "--emit-relocs", "-o", elf, obj], check=True,
                       capture_output=True)
        return elf

    def test_absolute_words(self):
        """An absolute word is caught in code and in the first word past an
        allowed range (the range's end is exclusive); relative words pass."""
        cases = [  # (name, word in code, word right after the size table, where caught)
            ("absolute in code", "code", "0", "code"),
            ("absolute right after the size table", "code - .", "code", "after"),
            ("relative words only", "code - .", "code - .", None),
        ]
        for name, target, after_table, where in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                elf = self.build(d, target, after_table)
                syms = elfsymbols.symbols(elf)
                table = syms["boot_size_table"]
                at = {"code": syms["code"].value + 8, "after": table.value + table.size}.get(where)
                problems = checkrelocs.check_image(elf)
                if at is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertTrue(any(f"absolute address (R_ARM_ABS32 against .text) at 0x{at:x} in"
                                        in p for p in problems), problems)


class InstructionSetCheck(unittest.TestCase):
    """Every instruction newer than ARMv4 is caught in a routine that runs on
    every processor, also when a .word inside the routine encodes it; the
    routines of newer processors keep theirs, the ARMv7 cache routines only
    what ARMv6 cores have and isb, the HYP-only branches only their one
    instruction; literal words that look like code and ARMv4's own
    instructions pass."""

    SOURCE = """
        .syntax unified
        .arch armv7-a
        .arch_extension virt
        .arm
        .macro routine name
        .global \\name
        .type \\name, %function
\\name:
        .endm
        routine every_core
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
        ldr r1, 2f
1:      .word 0xe12fff1e
2:      .word 0xe16f0f11
        routine word_encoded
        mov r0, r0
        .word 0xe16f0f11
        mov pc, lr
        routine boot_v7_caches_enable
        isb
        rev r0, r1
        wfi
        bx lr
        routine boot_v7_caches_clean
        isb
        ubfx r0, r1, #2, #3
        dsb
        routine boot_entry
        eret
        msr ELR_hyp, r0
        clz r0, r1
        routine boot_fixup_entry
        hvc #0
        eret
        routine boot_hyp_stub_setup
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
        ("word_encoded", "clz"), ("boot_v7_caches_clean", "ubfx"), ("boot_v7_caches_clean", "dsb"),
        ("boot_entry", "clz"), ("boot_fixup_entry", "eret"), ("boot_hyp_stub_setup", "clz")}

    def test_fixture_findings(self):
        with tempfile.TemporaryDirectory() as d:
            obj = assemble(d, self.SOURCE, "isa")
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
