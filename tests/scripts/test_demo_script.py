#!/usr/bin/env python3
"""scripts/demo.sh shows a new user what was built, the console of both
boots and one closing line naming both roads' results and the log; the raw
report (every report line, hex dumps, the firmware's screen control) goes to
that log only. Run in a copy of the tree whose set-up and build are stand-ins
and whose image is the one built; QEMU is the real one, or for a road that
must fail a stand-in that fails as a broken boot does."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

STAND_IN_QEMU = """#!/bin/sh
road=direct
case "$*" in *pflash*) road=uefi ;; esac
[ "$road" = "$FAIL_ROAD" ] || exec "$REAL_QEMU" "$@"
[ "$road" = direct ] || printf '\\033[2J\\033[01;01HEFI stub: Booting Kelvo Kernel...\\r\\n'
printf 'Uncompressing Kelvo... \\nXZTK mem 0x40000000 0011223344556677\\nXZTK failures=0x00000001\\nXZTK result=fail\\n'
exit 1
"""

STAND_IN = """#!/bin/sh
echo "{name}: {text}"
exit {status}
"""


class DemoScript(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xzboot-demo-")
        self.addCleanup(shutil.rmtree, self.work)
        os.makedirs(os.path.join(self.work, "scripts"))
        shutil.copy2(os.path.join(ARGS.source, "scripts", "demo.sh"), os.path.join(self.work, "scripts"))
        os.symlink(os.path.join(ARGS.source, "tools"), os.path.join(self.work, "tools"))
        images = os.path.join(self.work, "build", "target", "images")
        os.makedirs(images)
        for name in ("testkernel.img", "testkernel.elf"):
            os.symlink(os.path.join(ARGS.target_build, "images", name), os.path.join(images, name))
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        self.executable(os.path.join(self.bin, "qemu-system-arm"), STAND_IN_QEMU)
        self.log = os.path.join(self.work, "build", "demo.log")

    @staticmethod
    def executable(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_demo(self, build_status=0, fail_road=""):
        for name, text, status in (("setup", "dependencies present", 0),
                                   ("build", "ninja: build stopped: subcommand failed", build_status)):
            self.executable(os.path.join(self.work, "scripts", name + ".sh"),
                            STAND_IN.format(name=name, text=text, status=status))
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                   REAL_QEMU=ARGS.qemu, FAIL_ROAD=fail_road)
        r = subprocess.run(["bash", os.path.join(self.work, "scripts", "demo.sh")],
                           capture_output=True, env=env, timeout=900)
        # Bytes, not text: text mode would turn the consoles' "\r" into "\n".
        log = ""
        if os.path.exists(self.log):
            with open(self.log) as f:
                log = f.read()
        return r.returncode, (r.stdout + r.stderr).decode(), log

    def assert_screen(self, screen):
        """Nothing of the raw report on the screen."""
        self.assertNotIn("\r", screen)
        for line in screen.splitlines():
            self.assertNotIn("\x1b", line)
            self.assertFalse(line.startswith("XZTK "), line)

    def test_both_roads(self):
        status, screen, log = self.run_demo()
        self.assertEqual(status, 0, screen)
        self.assert_screen(screen)
        self.assertIn("built build/target/images/testkernel.img", screen)
        self.assertIn("layout: every rule holds", screen)
        self.assertEqual(screen.count("Uncompressing Kelvo... done, booting the kernel."), 2, screen)
        self.assertIn("EFI stub: Exiting boot services...", screen)
        self.assertEqual(screen.count("result=pass"), 2, screen)
        self.assertEqual(screen.splitlines()[-1],
                         f"demo: both roads passed, direct and UEFI; the whole report is in {self.log}")
        for raw in ("build: ninja: build stopped", "XZTK mem ", "\x1b[", "XZTK result=pass",
                    "layout: every rule holds", "PE/COFF optional header"):
            self.assertIn(raw, log)

    def test_one_road_fails(self):
        cases = [  # (road that fails, closing line's results)
            ("direct", "the direct road failed (QEMU status 1) and the UEFI road passed"),
            ("uefi", "the direct road passed and the UEFI road failed (QEMU status 1)"),
        ]
        for road, results in cases:
            with self.subTest(road):
                status, screen, log = self.run_demo(fail_road=road)
                self.assertEqual(status, 1, screen)
                self.assert_screen(screen)
                self.assertIn("test kernel: failures=0x00000001 result=fail", screen)
                self.assertEqual(screen.splitlines()[-1],
                                 f"demo: {results}; the whole report is in {self.log}")
                self.assertIn("XZTK mem 0x40000000", log)

    def test_build_fails(self):
        status, screen, log = self.run_demo(build_status=1)
        self.assertEqual(status, 1, screen)
        self.assertIn("build: ninja: build stopped: subcommand failed", screen)
        self.assertEqual(screen.splitlines()[-1], f"demo: the build failed; its whole output is in {self.log}")
        self.assertIn("build: ninja: build stopped", log)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--target-build", required=True)
    parser.add_argument("--qemu", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.source, ARGS.target_build = os.path.abspath(ARGS.source), os.path.abspath(ARGS.target_build)
    unittest.main(argv=[sys.argv[0]] + rest)
