#!/usr/bin/env python3
"""corrupt_payload.py flips one byte of the image's XZ stream, between the
size table and the decoded-size word, and writes nothing while it does: the
build runs it every time."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SIZE_TABLE_WORDS = 7


class CorruptPayload(unittest.TestCase):
    def test_one_byte_of_the_stream_flipped_quietly(self):
        work = tempfile.mkdtemp(prefix="xzboot-corrupt-")
        self.addCleanup(shutil.rmtree, work)
        out = os.path.join(work, "corrupt.img")
        r = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "corrupt_payload.py"), ARGS.image, out],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((r.stdout, r.stderr), ("", ""))
        with open(ARGS.image, "rb") as f:
            good = f.read()
        with open(out, "rb") as f:
            bad = f.read()
        self.assertEqual(len(bad), len(good))
        changed = [i for i in range(len(good)) if good[i] != bad[i]]
        self.assertEqual(len(changed), 1)
        table = struct.unpack_from("<I", good, 0x38)[0]
        size_word = struct.unpack_from("<I", good, table + 8)[0]
        self.assertGreater(changed[0], table + 4 * SIZE_TABLE_WORDS)
        self.assertLess(changed[0], size_word)
        self.assertEqual(good[changed[0]] ^ bad[changed[0]], 0x55)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
