#!/usr/bin/env python3
"""Boot a boot image once under QEMU and judge the test kernel's report.

A boot passes only when QEMU ends with status 0 (the test kernel's own
checks: checksum, r0, MMU and data cache off, HYP controls) AND every
expectation given here holds for the "XZTK key=value" report. With --halt
the boot passes only when the message appears on the console, the test
kernel never reports, and the halt's "System halted" shows once and last.

    run_boot.py --machine virt --cpu cortex-a15 --kernel testkernel.img \\
        --expect mode=svc --expect load=0x40008000 --table v7

Placements QEMU cannot make are set up with --load FILE@ADDR (any file at
any address) and --starter STARTER@ADDR, which enters --enter with --r1,
--r2 in --mode; boot data can be built per run (--tags, --dts, --virt-dtb).
With --elf, the image's link symbols may stand in addresses
(IMAGE@0x40100000-boot_placement_check), and so may decoded_size, the size
that the image's own decoded-size word gives; --copy checks which copy of
the image ran its fix-up, by the stack it left, and --caches when the
head switched the caches on, from QEMU's log of the blocks it ran.
Every boot's memory controls (SCTLR's A, W and TRE, DACR, TTBCR) are judged
against what the processor's row of the cache table leaves after the start
that --mode set up.
"""
import argparse
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "cache_table"))
import elfsymbols  # noqa: E402
# The processor table as written down apart from the assembly: which
# routines a processor's row runs decides what its boot leaves.
from check_cache_table import EXPECTED as CACHE_ROWS, first_match  # noqa: E402

REPORT = re.compile(r"^XZTK (\w+)=(\S+)\s*$", re.M)
# A text value: quoted, every byte outside printable ASCII, '"' and '\'
# written as \xHH.
TEXT_REPORT = re.compile(r'^XZTK (\w+)="(.*)"\s*$', re.M)
TEXT_ESCAPE = re.compile(r"\\x([0-9a-f]{2})")
MODES = {"usr": 0x10, "svc": 0x13, "hyp": 0x1A}
STARTER_MAGIC = 0x54535A58
STARTER_MODES = {"reset": 0, "svc-irq": 1, "user": 2, "hyp-dirty": 3, "fiq": 4, "svc-dirty": 5}
STARTER_WORDS = {"image": 0x08, "r1": 0x0C, "r2": 0x10, "mode": 0x14,
                 "copy_from": 0x1C, "copy_size": 0x20}
# Only the FIQ start reads these; other starters keep words of their own there.
STARTER_FIQ_WORDS = {"bank_r8": 0x24, "bank_r9": 0x28}

# First-level section entries that the boot's flat table holds.
TABLE_WINDOW_FLAGS = {"generic": 0xC1E, "v7": 0xC0E}
TABLE_UNCACHED = 0xC12
TABLE_WINDOW_SIZE = 0x10000000

# The move above the decoded kernel: destination = (kernel address +
# decoded size + gap) rounded down, the copy starting at the run address
# of the restart point rounded down to 32 bytes.
MOVE_GAP = 0x900
MOVE_ALIGN = 0x100
MOVE_SOURCE_ALIGN = 32
# A block that QEMU's exec log names: "Trace 0: host [cs_base/pc/flags/cflags]".
EXEC_TRACE = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", re.M)
ADDRESS_TERM = re.compile(r"\s*([+-]?)\s*([A-Za-z_][A-Za-z0-9_]*|0[xX][0-9a-fA-F]+|[0-9]+)")

# The halt's last words, after which it spins; how long the console is
# still read after them, to see anything that follows.
HALTED = "System halted"
HALT_LINGER = 0.5

# What the enable routines write: DACR with domain 0 client (ARMv7 with a
# VMSA) or all manager (the routines that share the generic switch-on);
# the TTBCR bits that the ARMv7 enable clears (the long-descriptor format,
# walks through TTBR0 off, the split).
V7_ENABLE = "boot_v7_caches_enable"
V6_ENABLE = "boot_v6_caches_enable"
V7_DISABLE = "boot_v7_caches_disable"
MANAGER_ENABLES = ("boot_mmu_generic_caches_enable", V6_ENABLE, "boot_fa526_caches_enable")
DACR_D0_CLIENT = 0xFFFFFFFD
DACR_ALL_MANAGER = 0xFFFFFFFF
TTBCR_V7_CLEARED = 0x80000017
TTBCR_V6_CLEARED = 0x17          # ARMv6 has no format bit
# The memory controls a start leaves (the reset's, or the dirty SVC start's,
# which sets only what the processor has: TEX remap from VMSAv7 on, the
# TTBCR split from VMSAv6 on; an ARMv6 counts as VMSAv6).
DIRTY_TTBCR = 7
VMSA_V6 = 2
VMSA_V7 = 3
MIDR_ARCH_CPUID = 0xF
MIDR_ARCH_V6 = 0x7

# QEMU's RAM starts zeroed; this is what memory holds instead when a test
# must show that the boot does not rely on that.
DIRT_BYTE = b"\xa5"

ATAG_CORE = 0x54410001
ATAG_MEM = 0x54410002
ATAG_NONE = 0


class Failure(Exception):
    pass


def number(text):
    return int(text, 0)


def placed(text):
    """FILE@ADDR; an ADDR that names the image's symbols stays text until
    parse_args resolves it."""
    path, sep, addr = text.rpartition("@")
    if not sep or not path:
        raise argparse.ArgumentTypeError(f"expected FILE@ADDRESS, got {text!r}")
    try:
        return path, int(addr, 0)
    except ValueError:
        return path, addr


def address(text, symbols):
    """A sum of numbers and link symbols, such as 0x40100000-boot_entry."""
    if isinstance(text, int):
        return text
    pos, value = 0, 0
    while pos < len(text):
        m = ADDRESS_TERM.match(text, pos)
        if not m or (pos and not m.group(1)):
            raise Failure(f"bad address {text!r}")
        term = m.group(2)
        if term[0].isdigit():
            term = int(term, 0)
        elif symbols is None:
            raise Failure(f"address {text!r} names a symbol: --elf is needed")
        elif term not in symbols:
            raise Failure(f"the image has no symbol {term!r}")
        else:
            term = symbols[term]
        value += -term if m.group(1) == "-" else term
        pos = m.end()
    return value & 0xFFFFFFFF


def expectation(text):
    key, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    if key == "mode" and value in MODES:
        return key, MODES[value]
    try:
        return key, int(value, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {value!r}")


def text_expectation(text):
    """KEY=TEXT, compared byte for byte (the report's bytes read as Latin-1)."""
    key, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected KEY=TEXT, got {text!r}")
    return key, value.encode().decode("latin-1")


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--qemu", default="qemu-system-arm")
    p.add_argument("--machine", required=True, help="-M value, e.g. virt,virtualization=on")
    p.add_argument("--cpu", required=True)
    p.add_argument("--memory", help="-m value (default: 512 on virt, 128 elsewhere)")
    p.add_argument("--icount", action="store_true",
                   help="one timer tick per instruction, so the report's count is the boot's length")
    p.add_argument("--kernel", help="image started by QEMU itself (-kernel)")
    p.add_argument("--append", help="-append of QEMU (with --kernel): its tree's /chosen bootargs, "
                                    "which the report must hold unchanged")
    p.add_argument("--load", type=placed, action="append", default=[], help="FILE@ADDR placed in RAM")
    p.add_argument("--dirty-after-load", type=number, metavar="BYTES",
                   help="fill BYTES right after the first --load file with a non-zero pattern, "
                        "so that an image there finds its BSS, stack and heap not zero")
    p.add_argument("--starter", type=placed, help="STARTER@ADDR: the starter, run first")
    p.add_argument("--enter", type=number, help="address the starter enters")
    p.add_argument("--image", type=placed,
                   help="IMAGE@ADDR: staged at --staging, copied to ADDR by the starter and entered there")
    p.add_argument("--staging", type=number, help="where --image waits to be copied")
    p.add_argument("--r1", type=number, default=0)
    p.add_argument("--r2", type=number, default=0)
    p.add_argument("--mode", choices=STARTER_MODES, default="reset")
    p.add_argument("--bank-r8", type=number,
                   help="with --mode fiq: r8 of the bank that the other modes share (default 0)")
    p.add_argument("--bank-r9", type=number, help="the same for r9")
    p.add_argument("--tags", type=number, metavar="ADDR",
                   help="write a boot tag list (core, memory of -m at RAM start, none) at ADDR")
    p.add_argument("--tags-memory", type=number, default=0, help="RAM start named in the tag list")
    p.add_argument("--dts", type=placed, help="SOURCE@ADDR: compiled with dtc and placed")
    p.add_argument("--virt-dtb", metavar="ADDR", type=number,
                   help="QEMU's own tree for this machine, with --usable-memory, placed at ADDR")
    p.add_argument("--usable-memory", nargs=2, type=number, metavar=("BASE", "SIZE"),
                   help="kelvo,usable-memory of the tree's memory node")
    p.add_argument("--expect", type=expectation, action="append", default=[],
                   help="KEY=VALUE that the report must hold (mode takes usr, svc, hyp)")
    p.add_argument("--expect-text", type=text_expectation, action="append", default=[],
                   help="KEY=TEXT that the report's text value must hold")
    p.add_argument("--absent", action="append", default=[], help="KEY the report must not hold")
    p.add_argument("--expect-output", action="append", default=[],
                   help="text that must appear on the console")
    p.add_argument("--expect-once", action="append", default=[],
                   help="text that must appear on the console exactly once")
    p.add_argument("--table", choices=TABLE_WINDOW_FLAGS,
                   help="check the flat translation table below the kernel")
    p.add_argument("--halt", help="the boot must stop with this message and never reach the kernel")
    p.add_argument("--elf", help="the image's ELF: its symbols for addresses and --copy")
    p.add_argument("--copy", choices=("stays", "moves"),
                   help="the image runs its fix-up where it was entered, or in the copy "
                        "above the decoded kernel; judged by the SVC stack pointer the "
                        "kernel finds (that copy's stack top)")
    p.add_argument("--caches", choices=("early", "late"),
                   help="the copy entered switches the caches on before its restart point "
                        "(early), or not at all before its fix-up, so that they go on after "
                        "the fix-up, in whichever copy runs it (late)")
    p.add_argument("--bss-off-step", action="store_true",
                   help="the image's BSS length must not be a multiple of 16, so that the "
                        "head's 16-byte clear runs past BSS end")
    p.add_argument("--firmware-controls", action="store_true",
                   help="the head's enable never runs (a UEFI re-entry with the MMU on): SCTLR's A, "
                        "W and TRE, DACR and TTBCR are the firmware's, so they are not judged")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--dtc", default="dtc")
    args = p.parse_args(argv)
    # The head's own enable and disable ran, so the memory controls they
    # leave are judged on every boot where they did.
    args.controls = not args.firmware_controls
    symbols = elfsymbols.values(args.elf) if args.elf else None
    args.symbols = symbols

    def placed_at(path, addr):
        """An image's address; decoded_size is that image's."""
        terms = symbols
        if symbols is not None and isinstance(addr, str) and "decoded_size" in addr:
            terms = dict(symbols, decoded_size=decoded_size(path, symbols))
        return path, address(addr, terms)

    args.load = [placed_at(f, a) for f, a in args.load]
    if args.image:
        args.image = placed_at(*args.image)
    for name in ("starter", "dts"):
        value = getattr(args, name)
        if value:
            setattr(args, name, (value[0], address(value[1], symbols)))
    if args.mode != "fiq" and (args.bank_r8 is not None or args.bank_r9 is not None):
        raise Failure("--bank-r8 and --bank-r9 set what a FIQ start finds: they need --mode fiq")
    for name in ("copy", "caches"):
        if getattr(args, name) and (symbols is None or not (args.image or args.enter is not None)):
            raise Failure(f"--{name} needs --elf and the image's address (--image or --enter)")
    if args.bss_off_step:
        if symbols is None:
            raise Failure("--bss-off-step needs --elf")
        if (symbols["boot_bss_end"] - symbols["boot_bss_start"]) % 16 == 0:
            raise Failure("the image's BSS length is a multiple of 16: the boot would not "
                          "show the clear running past its end")
    return args


def memory_size(args):
    if args.memory:
        return args.memory
    return "512" if args.machine.startswith("virt") else "128"


def qemu_base(args):
    cmd = [args.qemu, "-M", args.machine, "-cpu", args.cpu, "-m", memory_size(args),
           "-nographic", "-nic", "none", "-semihosting", "-monitor", "none"]
    if not args.machine.startswith("virt"):
        cmd += ["-audiodev", "none,id=snd0"]
    if args.icount:
        cmd += ["-icount", "shift=4,align=off,sleep=off"]
    return cmd


def megabytes(text):
    text = text.upper()
    if text.endswith("G"):
        return int(text[:-1]) << 30
    return int(text.rstrip("M")) << 20


def write_tags(path, ram_start, ram_size):
    words = [5, ATAG_CORE, 0, 4096, 0, 4, ATAG_MEM, ram_size, ram_start, 0, ATAG_NONE]
    with open(path, "wb") as f:
        f.write(struct.pack(f"<{len(words)}I", *words))


def virt_tree(args, work):
    """QEMU's own tree for this machine, memory limited by kelvo,usable-memory.
    (QEMU rewrites the memory nodes of a tree given with -dtb, so the tree is
    placed with the loader and handed over by the starter instead.)"""
    path = os.path.join(work, "virt.dtb")
    machine = args.machine + ",dumpdtb=" + path
    cmd = qemu_base(args)
    cmd[cmd.index("-M") + 1] = machine
    subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=30, check=False)
    if not os.path.isfile(path):
        raise Failure("QEMU did not dump its device tree")
    if args.usable_memory:
        base, size = args.usable_memory
        node = subprocess.run(["fdtget", "-l", path, "/"], capture_output=True, text=True,
                              check=True).stdout.split()
        memory = [n for n in node if n.startswith("memory@")]
        if not memory:
            raise Failure("QEMU's device tree has no memory node")
        subprocess.run(["fdtput", "-t", "x", path, "/" + memory[0], "kelvo,usable-memory",
                        "0", hex(base), "0", hex(size)], check=True)
    return path


def patched_starter(args, work):
    path, _ = args.starter
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if struct.unpack_from("<I", data, 4)[0] != STARTER_MAGIC:
        raise Failure(f"{path} is not the starter")
    values = {"image": args.enter, "r1": args.r1, "r2": args.r2, "mode": STARTER_MODES[args.mode],
              "copy_from": 0, "copy_size": 0}
    if args.image:
        image, addr = args.image
        size = (os.path.getsize(image) + 3) & ~3
        if args.staging is None or not (args.staging >= addr + size or args.staging + size <= addr):
            raise Failure("--image needs a --staging address clear of its destination")
        values.update(image=addr, copy_from=args.staging, copy_size=size)
        if args.enter is not None and args.enter != addr:
            raise Failure("--image enters where it is copied")
    if values["image"] is None:
        raise Failure("--starter needs --enter or --image")
    words = dict(STARTER_WORDS)
    if args.mode == "fiq":
        words.update(STARTER_FIQ_WORDS)
        values.update(bank_r8=args.bank_r8 or 0, bank_r9=args.bank_r9 or 0)
    for key, offset in words.items():
        struct.pack_into("<I", data, offset, values[key] & 0xFFFFFFFF)
    out = os.path.join(work, "starter.bin")
    with open(out, "wb") as f:
        f.write(data)
    return out


def command(args, work):
    cmd = qemu_base(args)
    if args.kernel:
        cmd += ["-kernel", args.kernel]
    if args.append is not None:
        if not args.kernel:
            raise Failure("--append needs --kernel")
        cmd += ["-append", args.append]
    loads = list(args.load)
    if args.dirty_after_load:
        if not args.load:
            raise Failure("--dirty-after-load needs a --load file")
        path, addr = args.load[0]
        dirt = os.path.join(work, "dirt.bin")
        with open(dirt, "wb") as f:
            f.write(DIRT_BYTE * args.dirty_after_load)
        loads.append((dirt, addr + os.path.getsize(path)))
    if args.image:
        loads.append((args.image[0], args.staging))
    if args.tags is not None:
        tags = os.path.join(work, "tags.bin")
        write_tags(tags, args.tags_memory, megabytes(memory_size(args)))
        loads.append((tags, args.tags))
    if args.dts:
        source, addr = args.dts
        tree = os.path.join(work, "tree.dtb")
        subprocess.run([args.dtc, "-I", "dts", "-O", "dtb", "-o", tree, source], check=True)
        loads.append((tree, addr))
    if args.virt_dtb is not None:
        loads.append((virt_tree(args, work), args.virt_dtb))
    if args.starter:
        loads.append((patched_starter(args, work), args.starter[1]))
    for path, addr in loads:
        cmd += ["-device", f"loader,file={path},addr={addr:#x},force-raw=on"]
    if args.starter:
        cmd += ["-device", f"loader,addr={args.starter[1]:#x},cpu-num=0"]
    if args.caches:
        enable, fixup = enable_watch(args)
        cmd += ["-d", "exec", "-D", exec_log(work), "-dfilter", f"{enable:#x}+4,{fixup:#x}+4"]
    return cmd


def exec_log(work):
    return os.path.join(work, "exec.log")


def enable_watch(args):
    """Run addresses of boot_caches_enable and boot_fixup_entry in the copy
    of the image that is entered."""
    start = image_address(args)
    return tuple((start + args.symbols[name]) & 0xFFFFFFFF
                 for name in ("boot_caches_enable", "boot_fixup_entry"))


def caches_seen(args, log_text):
    """early when the entered copy's enable ran before anything reached its
    fix-up; late otherwise (the enable then runs after a fix-up: this copy's,
    or the moved copy's, which the log does not watch)."""
    enable, _ = enable_watch(args)
    blocks = [int(pc, 16) for pc in EXEC_TRACE.findall(log_text)]
    return "early" if blocks and blocks[0] == enable else "late"


def run(cmd, timeout, stop_text=None):
    """Runs QEMU; returns (status or None on timeout/stop, console text).
    Once stop_text shows, the console is read for HALT_LINGER seconds more
    (the halt spins for good, so anything printed then is a fault), then
    QEMU is stopped."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = bytearray()
    deadline = time.monotonic() + timeout
    status = None
    stopping = False
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([proc.stdout], [], [], min(left, 0.2))
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    status = proc.wait()
                    break
                out += chunk
                if stop_text and not stopping and stop_text.encode() in out:
                    stopping = True
                    deadline = min(deadline, time.monotonic() + HALT_LINGER)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return status, out.decode(errors="replace")


def report_of(text):
    report = {}
    for key, value in REPORT.findall(text):
        report[key] = int(value, 0) if value.startswith("0x") else value
    for key, value in TEXT_REPORT.findall(text):
        report[key] = TEXT_ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), value)
    return report


def bootargs_expectations(line):
    """The report of a "bootargs" property that holds LINE and its NUL."""
    return [("bootargs", line.encode().decode("latin-1"))], [("bootargs_len", len(line.encode()) + 1)]


def table_expectations(kind, report):
    """The entries that the flat table must hold, from the kernel's address.
    A section is in the window when W <= base < W + 256 MiB, unsigned, the
    end taken modulo 2^32: a window that wraps past 4 GiB holds none."""
    kernel = report["load"]
    table = ((kernel - 0x4000) & ~0x3FFF) & 0xFFFFFFFF
    window = table & ~0x3FFFF
    flags = TABLE_WINDOW_FLAGS[kind]
    outside = (window + TABLE_WINDOW_SIZE) & 0xFFFFFFFF

    def entry(addr):
        base = addr & 0xFFF00000
        return base | (flags if window <= base < outside else TABLE_UNCACHED)

    return {
        "tt_base": table,
        "tt_window": entry(window),
        "tt_outside": (outside & 0xFFF00000) | TABLE_UNCACHED,
        "tt_kernel": entry(kernel),
        "tt_flags": flags,
        "tt_bad": 0,
    }


def image_address(args):
    return args.image[1] if args.image else args.enter


def decoded_size(image, symbols):
    """The kernel's decoded size as the image's own size word gives it."""
    with open(image, "rb") as f:
        f.seek(symbols["boot_decoded_size_word"])
        return struct.unpack("<I", f.read(4))[0]


def move(start, kernel, decoded, symbols):
    """(destination, base) of the copy that the head makes of an image at
    START for a kernel of DECODED bytes at KERNEL: where its copied bytes
    begin, and where its link address 0 then lies."""
    destination = (kernel + decoded + MOVE_GAP) & ~(MOVE_ALIGN - 1)
    source = (start + symbols["boot_placement_check"]) & ~(MOVE_SOURCE_ALIGN - 1)
    return destination, start + destination - source


def copy_expectations(args, report):
    """The SVC stack pointer at the kernel: the stack top of the image copy
    that ran the fix-up, where it was entered or moved above the kernel."""
    symbols = args.symbols
    start = image_address(args)
    image = args.image[0] if args.image else args.load[0][0]
    decoded = decoded_size(image, symbols)
    if args.copy == "stays":
        base = start
    else:
        _, base = move(start, report["load"], decoded, symbols)
    return {"sp_svc": (base + symbols["boot_stack_top"]) & 0xFFFFFFFF}


def start_controls(mode, report):
    """(A, TRE, TTBCR) as the start leaves them: QEMU's reset clears all
    three; the dirty SVC start sets A, TRE on VMSAv7, the split from VMSAv6."""
    if mode != "svc-dirty":
        return 0, 0, 0
    arch = (report["midr"] >> 16) & 0xF
    vmsa = report.get("vmsa", 0) if arch == MIDR_ARCH_CPUID else VMSA_V6 if arch == MIDR_ARCH_V6 else 0
    return 1, int(vmsa >= VMSA_V7), DIRTY_TTBCR if vmsa >= VMSA_V6 else 0


def control_expectations(mode, report):
    """(expected, absent, problems) for the SCTLR bits A, W and TRE, DACR and TTBCR,
    by the routines that the processor's row runs:
    - the ARMv6 and ARMv7 enables clear A, the ARMv7 enable TRE too; every
      other enable leaves both as the start did;
    - W: the ARMv7 enable sets it and its disable leaves it; the generic and
      protection-unit disables clear it;
    - DACR: the ARMv7 enable with a VMSA makes domain 0 client; the generic
      switch-on (generic MMU, ARMv6, FA526) makes every domain manager. On a
      protection unit c3 holds the bufferable bits, not judged here;
    - TTBCR: the ARMv7 enable with a VMSA clears the format, PD0 and split
      bits, the ARMv6 enable PD0 and the split. No other row has one.
    A row whose enable is none (no processor QEMU has) is not judged."""
    if "midr" not in report:
        return {}, [], ["report lacks midr"]
    row = CACHE_ROWS[first_match(CACHE_ROWS, report["midr"]) - 1]
    enable, disable = row[2], row[3]
    if enable is None:
        return {}, [], []
    start_a, start_tre, start_ttbcr = start_controls(mode, report)
    expected = {"sctlr_a": 0 if enable in (V6_ENABLE, V7_ENABLE) else start_a,
                "sctlr_tre": 0 if enable == V7_ENABLE else start_tre,
                "sctlr_w": 1 if disable == V7_DISABLE else 0}
    absent, problems = [], []
    if enable == V7_ENABLE:
        if "vmsa" not in report:
            problems.append("report lacks vmsa, which every ARMv7 has")
        elif report["vmsa"]:
            expected.update(dacr=DACR_D0_CLIENT, ttbcr=start_ttbcr & ~TTBCR_V7_CLEARED)
        else:
            absent += ["dacr", "ttbcr"]
    elif enable in MANAGER_ENABLES:
        expected["dacr"] = DACR_ALL_MANAGER
        if enable == V6_ENABLE:
            expected["ttbcr"] = start_ttbcr & ~TTBCR_V6_CLEARED
    return expected, absent, problems


def halt_problems(text):
    """The halt routine's last words show once and end the output: it
    spins for good, so nothing may follow them."""
    halts = text.count(HALTED)
    if halts != 1:
        return [f"console shows {HALTED!r} {halts} times, expected once"]
    after = text.split(HALTED, 1)[1].strip()
    if after:
        return [f"console shows {after[:60]!r} after {HALTED!r}, which must end the output"]
    return []


def judge(args, status, text):
    problems = []
    report = report_of(text)
    for want in args.expect_output:
        if want not in text:
            problems.append(f"console lacks {want!r}")
    for want in args.expect_once:
        if text.count(want) != 1:
            problems.append(f"console shows {want!r} {text.count(want)} times, expected once")
    if args.halt:
        if args.halt not in text:
            problems.append(f"no halt message {args.halt!r}")
        if report:
            problems.append("the test kernel was entered")
        if getattr(args, "halt_routine", True):
            problems += halt_problems(text)
        return problems
    if status is None:
        problems.append(f"QEMU did not end within {args.timeout} s")
    elif status != 0:
        problems.append(f"QEMU ended with status {status} (the test kernel's own checks failed)")
    if report.get("result") != "pass":
        problems.append("no passing report from the test kernel")
    expected = dict(args.expect)
    if args.table:
        if "load" not in report:
            problems.append("report without load address")
        else:
            for key, value in table_expectations(args.table, report).items():
                expected.setdefault(key, value)
    want = getattr(args, "caches", None)
    seen = getattr(args, "caches_seen", None)
    if want and seen != want:
        problems.append(f"the caches went on {seen}, expected {want}")
    if getattr(args, "copy", None):
        if "load" not in report:
            problems.append("report without load address")
        else:
            for key, value in copy_expectations(args, report).items():
                expected.setdefault(key, value)
    absent = list(args.absent)
    if getattr(args, "controls", False) and report.get("result") == "pass":
        more, more_absent, more_problems = control_expectations(args.mode, report)
        for key, value in more.items():
            expected.setdefault(key, value)
        absent += more_absent
        problems += more_problems
    texts = list(getattr(args, "expect_text", []))
    if getattr(args, "append", None):
        more_texts, more_numbers = bootargs_expectations(args.append)
        texts += more_texts
        for key, value in more_numbers:
            expected.setdefault(key, value)
    for key, value in expected.items():
        got = report.get(key)
        if got is None:
            problems.append(f"report lacks {key} (expected {value:#x})")
        elif not isinstance(got, int):
            problems.append(f"{key}={got!r}, expected {value:#x}")
        elif got != value:
            problems.append(f"{key}={got:#x}, expected {value:#x}")
    for key, value in texts:
        got = report.get(key)
        if got != value:
            problems.append(f"{key}={got!r}, expected {value!r}")
    for key in absent:
        if key in report:
            problems.append(f"report holds {key}, which it must not")
    return problems


def verdict(problems):
    """The boot's last line, and its exit status."""
    if problems:
        print("FAIL: " + "; ".join(problems))
        return 1
    print("PASS")
    return 0


def main(argv=None):
    try:
        args = parse_args(argv)
    except (Failure, subprocess.SubprocessError, OSError) as e:
        print("FAIL: " + str(e))
        return 1
    work = tempfile.mkdtemp(prefix="xzboot-boot-")
    try:
        cmd = command(args, work)
        print("+ " + " ".join(cmd), flush=True)
        status, text = run(cmd, args.timeout, stop_text=args.halt and HALTED)
        if args.caches:
            with open(exec_log(work), errors="replace") as f:
                args.caches_seen = caches_seen(args, f.read())
        sys.stdout.write(text)
        if not text.endswith("\n"):
            print()
        problems = judge(args, status, text)
    except (Failure, subprocess.SubprocessError, OSError) as e:
        problems = [str(e)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return verdict(problems)


if __name__ == "__main__":
    sys.exit(main())
