#!/usr/bin/env python3
"""A boot image builds as a new user's machine builds it: from the cache
that XZBOOT_CACHE names while the default cache is absent, in a build dir
whose first configure ran before the cross toolchain was installed (it
failed, and cached whatever host tools it found on the way)."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
CROSS_PREFIX = "arm-none-eabi-"


def path_without_cross(work):
    """A PATH directory holding every program of PATH but the cross tools."""
    fake = os.path.join(work, "bin")
    os.makedirs(fake)
    for directory in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            link = os.path.join(fake, name)
            if not name.startswith(CROSS_PREFIX) and not os.path.lexists(link):
                os.symlink(os.path.join(directory, name), link)
    return fake


class FreshBuild(unittest.TestCase):
    def test_image_builds_from_the_named_cache_after_a_configure_without_cross_tools(self):
        work = tempfile.mkdtemp(prefix="xzboot-fresh-")
        self.addCleanup(shutil.rmtree, work)
        cache = os.path.join(work, "cache")
        for dep in ("libfdt", "xz-embedded"):
            shutil.copytree(os.path.join(ARGS.cache, dep), os.path.join(cache, dep))
        build = os.path.join(work, "build")
        env = dict(os.environ, XZBOOT_CACHE=cache)
        configure = ["cmake", "-S", ARGS.source, "-B", build, "-G", "Ninja",
                     "--toolchain", os.path.join(ARGS.source, "cmake", "arm-none-eabi.cmake"),
                     f"-DXZBOOT_DEFAULT_CACHE={os.path.join(work, 'absent')}"]

        early = subprocess.run(configure, capture_output=True, text=True,
                               env=dict(env, PATH=path_without_cross(work)))
        self.assertNotEqual(early.returncode, 0, "configured without a cross compiler")

        for step in (configure, ["cmake", "--build", build, "--target", "image_testkernel_small"]):
            r = subprocess.run(step, capture_output=True, text=True, env=env)
            self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        # The default cache may exist on this machine: the build must still
        # have read the named one, and never the one the copy came from.
        with open(os.path.join(build, "build.ninja")) as f:
            ninja = f.read()
        self.assertIn(os.path.join(cache, "xz-embedded", ""), ninja)
        self.assertNotIn(os.path.join(os.path.realpath(ARGS.cache), ""), ninja)
        image = os.path.join(build, "images", "testkernel_small.img")
        r = subprocess.run([sys.executable, os.path.join(ARGS.source, "tools", "imginfo.py"), "--check", image],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cache", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
