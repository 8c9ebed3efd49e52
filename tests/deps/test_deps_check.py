#!/usr/bin/env python3
"""The dependency sources are checked against scripts/deps.sha256 whenever the
tree is configured, and the build configures again when one of them changes:
a copy of the cache with one file changed stops both, naming that file."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def hashed_files(source):
    with open(os.path.join(source, "scripts", "deps.sha256")) as f:
        return [line.split(None, 1)[1].strip() for line in f if line.strip()]


def append_byte(path):
    with open(path, "ab") as f:
        f.write(b"\n")


def flip_first_byte(path):
    with open(path, "r+b") as f:
        first = f.read(1)
        f.seek(0)
        f.write(bytes([first[0] ^ 0x20]))


class ConfigureCheck(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xzboot-deps-")
        self.addCleanup(shutil.rmtree, self.work)
        self.cache = os.path.join(self.work, "cache")
        self.build = os.path.join(self.work, "build")
        for name in hashed_files(ARGS.source):
            os.makedirs(os.path.dirname(os.path.join(self.cache, name)), exist_ok=True)
            shutil.copy2(os.path.join(ARGS.cache, name), os.path.join(self.cache, name))

    def cmake(self, *args):
        r = subprocess.run(["cmake", *args], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def configure(self):
        return self.cmake("-S", ARGS.source, "-B", self.build, "-G", "Ninja",
                          f"-DXZBOOT_CACHE={self.cache}", f"-DCMAKE_C_COMPILER={ARGS.c_compiler}",
                          f"-DCMAKE_CXX_COMPILER={ARGS.cxx_compiler}")

    def regenerate(self):
        """What every build does first: configure again if an input changed."""
        return self.cmake("--build", self.build, "--target", "build.ninja")

    def test_changed_source_stops_configure_and_build(self):
        status, out = self.configure()
        self.assertEqual(status, 0, out)
        cases = [  # (name, file, change, reported text)
            ("edited source", "libfdt/fdt_ro.c", append_byte, "does not match scripts/deps.sha256"),
            ("edited header", "xz-embedded/xz_private.h", flip_first_byte, "does not match scripts/deps.sha256"),
            ("removed header", "xz-embedded/xz.h", os.remove, "missing"),
        ]
        for name, relative, change, text in cases:
            path = os.path.join(self.cache, relative)
            with open(path, "rb") as f:
                original = f.read()
            for step in (self.regenerate, self.configure):
                with self.subTest(name, step=step.__name__):
                    change(path)
                    try:
                        status, out = step()
                    finally:
                        with open(path, "wb") as f:
                            f.write(original)
                    self.assertNotEqual(status, 0, out)
                    words = " ".join(out.split())  # CMake wraps its messages
                    self.assertIn(path, words)
                    self.assertIn(text, words)
                    status, out = self.regenerate()
                    self.assertEqual(status, 0, out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--c-compiler", required=True)
    parser.add_argument("--cxx-compiler", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
