#!/usr/bin/env python3
"""scripts/build.sh configures a build dir again exactly when it reads its
dependencies from another cache than the one set-up fills: XZBOOT_CACHE of
the environment, else the build dir's default. Run in a copy of the script
with a cmake on PATH that only records how it was called."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

FAKE_CMAKE = """#!/bin/sh
echo "${XZBOOT_CACHE:-unset} $*" >>"$FAKE_CMAKE_LOG"
"""


class BuildScript(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xzboot-build-sh-")
        self.addCleanup(shutil.rmtree, self.work)
        os.makedirs(os.path.join(self.work, "scripts"))
        shutil.copy2(os.path.join(ARGS.source, "scripts", "build.sh"), os.path.join(self.work, "scripts"))
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        with open(os.path.join(self.bin, "cmake"), "w") as f:
            f.write(FAKE_CMAKE)
        os.chmod(os.path.join(self.bin, "cmake"), 0o755)
        self.log = os.path.join(self.work, "cmake.log")

    def configured(self, preset, cache, default):
        build = os.path.join(self.work, "build", preset)
        os.makedirs(build, exist_ok=True)
        open(os.path.join(build, "build.ninja"), "w").close()
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write(f"XZBOOT_CACHE:PATH={cache}\nXZBOOT_DEFAULT_CACHE:PATH={default}\n")

    def run_build(self, env_cache):
        env = {k: v for k, v in os.environ.items() if k != "XZBOOT_CACHE"}
        env.update(PATH=self.bin + os.pathsep + env["PATH"], FAKE_CMAKE_LOG=self.log)
        if env_cache:
            env["XZBOOT_CACHE"] = env_cache
        r = subprocess.run(["bash", os.path.join(self.work, "scripts", "build.sh")],
                           capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(self.log) as f:
            return f.read().splitlines()

    def test_configures_again_when_the_cache_changed(self):
        cases = [  # (name, cache and default the build dirs kept or None, environment, configured)
            ("never configured", None, "/a", True),
            ("never configured, no environment", None, None, True),
            ("kept the environment's cache", ("/a", "/d"), "/a", False),
            ("kept another cache", ("/a", "/d"), "/b", True),
            ("kept a cache, no environment", ("/a", "/d"), None, True),
            ("kept the default, no environment", ("/d", "/d"), None, False),
            ("kept the default, environment names another", ("/d", "/d"), "/a", True),
        ]
        for name, kept, env, again in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.work, "build"), ignore_errors=True)
                if os.path.exists(self.log):
                    os.remove(self.log)
                if kept:
                    for preset in ("target", "host"):
                        self.configured(preset, *kept)
                calls = self.run_build(env)
                seen = env or "unset"
                want = []
                for preset in ("target", "host"):
                    if again:
                        want.append(f"{seen} --preset {preset} -U XZBOOT_CACHE")
                    want.append(f"{seen} --build --preset {preset}")
                self.assertEqual(calls, want)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
