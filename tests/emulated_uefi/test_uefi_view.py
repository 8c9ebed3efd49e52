#!/usr/bin/env python3
"""The judge of the kernel's UEFI view: the runtime-map rule it holds the
firmware's map to, the walk that tells a whole TPM event log from a
damaged or cut one, and whole hand-overs as the kernel shows them, right
and broken in the ways a stub can break them."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_view  # noqa: E402
from uefi_view import Descriptor, EFI_MEMORY_RUNTIME  # noqa: E402

MIB = 1 << 20
SHA256 = 0x000B


def runtime(physical, size, virtual=0):
    return Descriptor(6, physical, virtual, size // 4096, EFI_MEMORY_RUNTIME)


class RuntimeMapRule(unittest.TestCase):
    # The worked example: base 512 MiB, four runtime regions in map order,
    # with conventional memory between them that takes no virtual space.
    regions = [runtime(0x40000000, 2 * MIB), Descriptor(7, 0x40200000, 0, 16, 0),
               runtime(0x40301000, 3 * 4096), runtime(0x40400000, 1 * MIB), runtime(0x40600000, 4 * MIB)]

    def test_virtual_starts(self):
        cases = [
            (False, [512 * MIB, 514 * MIB + 0x1000, 514 * MIB + 0x10000, 516 * MIB]),
            (True, [0x40000000, 0x40301000, 0x40400000, 0x40600000]),
        ]
        for identity, starts in cases:
            with self.subTest(identity=identity):
                got = [virtual for _, virtual in uefi_view.expected_virtual_starts(self.regions, identity)]
                self.assertEqual(got, starts)

    def test_translate_through_runtime_regions_only(self):
        descs = [runtime(0x7FC00000, 0x10000, 0x20000000), Descriptor(2, 0x40000000, 0x20010000, 16, 0)]
        cases = [(0x20000010, 0x7FC00010), (0x2000FFFF, 0x7FC0FFFF), (0x20010000, None), (0x7FC00010, None)]
        for virtual, physical in cases:
            with self.subTest(virtual=hex(virtual)):
                self.assertEqual(uefi_view.translate(descs, virtual), physical)


def spec_id_header(signature=uefi_view.SPEC_ID_SIGNATURE, pcr=0):
    data = signature + struct.pack("<IBBBB", 0, 0, 2, 0, 2) + struct.pack("<IHH", 1, SHA256, 32) + b"\0"
    return struct.pack("<II20sI", pcr, uefi_view.EV_NO_ACTION, bytes(20), len(data)) + data


def event(pcr, kind, data=b"\0\0\0\0", algorithm=SHA256, digests=1):
    body = b"".join(struct.pack("<H", algorithm) + bytes(32) for _ in range(digests))
    return struct.pack("<III", pcr, kind, digests) + body + struct.pack("<I", len(data)) + data


def separators(pcrs=range(8)):
    return b"".join(event(pcr, uefi_view.EV_SEPARATOR) for pcr in pcrs)


def image_measurement(path, pcr=uefi_view.IMAGE_PCR, kind=uefi_view.EV_EFI_BOOT_SERVICES_APPLICATION):
    """An image load event: location, length, link address, then the
    device path whose last node names the file."""
    name = path.encode("utf-16-le") + b"\0\0"
    device_path = struct.pack("<BBH", 4, 4, 4 + len(name)) + name + bytes([0x7F, 0xFF, 4, 0])
    data = struct.pack("<QQQQ", 0x7E6F7010, 0x309200, 0, len(device_path)) + device_path
    return event(pcr, kind, data)


SHELL = "\\Shell.efi"
IMAGE = "\\xzboot.efi"
# Started by the shell: the separators, the shell, then the image itself.
SHELL_ROAD_LOG = spec_id_header() + separators() + image_measurement(SHELL) + image_measurement(IMAGE)


class TpmLogWalk(unittest.TestCase):
    def test_logs(self):
        whole = spec_id_header() + event(4, 0x80000003, bytes(62)) + separators()
        cases = [
            ("whole", whole, True),
            ("cut inside its last event", whole[:-3], False),
            ("last event dropped", spec_id_header() + separators(range(7)), False),
            ("no Spec ID signature", spec_id_header(b"Spec ID Event02\0") + separators(), False),
            ("header outside PCR 0", spec_id_header(pcr=1) + separators(), False),
            ("unknown algorithm", spec_id_header() + event(0, 4, algorithm=0x0004) + separators(), False),
            ("digest count off", spec_id_header() + event(0, 4, digests=2) + separators(), False),
            ("header alone", spec_id_header(), False),
        ]
        for name, log, good in cases:
            with self.subTest(name):
                self.assertEqual(uefi_view.tcg2_log_problems(log) == [], good, uefi_view.tcg2_log_problems(log))

    def test_logs_that_end_with_the_image(self):
        cases = [
            ("whole", SHELL_ROAD_LOG, True),
            ("cut before the image's measurement", SHELL_ROAD_LOG[:-len(image_measurement(IMAGE))], False),
            ("the image's path in PCR 5", SHELL_ROAD_LOG + image_measurement(IMAGE, pcr=5), False),
            ("the image's path in an action", SHELL_ROAD_LOG + image_measurement(IMAGE, kind=0x80000007), False),
            ("a separator last", spec_id_header() + image_measurement(IMAGE) + separators(), False),
        ]
        for name, log, good in cases:
            with self.subTest(name):
                found = uefi_view.tcg2_log_problems(log, IMAGE)
                self.assertEqual(found == [], good, found)


# A hand-over as the test kernel shows it: the final memory map, the
# system table, the runtime services and configuration tables behind the
# runtime map, and the records, at the places below.
DESC_SIZE = 48
CONVENTIONAL, LOADER, RT_CODE, RT_DATA = 7, 2, 5, 6
KERNEL, KERNEL_SIZE = 0x40008000, 0x1000000
MAP = 0x7C000010
TREE = 0x7C001000
# The records in pool pages of their own.
STATE, RESERVATIONS, TPM_RECORD = 0x7C205000, 0x7C205100, 0x7C205200
RT_CODE_START, RT_DATA_START = 0x7FC00000, 0x7FD00000
SYSTAB, RUNTIME_SERVICES, CONFIG = 0x7FDFE010, 0x7FDFEF10, 0x7FDFEB10
CPSR, SCTLR = 0x600001D3, 0x00C51879


def hand_over_map(kernel_pages=0x2000, tree_type=LOADER, zero_descriptors=0):
    """The final map: the kernel window, the pages of the final map and the
    tree, and those of the records as loader data, runtime code and data,
    conventional memory between; the runtime regions with the virtual
    starts of the rule."""
    window = 0x40003000
    regions = [Descriptor(CONVENTIONAL, 0x40000000, 0, 3, 0),
               Descriptor(LOADER, window, 0, kernel_pages, 0),
               Descriptor(CONVENTIONAL, window + kernel_pages * 4096, 0,
                          (0x7C000000 - window) // 4096 - kernel_pages, 0),
               Descriptor(tree_type, 0x7C000000, 0, 0x205, 0),
               Descriptor(LOADER, 0x7C205000, 0, 2, 0),
               Descriptor(CONVENTIONAL, 0x7C207000, 0, (RT_CODE_START - 0x7C207000) // 4096, 0),
               runtime(RT_CODE_START, 1 << 20)._replace(type=RT_CODE),
               runtime(RT_DATA_START, 1 << 20)]
    starts = dict((d.physical, v) for d, v in uefi_view.expected_virtual_starts(regions, False))
    regions = [d._replace(virtual=starts.get(d.physical, 0)) for d in regions]
    data = b"".join(struct.pack("<I4xQQQQ", *d) + bytes(DESC_SIZE - 40) for d in regions)
    return regions, data + bytes(DESC_SIZE * zero_descriptors)


def virtual(regions, physical):
    d = uefi_view.holding(regions, physical, 1)
    return d.virtual + physical - d.physical


def hand_over(kernel_pages=0x2000, tree_type=LOADER, zero_descriptors=0, code_moved_by=0, tpm_log=None):
    """The kernel's report and the text it showed, for a hand-over that is
    right unless one of the arguments breaks it: fewer pages of loader data
    at the kernel, the tree's pages in another type, all-zero descriptors
    counted in the map's size, the runtime services moved by the firmware
    to virtual addresses other than the final map's, a TPM log."""
    regions, map_data = hand_over_map(kernel_pages, tree_type, zero_descriptors)
    shown = {MAP: map_data}
    services = [virtual(regions, RT_CODE_START + 0x100 * i) + code_moved_by for i in range(14)]
    for name in uefi_view.BOOT_TIME_RUNTIME_SERVICES:
        i = uefi_view.RUNTIME_SERVICES.index(name)
        services[i] = RT_CODE_START + 0x100 * i
    shown[RUNTIME_SERVICES] = struct.pack("<QIIII", uefi_view.EFI_RUNTIME_SERVICES_SIGNATURE, 0x20046, 80, 0, 0) + \
        struct.pack("<14I", *services)
    records = [(uefi_view.PROCESSOR_STATE, STATE, struct.pack("<4I", CPSR, SCTLR, CPSR, SCTLR)),
               (uefi_view.RESERVATIONS, RESERVATIONS, bytes(16))]
    if tpm_log is not None:
        records.append((uefi_view.TPM_LOG, TPM_RECORD,
                        struct.pack("<IIB", len(tpm_log), 0, uefi_view.TCG2_LOG_FORMAT) + tpm_log + bytes(3)))
    shown[CONFIG] = b"".join(guid.bytes_le + struct.pack("<I", at) for guid, at, _ in records)
    for _, at, data in records:
        shown[at] = data
    shown[SYSTAB] = struct.pack("<Q16x", uefi_view.EFI_SYSTEM_TABLE_SIGNATURE) + bytes(32) + \
        struct.pack("<4I", virtual(regions, RUNTIME_SERVICES), 0, len(records), virtual(regions, CONFIG))
    text = "".join(f"XZTK mem 0x{at + i:08x} {data[i:i + 32].hex()}\n"
                   for at, data in shown.items() for i in range(0, len(data), 32))
    report = {"uefi_map_ok": 1, "mmap_start": MAP, "mmap_size": len(map_data), "mmap_desc_size": DESC_SIZE,
              "load": KERNEL, "size": KERNEL_SIZE, "r2": TREE, "systab": SYSTAB, "cpsr": CPSR}
    return text, report


class HandOver(unittest.TestCase):
    def test_hand_overs(self):
        cases = [
            ("right", {}, None, True),
            ("only the kernel's first page in loader data", {"kernel_pages": 6}, None, False),
            ("the tree and the final map in conventional memory", {"tree_type": CONVENTIONAL}, None, False),
            ("the map's size counts all-zero descriptors", {"zero_descriptors": 2}, None, False),
            ("runtime code moved other than the final map says", {"code_moved_by": 0x100000}, None, False),
            ("TPM log ending with the image", {"tpm_log": SHELL_ROAD_LOG}, IMAGE, True),
            ("TPM log cut before the image's measurement",
             {"tpm_log": SHELL_ROAD_LOG[:-len(image_measurement(IMAGE))]}, IMAGE, False),
        ]
        for name, broken, last_image, good in cases:
            with self.subTest(name):
                text, report = hand_over(**broken)
                records = {uefi_view.TPM_LOG} if "tpm_log" in broken else set()
                found = uefi_view.problems(text, report, records, False, None, last_image)
                self.assertEqual(found == [], good, found)


if __name__ == "__main__":
    unittest.main()
