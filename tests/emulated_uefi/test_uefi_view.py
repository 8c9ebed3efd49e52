#!/usr/bin/env python3
"""The judge of the kernel's UEFI view: the runtime-map rule it holds the
firmware's map to, and the walk that tells a whole TPM event log from a
damaged or cut one."""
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


if __name__ == "__main__":
    unittest.main()
