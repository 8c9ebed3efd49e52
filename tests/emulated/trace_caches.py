#!/usr/bin/env python3
"""Boot the small test kernel once under QEMU and judge, from an
instruction trace, the cache and MMU operations that the head issued.

QEMU models no caches, so a boot passes whatever the head asks of them.
The trace shows what it asked: QEMU logs every instruction of the head's
cache routines that runs (one instruction per block, with the registers
before it), so each coprocessor operation is seen with its operand and
whether its condition passed. The operations are compared, one by one and
in order, with the sequence that the processor's row must give: line
operations over every line of the range, the first and the last included;
every set and index of a whole-cache loop, 0 included; the displacement
read over its whole size; the instruction-cache and branch-predictor
invalidates; the disable's invalidate. The expected sequence follows the
ID values that the processor returned in the same run (MIDR, CTR, ID_MMFR0
and ID_MMFR1 as the head read them), the ranges follow from the image's
symbols and its decoded size. Whether a clean evicts anything cannot be
seen; whether the head asked for it can.

Every row boots the same way: the image sits just below the kernel
address, so the caches go on at once, the decoded kernel reaches the
head's fix-up code and the image moves above it before decoding. So every
row runs an enable, the clean after the move, the clean over the kernel
and the disable, in that order.

No boot's clean range crosses 2 GiB (the kernel address lies 32 KiB above
a 2 MiB boundary and the small kernel's ranges are short), so with
--smoke the cache smoke program runs instead, which also cleans across it:
each of its calls is judged on the arguments it was given.

    trace_caches.py --cpu cortex-a15 --image testkernel_small.img \\
        --elf testkernel_small.elf --starter starter.bin
    trace_caches.py --cpu cortex-a15 --smoke smoke.bin --elf smoke.elf
    trace_caches.py --list        (the processors of the table)
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "cache_smoke")]
import run_boot  # noqa: E402  (the boot, its command line and its verdict; puts tools/ on the path)
import elfsymbols  # noqa: E402
import run_smoke  # noqa: E402  (the cache smoke program's command line)

KERNEL_OFFSET = 0x8000
TABLE_SIZE = 0x4000
COPY_ALIGN = run_boot.MOVE_SOURCE_ALIGN
IMAGE_OFF_STEP = 4
RAW_IMAGE_OFFSET = 0x10000      # where QEMU loads a raw -kernel above the RAM start

# Where each machine has its RAM, the starter and the staged image, and
# the boot data that a bootloader there hands over.
MACHINES = {
    "virt": {"ram": 0x40000000, "starter": 0x5FF00000, "staging": 0x58000000,
             "args": ["--virt-dtb", "0x48000000", "--r1", "0xffffffff", "--r2", "0x48000000"]},
    "versatilepb": {"ram": 0, "starter": 0x07F00000, "staging": 0x04000000,
                    "args": ["--tags", "0x100", "--tags-memory", "0", "--r1", "0x183", "--r2", "0x100"]},
}

# Routine families, by the routines that a row's slots name.
GENERIC, V6, V7, TEST_CLEAN, SPLIT_PU = "generic", "v6", "v7", "test-clean", "split-pu"

# processor -> (machine, enable family, disable family, clean family).
ROWS = {
    "cortex-a15": ("virt", V7, V7, V7),
    "cortex-a7": ("virt", V7, V7, V7),
    "cortex-a8": ("versatilepb", V7, V7, V7),
    "arm1176": ("versatilepb", V7, V7, V7),        # CPUID scheme: the ARMv7 row
    "cortex-r5": ("versatilepb", V7, V7, V7),      # no VMSA: no table, MMU left off
    "arm1136": ("versatilepb", V6, GENERIC, V6),
    "arm926": ("versatilepb", GENERIC, GENERIC, TEST_CLEAN),
    "arm1026": ("versatilepb", GENERIC, GENERIC, TEST_CLEAN),
    "pxa270": ("versatilepb", GENERIC, GENERIC, GENERIC),
    "sa1100": ("versatilepb", GENERIC, GENERIC, GENERIC),
    "sa1110": ("versatilepb", GENERIC, GENERIC, GENERIC),
    "ti925t": ("versatilepb", GENERIC, GENERIC, GENERIC),
    "arm946": ("versatilepb", SPLIT_PU, SPLIT_PU, SPLIT_PU),
}

# CP15 registers and operations as (opc1, CRn, CRm, opc2). Some encodings
# mean one thing with an MMU and another with a protection unit.
MIDR, CTR, ID_MMFR0, ID_MMFR1 = (0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 1, 4), (0, 0, 1, 5)
SCTLR, TTBR0, TTBCR, DACR = (0, 1, 0, 0), (0, 2, 0, 0), (0, 2, 0, 2), (0, 3, 0, 0)
PU_DCACHEABLE, PU_ICACHEABLE, PU_BUFFERABLE = TTBR0, (0, 2, 0, 1), DACR
PU_DACCESS, PU_IACCESS, PU_DREGION7, PU_IREGION7 = (0, 5, 0, 0), (0, 5, 0, 1), (0, 6, 7, 0), (0, 6, 7, 1)
ICIALLU, ISB, BPIALL, DCIALL, IDCIALL = (0, 7, 5, 0), (0, 7, 5, 4), (0, 7, 5, 6), (0, 7, 6, 0), (0, 7, 7, 0)
DSB, DCCIALL, DCCIMVAC, DCCIIDX, DCTCI = (0, 7, 10, 4), (0, 7, 14, 0), (0, 7, 14, 1), (0, 7, 14, 2), (0, 7, 14, 3)
UCCIALL, TLBIALL = (0, 7, 15, 0), (0, 8, 7, 0)
NAMES = {
    MIDR: "MIDR", CTR: "CTR", ID_MMFR0: "ID_MMFR0", ID_MMFR1: "ID_MMFR1", SCTLR: "SCTLR",
    TTBR0: "TTBR0/PU data cacheable", PU_ICACHEABLE: "PU instruction cacheable", TTBCR: "TTBCR",
    DACR: "DACR/PU bufferable", PU_DACCESS: "PU data access", PU_IACCESS: "PU instruction access",
    PU_DREGION7: "PU data region 7", PU_IREGION7: "PU instruction region 7",
    ICIALLU: "ICIALLU", ISB: "ISB", BPIALL: "BPIALL", DCIALL: "DCIALL", IDCIALL: "IDCIALL",
    DSB: "DSB", DCCIALL: "DCCIALL", DCCIMVAC: "DCCIMVAC", DCCIIDX: "DCCIIDX", DCTCI: "DCTCI",
    UCCIALL: "UCCIALL", TLBIALL: "TLBIALL",
}

# Control-register bits.
SCTLR_M, SCTLR_A, SCTLR_C, SCTLR_W, SCTLR_P = 1 << 0, 1 << 1, 1 << 2, 1 << 3, 1 << 4
SCTLR_CP15BEN, SCTLR_I, SCTLR_RR, SCTLR_U, SCTLR_TRE = 1 << 5, 1 << 12, 1 << 14, 1 << 22, 1 << 28
PSR_Z = 1 << 30

ENTRY_OPS = ("boot_caches_enable", "boot_caches_clean", "boot_caches_disable")
DISPATCHER = "boot_cache_routine_select"
# Everything from the entry operations to the last disable routine is
# traced except the table build: its 4096 entries are the flat table,
# which the boots already judge, and would make up most of the trace.
TRACE_FIRST, TRACE_LAST, UNTRACED = "boot_caches_clean", "boot_v7_caches_disable", "boot_page_table_build"
RESTART, JUMP = "boot_placement_check", "boot_jump_to_kernel"

IN_LINE = re.compile(r"^0x([0-9a-f]+):\s+([0-9a-f]{8})\s")
TRACE_LINE = run_boot.EXEC_TRACE
REGS_LINE = re.compile(r"R(\d\d)=([0-9a-f]{8})")
PSR_LINE = re.compile(r"^PSR=([0-9a-f]{8})")


class Failure(Exception):
    pass


def name(op):
    return NAMES.get(op, "p15, {}, c{}, c{}, {}".format(*op))


def show(event):
    if event is None:
        return "nothing more"
    kind, what, value = event
    if kind == "read":
        return f"read {what:#010x}"
    text = ("mrc " if kind == "mrc" else "") + name(what)
    return text if value is None else f"{text} {value:#x}"


# ---------------------------------------------------------------------------
# The trace: QEMU's log, turned into what each call of an entry operation did.

def sized_symbols(elf):
    """name -> (value, size); a label or a link value has size 0."""
    return {name: (s.value, s.size) for name, s in elfsymbols.symbols(elf).items()}


def traced_routines(syms):
    """name -> (start, end) of every routine whose instructions are judged,
    as link addresses. A routine placed outside the stretch would go
    untraced, and the operations it ran would be missing."""
    first, last = syms[TRACE_FIRST][0], sum(syms[TRACE_LAST])
    routines = {n: (a, a + s) for n, (a, s) in syms.items()
                if first <= a < last and s and n != UNTRACED}
    return routines


def log_filter(routines, syms, bases):
    """QEMU's -dfilter: the traced routines and, in an image that moves, the
    restart point's first instruction (the move's end) and the jump to the
    kernel, in each copy."""
    spans = list(routines.values())
    if len(bases) > 1:
        spans += [(syms[RESTART][0], syms[RESTART][0] + 4), (syms[JUMP][0], sum(syms[JUMP]))]
    spans.sort()
    merged = []
    for start, end in spans:
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return ",".join(f"{base + s:#x}..{base + e - 1:#x}" for base in bases for s, e in merged)


def executions(log):
    """(pc, encoding, registers, psr) of each instruction that ran, in order,
    each encoding as QEMU translated it at that moment."""
    code, pc, regs, psr = {}, None, {}, None
    for line in log:
        m = IN_LINE.match(line)
        if m:
            code[int(m.group(1), 16)] = int(m.group(2), 16)
            continue
        m = TRACE_LINE.match(line)
        if m:
            if pc is not None:
                yield pc, code.get(pc), regs, psr
            pc, regs, psr = int(m.group(1), 16), {}, None
            continue
        if pc is None:
            continue
        for r, v in REGS_LINE.findall(line):
            regs[int(r)] = int(v, 16)
        m = PSR_LINE.match(line)
        if m:
            psr = int(m.group(1), 16)
    if pc is not None:
        yield pc, code.get(pc), regs, psr


def condition_passes(cond, psr):
    n, z, c, v = (psr >> 31) & 1, (psr >> 30) & 1, (psr >> 29) & 1, (psr >> 28) & 1
    return [z, not z, c, not c, n, not n, v, not v, c and not z, not c or z,
            n == v, n != v, not z and n == v, z or n != v, True, True][cond]


def load_address(enc, pc, regs):
    """Address of an LDR/LDRB (immediate, or register shifted left)."""
    rn = (enc >> 16) & 0xF
    base = pc + 8 if rn == 15 else regs[rn]
    if not (enc >> 24) & 1:                 # post-indexed: the base itself
        return base
    if (enc >> 25) & 1:
        if (enc >> 5) & 3:
            raise Failure(f"{pc:#x}: load with a register offset shifted other than left")
        offset = (regs[enc & 0xF] << ((enc >> 7) & 0x1F)) & 0xFFFFFFFF
    else:
        offset = enc & 0xFFF
    return (base + offset if (enc >> 23) & 1 else base - offset) & 0xFFFFFFFF


class Call:
    def __init__(self, op, copy, regs):
        self.op, self.copy = op, copy
        self.start, self.end, self.kernel = regs[0], regs[1], regs[4]
        self.events = []
        self.routines = []


def calls_of(log, routines, syms, bases):
    """The calls of the entry operations, each with the operations that ran
    in it: ("mcr", op, value written), ("mrc", op, value read; the flags
    for a read into r15) and ("read", address, None) for loads outside the
    dispatcher. Instructions whose condition failed are left out. The
    first copy runs until the restart point of the moved one is reached;
    the trace ends at the moved copy's jump to the kernel."""
    by_start = sorted((start, end, n) for n, (start, end) in routines.items())
    calls, copy, pending = [], 0, None
    for pc, enc, regs, psr in executions(log):
        if pending is not None:
            event, mrc_pc, rt = pending
            if pc != mrc_pc + 4:
                raise Failure(f"{mrc_pc:#x}: nothing traced right after the read")
            event[2] = (psr & 0xF0000000) if rt == 15 else regs[rt]
            pending = None
        if copy + 1 < len(bases) and pc == bases[copy + 1] + syms[RESTART][0]:
            copy += 1
        offset = pc - bases[copy]
        if len(bases) > 1 and offset == syms[JUMP][0]:
            if copy == len(bases) - 1:
                break
            continue
        routine = next((n for s, e, n in by_start if s <= offset < e), None)
        if routine is None:
            continue
        if enc is None:
            raise Failure(f"{pc:#x}: ran without a translation in the log")
        if offset == routines[routine][0] and routine in ENTRY_OPS:
            calls.append(Call(routine, copy, regs))
        if not calls:
            continue
        call = calls[-1]
        if not call.routines or call.routines[-1] != routine:
            call.routines.append(routine)
        cond = enc >> 28
        if cond != 0xF and not condition_passes(cond, psr):
            continue
        if (enc & 0x0F000010) == 0x0E000010 and (enc >> 8) & 0xF == 15 and cond != 0xF:
            op = ((enc >> 21) & 7, (enc >> 16) & 0xF, enc & 0xF, (enc >> 5) & 7)
            rt = (enc >> 12) & 0xF
            if (enc >> 20) & 1:
                event = ["mrc", op, None]
                pending = (event, pc, rt)
            else:
                event = ["mcr", op, regs[rt]]
            call.events.append(event)
        elif (enc & 0xFFFFFFF0) == 0xF57FF060:
            call.events.append(["mcr", ISB, None])
        elif (enc & 0xFFFFFFF0) == 0xF57FF040:
            call.events.append(["mcr", DSB, None])
        elif (enc & 0x0C100000) == 0x04100000 and routine != DISPATCHER:
            call.events.append(["read", load_address(enc, pc, regs), None])
    for call in calls:
        call.events = [tuple(e) for e in call.events]
    return calls


# ---------------------------------------------------------------------------
# What each routine must do. Each is a generator of the operations expected,
# in order: a ("mrc", op) is answered with the value that the processor
# returned, on which what follows may depend; a value of None is not judged.

def mrc(op):
    return ("mrc", op)


def mcr(op, value=None):
    return ("mcr", op, value)


def switch_on(table, control):
    yield mcr(TTBR0, table)
    yield mcr(DACR, run_boot.DACR_ALL_MANAGER)
    yield mcr(SCTLR, control | SCTLR_M | SCTLR_C | SCTLR_W)
    yield mrc(SCTLR)


def generic_enable(ctx):
    yield mcr(DSB)
    yield mcr(TLBIALL)
    control = yield mrc(SCTLR)
    yield from switch_on(ctx.table, control | SCTLR_I | SCTLR_RR | SCTLR_P | (1 << 5))
    yield mcr(TLBIALL)


def v6_enable(ctx):
    control = yield mrc(SCTLR)
    yield mcr(SCTLR, (control & ~SCTLR_A) | SCTLR_U)
    ttbcr = yield mrc(TTBCR)
    yield mcr(TTBCR, ttbcr & ~run_boot.TTBCR_V6_CLEARED)
    yield from generic_enable(ctx)


def cp15_barrier_enable():
    control = yield mrc(SCTLR)
    if not control & SCTLR_CP15BEN:
        yield mcr(SCTLR, control | SCTLR_CP15BEN)
        yield mcr(ISB)


def v7_enable(ctx):
    yield from cp15_barrier_enable()
    vmsa = (yield mrc(ID_MMFR0)) & 0xF
    yield mcr(DSB)
    if vmsa:
        yield mcr(TLBIALL)
    control = yield mrc(SCTLR)
    control = (control & ~(SCTLR_TRE | SCTLR_A)) | SCTLR_I | SCTLR_RR | SCTLR_C | SCTLR_W \
        | SCTLR_P | SCTLR_CP15BEN | SCTLR_U
    if vmsa:
        control |= SCTLR_M
        yield mcr(TTBR0, ctx.table)
        yield mcr(DACR, run_boot.DACR_D0_CLIENT)
        ttbcr = yield mrc(TTBCR)
        yield mcr(TTBCR, ttbcr & ~run_boot.TTBCR_V7_CLEARED)
    yield mcr(ISB)
    yield mcr(SCTLR, control)
    yield mrc(SCTLR)
    yield mcr(ISB)


def split_pu_enable(ctx):
    for op in (PU_DREGION7, PU_IREGION7):
        yield mcr(op, 0x3F)
    for op in (PU_DCACHEABLE, PU_ICACHEABLE, PU_BUFFERABLE):
        yield mcr(op, 0x80)
    for op in (PU_IACCESS, PU_DACCESS):
        yield mcr(op, 0xC000)
    yield from (mcr(DSB), mcr(ICIALLU), mcr(DCIALL))
    control = yield mrc(SCTLR)
    yield mcr(SCTLR, control | 0x102D)
    yield from (mcr(ICIALLU), mcr(DCIALL))


def control_off(bits):
    control = yield mrc(SCTLR)
    yield mcr(SCTLR, control & ~bits)


def generic_disable(ctx):
    yield from control_off(SCTLR_M | SCTLR_C | SCTLR_W)
    yield from (mcr(IDCIALL), mcr(TLBIALL))


def v7_disable(ctx):
    yield from control_off(SCTLR_M | SCTLR_C)
    yield from (mcr(TLBIALL), mcr(BPIALL), mcr(DSB), mcr(ISB))


def split_pu_disable(ctx):
    yield from control_off(SCTLR_M | SCTLR_C | SCTLR_W)
    yield from (mcr(DSB), mcr(DCIALL), mcr(ICIALLU))


def v7_clean(ctx):
    yield from cp15_barrier_enable()
    if not ctx.flag:
        if ((yield mrc(ID_MMFR1)) >> 16) & 0xF:
            yield mcr(DCCIALL)
        else:
            line = 4 << (((yield mrc(CTR)) >> 16) & 0xF)
            if ctx.end > ctx.start:
                first, last = ctx.start & ~(line - 1), (ctx.end - 1) & ~(line - 1)
                for address in range(first, last + 1, line):
                    yield mcr(DCCIMVAC, address)
    yield from (mcr(DSB), mcr(ICIALLU), mcr(DSB), mcr(ISB))


def v6_clean(ctx):
    if not ctx.flag:
        yield mcr(DCCIALL)
    yield mcr(ICIALLU)
    if not ctx.flag:
        yield mcr(UCCIALL)
    yield mcr(DSB)


def test_clean(ctx):
    if ctx.flag:
        return
    while not (yield mrc(DCTCI)) & PSR_Z:
        pass
    yield from (mcr(ICIALLU), mcr(DSB))


def generic_clean(ctx):
    if ctx.flag:
        return
    size, stride = 0x10000, 32
    ctr = yield mrc(CTR)
    if ctr != ctx.midr:                     # without a CTR the MIDR reads back
        size = 1024 << ((ctr >> 18) & 7)
        if ctr & (1 << 14):
            size += size // 2
        stride = 8 << ((ctr >> 12) & 3)
    start = ctx.routine_address("boot_mmu_generic_caches_clean") & ~63
    for address in range(start, start + size, stride):
        yield ("read", address)
    yield from (mcr(ICIALLU), mcr(DCIALL), mcr(DSB))


def split_pu_clean(ctx):
    if ctx.flag:
        return
    for segment in range(7, -1, -1):
        for index in range(63, -1, -1):
            yield mcr(DCCIIDX, (index << 26) | (segment << 5))
    yield from (mcr(ICIALLU), mcr(DSB))


FAMILIES = {
    "boot_caches_enable": {GENERIC: generic_enable, V6: v6_enable, V7: v7_enable,
                           SPLIT_PU: split_pu_enable},
    "boot_caches_disable": {GENERIC: generic_disable, V7: v7_disable, SPLIT_PU: split_pu_disable},
    "boot_caches_clean": {GENERIC: generic_clean, V6: v6_clean, V7: v7_clean,
                          TEST_CLEAN: test_clean, SPLIT_PU: split_pu_clean},
}


class Context:
    """What a routine's expected operations depend on besides ID values:
    the range, the kernel address and its flag as the call had them."""

    def __init__(self, target, call, start, end):
        self.target, self.call = target, call
        self.start, self.end = start, end
        self.flag = call.kernel & 1
        self.table = ((call.kernel & ~1) - TABLE_SIZE) & ~(TABLE_SIZE - 1)
        self.midr = None

    def routine_address(self, routine):
        return self.target.bases[self.call.copy] + self.target.syms[routine][0]


def call_expected(family, ctx):
    """The dispatcher's MIDR read, then the row's routine."""
    ctx.midr = yield mrc(MIDR)
    yield from family(ctx)


def compare(events, expected):
    """The first difference between the operations that ran and those that
    were expected, as (position, wanted, got), or None."""
    i, reply = 0, None
    try:
        want = expected.send(None)
        while True:
            got = events[i] if i < len(events) else None
            fits = got is not None and got[0] == want[0] and got[1] == want[1] and \
                (want[0] == "read" or want[0] == "mrc" or want[2] is None or want[2] == got[2])
            if not fits:
                return i, want, got
            reply = got[2] if want[0] == "mrc" else None
            i += 1
            want = expected.send(reply)
    except StopIteration:
        pass
    if i < len(events):
        return i, None, events[i]
    return None


def tally(events):
    """How often each operation ran, and the ID values read."""
    counts, ids = {}, {}
    for kind, what, value in events:
        key = "loads" if kind == "read" else name(what)
        counts[key] = counts.get(key, 0) + 1
        if kind == "mrc" and what in (MIDR, CTR, ID_MMFR0, ID_MMFR1):
            ids[name(what)] = value
    return ", ".join([f"{n} x{c}" for n, c in sorted(counts.items())] +
                     [f"{n}={v:#x}" for n, v in ids.items()])


# ---------------------------------------------------------------------------
# The boot.

class Boot:
    """Where everything lies in one row's boot, from the image and its ELF."""

    def __init__(self, args, machine):
        self.syms = sized_symbols(args.elf)
        self.routines = traced_routines(self.syms)
        values = {n: v for n, (v, _) in self.syms.items()}
        self.decoded = run_boot.decoded_size(args.image, values)
        self.kernel = MACHINES[machine]["ram"] + KERNEL_OFFSET
        # Just far enough below the kernel address that the decoded kernel
        # runs past the fix-up code (so the image moves) and ends short of
        # the cache routines (so the kernel's own code is not traced).
        fixup, first = self.syms["boot_fixup_entry"][0], self.syms[TRACE_FIRST][0]
        # One word off the copy's 32-byte step, as a bootloader may place
        # it: the move then copies and cleans whole blocks only because it
        # rounds the length up.
        below = ((fixup - self.decoded + COPY_ALIGN) & ~(COPY_ALIGN - 1)) + IMAGE_OFF_STEP
        if below <= 0 or below + self.decoded > first:
            raise Failure(f"a decoded size of {self.decoded:#x} leaves no place where the image "
                          "moves and the kernel ends below the cache routines")
        self.image = self.kernel - below
        self.moved_start, moved_base = run_boot.move(self.image, self.kernel, self.decoded, values)
        self.bases = [self.image, moved_base]
        self.moved_stack_top = self.bases[1] + self.syms["boot_stack_top"][0]

    def expected_calls(self):
        """(entry operation, copy that calls it, start, end) in boot order."""
        return [("boot_caches_enable", 0, None, None),
                ("boot_caches_clean", 0, self.moved_start, self.moved_stack_top),
                ("boot_caches_clean", 1, self.kernel, self.kernel + self.decoded),
                ("boot_caches_disable", 1, None, None)]


SLOT = {"boot_caches_enable": 1, "boot_caches_disable": 2, "boot_caches_clean": 3}


def judge_operations(target, row, calls, ranges):
    """Each call's operations against its row's routine, over the range
    given for it."""
    problems = []
    for number, (call, (start, end)) in enumerate(zip(calls, ranges), 1):
        family = FAMILIES[call.op][row[SLOT[call.op]]]
        diff = compare(call.events, call_expected(family, Context(target, call, start, end)))
        if diff:
            at, want, got = diff
            want_text = "nothing more" if want is None else show(
                (want[0], want[1], want[2] if len(want) > 2 else None))
            problems.append(f"call {number} ({call.op}, {family.__name__}, through "
                            f"{' > '.join(call.routines)}): operation {at + 1}: expected "
                            f"{want_text}, got {show(got)}; it ran {tally(call.events)}")
    return problems


def judge_boot(boot, row, calls):
    problems = []
    expected = boot.expected_calls()
    seen = [(c.op, c.copy, c.start if c.op.endswith("clean") else None,
             c.end if c.op.endswith("clean") else None) for c in calls]
    if seen != expected:
        def listing(items):
            return "; ".join(f"{op}" + (f"({s:#x}, {e:#x})" if s is not None else "") +
                             f" in copy {copy}" for op, copy, s, e in items)
        problems.append(f"calls: {listing(seen)}; expected {listing(expected)}")
    for call in calls:
        if call.kernel != boot.kernel:
            problems.append(f"{call.op}: r4 = {call.kernel:#x}, expected the kernel address "
                            f"{boot.kernel:#x} with the flag clear")
    same = 0
    while same < min(len(calls), len(expected)) and calls[same].op == expected[same][0]:
        same += 1
    return problems + judge_operations(boot, row, calls[:same],
                                       [(start, end) for _, _, start, end in expected[:same]])


def judge_smoke(row, smoke, calls):
    """Every call on its own arguments; one of them a clean across 2 GiB."""
    problems = judge_operations(smoke, row, calls, [(c.start, c.end) for c in calls])
    if not any(c.op == "boot_caches_clean" and not c.kernel & 1 and c.start < 1 << 31 < c.end
               for c in calls):
        problems.append("no clean with the flag clear over a range across 2 GiB")
    return problems


class Smoke:
    """The cache smoke program, where QEMU loads it: one copy, no move."""

    def __init__(self, args):
        self.syms = sized_symbols(args.elf)
        self.routines = traced_routines(self.syms)
        self.bases = [run_smoke.CPUS[args.cpu][1] + RAW_IMAGE_OFFSET]


def boot_arguments(args, boot, machine):
    place = MACHINES[machine]
    return ["--qemu", args.qemu, "--machine", machine, "--cpu", args.cpu,
            "--starter", f"{args.starter}@{place['starter']:#x}", "--staging", f"{place['staging']:#x}",
            "--image", f"{args.image}@{boot.image:#x}", *place["args"],
            "--elf", args.elf, "--copy", "moves", "--timeout", str(args.timeout),
            "--expect", f"load={boot.kernel:#x}"]


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--list", action="store_true", help="print the processors of the table")
    p.add_argument("--cpu", choices=ROWS)
    p.add_argument("--qemu", default="qemu-system-arm")
    p.add_argument("--image", help="the boot image with the small test kernel")
    p.add_argument("--smoke", help="the cache smoke program, run instead of a boot")
    p.add_argument("--elf", help="the ELF of the image or of the smoke program")
    p.add_argument("--starter", help="the starter")
    p.add_argument("--timeout", type=float, default=60)
    args = p.parse_args(argv)
    if args.list:
        print(";".join(ROWS))
        return 0
    if not (args.cpu and args.elf and (args.smoke or (args.image and args.starter))):
        p.error("--cpu, --elf and either --smoke or --image and --starter are needed")
    row = ROWS[args.cpu]
    work = tempfile.mkdtemp(prefix="xzboot-trace-")
    try:
        if args.smoke:
            target = Smoke(args)
            cmd = run_smoke.smoke_command(args.qemu, args.cpu, args.smoke)
        else:
            target = Boot(args, row[0])
            boot_args = run_boot.parse_args(boot_arguments(args, target, row[0]))
            cmd = run_boot.command(boot_args, work)
        log_path = os.path.join(work, "trace.log")
        cmd[1:1] = ["-singlestep"]
        cmd += ["-d", "in_asm,exec,cpu,nochain", "-D", log_path,
                "-dfilter", log_filter(target.routines, target.syms, target.bases)]
        print("+ " + " ".join(cmd), flush=True)
        status, text = run_boot.run(cmd, args.timeout)
        if args.smoke:
            problems = [] if status == 0 else [f"the smoke program ended with {status}"]
        else:
            problems = run_boot.judge(boot_args, status, text)
        if not problems:
            with open(log_path) as log:
                calls = calls_of(log, target.routines, target.syms, target.bases)
            for number, call in enumerate(calls, 1):
                extent = f"({call.start:#x}, {call.end:#x})" if call.op == "boot_caches_clean" else ""
                print(f"call {number}: {call.op}{extent}, r4 = {call.kernel:#x}, in copy "
                      f"{call.copy}: {tally(call.events)}")
            problems = judge_smoke(row, target, calls) if args.smoke else judge_boot(target, row, calls)
    except (Failure, run_boot.Failure, subprocess.SubprocessError, OSError) as e:
        problems = [str(e)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return run_boot.verdict(problems)


if __name__ == "__main__":
    sys.exit(main())
