"""The UEFI road as the kernel sees it: judges the memory that the test
kernel showed ("XZTK mem ADDRESS HEXBYTES" lines) behind the system table
and the final memory map that /chosen names.

What a kernel relies on, and what is judged here:
- the system table carries its signature, and its configuration table is
  reached through the pointer the firmware left in it: a virtual address of
  a runtime region once SetVirtualAddressMap has run, so a boot that skipped
  that call (or handed the firmware a wrong map) cannot find its tables;
- the records the stub installed are found by GUID, lie in memory of the
  type the kernel expects, and hold plausible contents: the processor
  state with both snapshots, the memory-reservation list, and the random
  seed, TPM event log and framebuffer exactly when their device is there;
- the whole decoded kernel, the tree's pages, the final memory map itself
  and the initial RAM disk lie in loader data, and no descriptor of the map
  is empty (the map's size is that of its descriptors, not of its buffer);
- every runtime region's virtual start follows the runtime-map rule, and
  the firmware's runtime services, which it moved to the map it was handed,
  are found in runtime code through the final map: the map the kernel gets
  is the one the firmware was given;
- a TPM log that the image was measured into last (a start from the
  firmware's shell) ends with that measurement.
"""
import collections
import re
import struct
import uuid

MEM_LINE = re.compile(r"^XZTK mem 0x([0-9a-f]{8}) ([0-9a-f]*)\s*$", re.M)
SKIP_LINE = re.compile(r"^XZTK skip 0x([0-9a-f]{8}) 0x([0-9a-f]{8})\s*$", re.M)

EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249
SYSTEM_TABLE_SIZE = 72
CONFIG_ENTRY_SIZE = 20
EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552
RUNTIME_SERVICES_SIZE = 80
RUNTIME_SERVICES = ("GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
                    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
                    "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
                    "QueryVariableInfo")
# Callable only before the map is set: the firmware leaves them where they were.
BOOT_TIME_RUNTIME_SERVICES = ("SetVirtualAddressMap", "ConvertPointer")
# The new tree's pages, whatever of them the packed tree fills.
TREE_ALLOCATION = 0x200000

# Memory types.
EFI_RESERVED = 0
EFI_LOADER_DATA = 2
EFI_RUNTIME_SERVICES_CODE = 5
EFI_RUNTIME_SERVICES_DATA = 6
EFI_ACPI_RECLAIM = 9
EFI_MEMORY_RUNTIME = 1 << 63
PAGE_SIZE = 4096

RUNTIME_VIRTUAL_BASE = 0x20000000
EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80
EFI_PROPERTIES_NON_EXECUTABLE_PE_DATA = 1

PROCESSOR_STATE = uuid.UUID("ef79e4aa-3c3d-4989-b902-07a943e550d2")
SEED = uuid.UUID("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")
TPM_LOG = uuid.UUID("b7799cb0-eca2-4943-9667-1fae07b747fa")
FRAMEBUFFER = uuid.UUID("e03fc20a-85dc-406e-b90e-4ab502371d95")
RESERVATIONS = uuid.UUID("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2")
PROPERTIES = uuid.UUID("880aaca3-4adc-4a04-9079-b747340825e5")
RT_PROPERTIES = uuid.UUID("eb66918a-7eef-402a-842e-931d21c38ae9")

PSR_MODE_SVC = 0x13
PSR_MODE_MASK = 0x1F
# Mode, state and the A, I and F masks: what nothing after the exit changes.
PSR_CONTROL = 0x1FF
SCTLR_M = 1

# The TCG 2 event log.
TCG2_LOG_FORMAT = 2
SPEC_ID_SIGNATURE = b"Spec ID Event03\0"
EV_NO_ACTION = 3
SPEC_ID_DIGEST = 20
SPEC_ID_EVENT_DATA = 32
SPEC_ID_ALGORITHMS = 0x38
# At ReadyToBoot, long before the stub runs, the firmware closes PCRs 0-7
# with one separator each: a log cut before its end lacks one.
EV_SEPARATOR = 4
SEPARATOR_PCRS = list(range(8))
# An image that the firmware started after that is measured into PCR 4.
EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003
IMAGE_PCR = 4

# ramfb, as QEMU offers it under this firmware.
RAMFB = {"width": 800, "height": 600, "depth": 32, "line_length": 800 * 4}
FRAMEBUFFER_VIDEO_TYPE = 0x70
# Blue-green-red, 8 bits each: (size, position) of red, green, blue, reserved.
BGR_FIELDS = (8, 16, 8, 8, 8, 0, 8, 24)

Descriptor = collections.namedtuple("Descriptor", "type physical virtual pages attribute")


class Memory:
    """The bytes that the test kernel showed."""

    def __init__(self, text):
        self.bytes = {}
        for address, data in MEM_LINE.findall(text):
            for i, b in enumerate(bytes.fromhex(data)):
                self.bytes[int(address, 16) + i] = b
        self.skipped = [(int(a, 16), int(s, 16)) for a, s in SKIP_LINE.findall(text)]

    def read(self, address, size):
        try:
            return bytes(self.bytes[address + i] for i in range(size))
        except KeyError:
            return None


def descriptors(data, size):
    return [Descriptor(*struct.unpack_from("<I4xQQQQ", data, offset)) for offset in range(0, len(data), size)]


def holding(descs, start, size):
    """The descriptor whose physical range holds [start, start + size)."""
    for d in descs:
        if d.physical <= start and start + size <= d.physical + d.pages * PAGE_SIZE:
            return d
    return None


def uncovered(descs, start, size, kind):
    """The first byte of [start, start + size) that no descriptor of the
    type holds, or None; neighbouring descriptors of the type join up."""
    at, end = start, start + size
    while at < end:
        d = next((d for d in descs if d.type == kind and d.physical <= at < d.physical + d.pages * PAGE_SIZE), None)
        if d is None:
            return at
        at = d.physical + d.pages * PAGE_SIZE
    return None


def translate(descs, virtual):
    """The physical address of a virtual one, through the runtime regions."""
    for d in descs:
        if d.attribute & EFI_MEMORY_RUNTIME and d.virtual <= virtual < d.virtual + d.pages * PAGE_SIZE:
            return d.physical + virtual - d.virtual
    return None


def expected_virtual_starts(descs, identity):
    """The virtual start that each runtime region must carry: its physical
    start when the map stays flat, else the next free place above the base
    that keeps its offset in its 64 KiB frame, 2 MiB aligned for a region of
    2 MiB or more that starts on a 2 MiB boundary."""
    base = RUNTIME_VIRTUAL_BASE
    for d in descs:
        if not d.attribute & EFI_MEMORY_RUNTIME:
            continue
        if identity:
            yield d, d.physical
            continue
        frame = d.physical & ~0xFFFF
        size = d.pages * PAGE_SIZE + d.physical - frame
        align = 0x200000 if d.physical % 0x200000 == 0 and size >= 0x200000 else 0x10000
        base = ((base - 1) | (align - 1)) + 1
        yield d, base + d.physical - frame
        base += size


def tcg2_log_problems(log, last_image=None):
    """The log starts with a Spec ID header and its events walk to its end;
    with last_image (a file name), its last event is that image's
    measurement, whose device path names the file."""
    if len(log) < SPEC_ID_ALGORITHMS + 4:
        return [f"TPM log of {len(log)} bytes is shorter than its header"]
    pcr, kind = struct.unpack_from("<II", log, 0)
    digest = log[8:8 + SPEC_ID_DIGEST]
    header_size, = struct.unpack_from("<I", log, 28)
    signature = log[SPEC_ID_EVENT_DATA:SPEC_ID_EVENT_DATA + len(SPEC_ID_SIGNATURE)]
    if (pcr, kind, digest, signature) != (0, EV_NO_ACTION, bytes(SPEC_ID_DIGEST), SPEC_ID_SIGNATURE):
        return [f"TPM log does not start with a Spec ID header: {log[:48].hex()}"]
    count, = struct.unpack_from("<I", log, SPEC_ID_ALGORITHMS)
    sizes = dict(struct.unpack_from("<HH", log, SPEC_ID_ALGORITHMS + 4 + 4 * i) for i in range(count))
    offset, events, separators, last = SPEC_ID_EVENT_DATA + header_size, 0, [], None
    while offset < len(log):
        if offset + 12 > len(log):
            return [f"TPM log event {events} at {offset} cut short"]
        pcr, kind, digests = struct.unpack_from("<3I", log, offset)
        if kind == EV_SEPARATOR:
            separators.append(pcr)
        if digests != count:
            return [f"TPM log event {events} at {offset} has {digests} digests, the header names {count}"]
        at = offset + 12
        for _ in range(digests):
            algorithm, = struct.unpack_from("<H", log, at)
            if algorithm not in sizes:
                return [f"TPM log event {events} at {offset} uses algorithm {algorithm:#x}"]
            at += 2 + sizes[algorithm]
        if at + 4 > len(log):
            return [f"TPM log event {events} at {offset} cut short"]
        data, = struct.unpack_from("<I", log, at)
        last = (pcr, kind, log[at + 4:at + 4 + data])
        offset = at + 4 + data
        events += 1
    if offset != len(log) or events == 0:
        return [f"TPM log events walk to {offset}, its size is {len(log)}"]
    if sorted(separators) != SEPARATOR_PCRS:
        return [f"TPM log of {events} events holds separators for PCRs {separators}"]
    if last_image is not None and (last[:2] != (IMAGE_PCR, EV_EFI_BOOT_SERVICES_APPLICATION)
                                   or last_image.encode("utf-16-le") not in last[2]):
        return [f"TPM log ends with an event of type {last[1]:#x} in PCR {last[0]}, "
                f"not the measurement of {last_image}: {last[2].hex()}"]
    return []


def processor_state_problems(record, kernel_cpsr):
    entry_cpsr, entry_sctlr, exit_cpsr, exit_sctlr = struct.unpack("<4I", record)
    problems = []
    if entry_cpsr & PSR_MODE_MASK != PSR_MODE_SVC or not entry_sctlr & SCTLR_M:
        problems.append(f"processor state at entry {entry_cpsr:#x}/{entry_sctlr:#x}: not SVC with the MMU on")
    if exit_sctlr != entry_sctlr:
        problems.append(f"control register after the exit {exit_sctlr:#x}, at entry {entry_sctlr:#x}")
    if kernel_cpsr is None:
        problems.append("the kernel reported no CPSR")
    elif exit_cpsr & PSR_CONTROL != kernel_cpsr & PSR_CONTROL:
        problems.append(f"CPSR after the exit {exit_cpsr:#x}, the kernel entered with {kernel_cpsr:#x}")
    return problems


def framebuffer_problems(record, descs):
    (video_type,) = struct.unpack_from("<B", record, 0x0F)
    width, height, depth, base, size = struct.unpack_from("<HHHII", record, 0x12)
    line_length, = struct.unpack_from("<H", record, 0x24)
    fields = struct.unpack_from("<8B", record, 0x26)
    capabilities, base_high = struct.unpack_from("<II", record, 0x36)
    got = {"width": width, "height": height, "depth": depth, "line_length": line_length}
    problems = [f"framebuffer {key}={got[key]}, ramfb's is {value}" for key, value in RAMFB.items()
                if got[key] != value]
    if video_type != FRAMEBUFFER_VIDEO_TYPE or fields != BGR_FIELDS or (capabilities, base_high) != (1, 0):
        problems.append(f"framebuffer record {record.hex()}")
    area = holding(descs, base, size)
    if size != line_length * height or area is None or area.type != EFI_RESERVED:
        problems.append(f"framebuffer {base:#x}+{size:#x} is not inside the firmware's reserved ramfb area")
    return problems


def record_problems(guid, address, record, descs, report, last_image):
    """Contents of one installed record that the kernel showed."""
    if guid == PROCESSOR_STATE:
        return processor_state_problems(record, report.get("cpsr"))
    if guid == RESERVATIONS:
        return [] if record == bytes(16) else [f"memory-reservation list {record.hex()} is not empty"]
    if guid == SEED:
        length, = struct.unpack_from("<I", record)
        if length < 32 or not any(record[4:36]):
            return [f"seed of {length} bytes: {record[4:].hex()}"]
        return []
    if guid == TPM_LOG:
        log_size, _, log_format = struct.unpack_from("<IIB", record)
        if log_format != TCG2_LOG_FORMAT:
            return [f"TPM log in format {log_format}"]
        return tcg2_log_problems(record[9:9 + log_size], last_image)
    if guid == FRAMEBUFFER:
        return framebuffer_problems(record, descs)
    return []


# The records the stub installs: the memory type they must lie in and
# their size (fixed, or fixed plus the length word at their start).
RECORDS = {
    PROCESSOR_STATE: (EFI_LOADER_DATA, 16, False),
    RESERVATIONS: (EFI_LOADER_DATA, 16, False),
    SEED: (EFI_ACPI_RECLAIM, 4, True),
    TPM_LOG: (EFI_LOADER_DATA, 12, True),
    FRAMEBUFFER: (EFI_RUNTIME_SERVICES_DATA, 64, False),
}


def record_of(memory, address, fixed, counted):
    head = memory.read(address, 4)
    if head is None:
        return None
    size = fixed + (struct.unpack("<I", head)[0] if counted else 0)
    return memory.read(address, size)


def runtime_services_problems(memory, descs, pointer):
    """The runtime services table, found through the final map, and each
    service that the firmware moved to the map it was handed, found in
    runtime code through the final map too."""
    physical = translate(descs, pointer)
    table = memory.read(physical, RUNTIME_SERVICES_SIZE) if physical is not None else None
    if table is None:
        return [f"the kernel did not show the runtime services at {pointer:#x}"]
    signature, = struct.unpack_from("<Q", table)
    if signature != EFI_RUNTIME_SERVICES_SIGNATURE:
        return [f"runtime services signature {signature:#x}"]
    found = []
    for name, service in zip(RUNTIME_SERVICES, struct.unpack_from(f"<{len(RUNTIME_SERVICES)}I", table, 24)):
        if name in BOOT_TIME_RUNTIME_SERVICES:
            continue
        code = translate(descs, service)
        d = holding(descs, code, 1) if code is not None else None
        if d is None or d.type != EFI_RUNTIME_SERVICES_CODE:
            found.append(f"runtime service {name} at {service:#x} lies in {d}, not in runtime code")
    return found


def problems(text, report, expected_records, identity_runtime_map, initrd, last_image=None):
    """Everything wrong with the kernel's view. expected_records: the GUIDs
    of the optional records that this boot's devices call for; initrd: the
    (start, end) of the initial RAM disk handed on, or None; last_image: the
    file name of the image when the TPM log must end with its measurement."""
    memory = Memory(text)
    found = [f"the kernel refused {size:#x} bytes at {address:#x}" for address, size in memory.skipped]
    if report.get("uefi_map_ok") != 1:
        return found + [f"the kernel could not use the memory map (uefi_map_ok={report.get('uefi_map_ok')})"]
    data = memory.read(report["mmap_start"], report["mmap_size"])
    descs = descriptors(data, report["mmap_desc_size"])

    found += [f"descriptor {i} of the map, at {d.physical:#x}, has no pages" for i, d in enumerate(descs)
              if d.pages == 0]
    kept = [("the kernel", report["load"], report["size"]), ("the tree's pages", report["r2"], TREE_ALLOCATION),
            ("the final memory map", report["mmap_start"], report["mmap_size"])]
    if initrd:
        kept.append(("the initial RAM disk", initrd[0], initrd[1] - initrd[0]))
    for name, start, size in kept:
        hole = uncovered(descs, start, size, EFI_LOADER_DATA)
        if hole is not None:
            found.append(f"{name} {start:#x}..{start + size:#x} is not loader data at {hole:#x}: "
                         f"{holding(descs, hole, 1)}")

    systab = memory.read(report["systab"], SYSTEM_TABLE_SIZE)
    if systab is None:
        return found + ["the kernel did not show the system table"]
    signature, = struct.unpack_from("<Q", systab)
    if signature != EFI_SYSTEM_TABLE_SIGNATURE:
        found.append(f"system table signature {signature:#x}")
    runtime_services, _, entries, config = struct.unpack_from("<4I", systab, 56)
    for name, pointer in (("RuntimeServices", runtime_services), ("ConfigurationTable", config)):
        if translate(descs, pointer) is None:
            found.append(f"{name} {pointer:#x} is no virtual address of a runtime region")
    found += runtime_services_problems(memory, descs, runtime_services)
    table = memory.read(translate(descs, config) or config, entries * CONFIG_ENTRY_SIZE)
    if table is None:
        return found + [f"the kernel did not show the {entries} configuration-table entries at {config:#x}"]
    tables = {}
    for i in range(entries):
        entry = table[i * CONFIG_ENTRY_SIZE:(i + 1) * CONFIG_ENTRY_SIZE]
        tables[uuid.UUID(bytes_le=entry[:16])] = struct.unpack_from("<I", entry, 16)[0]

    # The firmware's own word on the runtime map: no SetVirtualAddressMap
    # offered, or its runtime data kept non-executable, keeps the map flat.
    rt = memory.read(tables[RT_PROPERTIES], 8) if RT_PROPERTIES in tables else None
    prop = memory.read(tables[PROPERTIES], 16) if PROPERTIES in tables else None
    identity = (identity_runtime_map
                or (rt is not None and not struct.unpack_from("<I", rt, 4)[0] & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)
                or (prop is not None and struct.unpack_from("<I", prop, 8)[0] & EFI_PROPERTIES_NON_EXECUTABLE_PE_DATA))
    for d, virtual in expected_virtual_starts(descs, identity):
        if d.virtual != virtual:
            found.append(f"runtime region {d.physical:#x} has virtual start {d.virtual:#x}, the rule gives {virtual:#x}")

    for guid, (kind, fixed, counted) in RECORDS.items():
        optional = guid not in (PROCESSOR_STATE, RESERVATIONS)
        if guid not in tables:
            if not optional or guid in expected_records:
                found.append(f"no configuration table {guid}")
            continue
        if optional and guid not in expected_records:
            found.append(f"configuration table {guid} without its device")
            continue
        address = tables[guid]
        record = record_of(memory, address, fixed, counted)
        if record is None:
            found.append(f"the kernel did not show the record {guid} at {address:#x}")
            continue
        d = holding(descs, address, len(record))
        if d is None or d.type != kind:
            found.append(f"record {guid} at {address:#x} lies in {d}, not in memory of type {kind}")
        found += record_problems(guid, address, record, descs, report, last_image)
    return found
