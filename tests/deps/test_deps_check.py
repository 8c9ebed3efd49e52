#!/usr/bin/env python3
"""The dependency sources are checked against scripts/deps.sha256 whenever the
tree is configured, and the build configures again when one of them changes:
a copy of the cache with one file changed stops both, naming that file. The
cache is the one set-up filled: XZBOOT_CACHE of the environment, else the
default."""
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


def copy_cache(source, cache):
    """A cache holding only the files set-up keeps, copied from another."""
    for name in hashed_files(ARGS.source):
        os.makedirs(os.path.dirname(os.path.join(cache, name)), exist_ok=True)
        shutil.copy2(os.path.join(source, name), os.path.join(cache, name))


def cmake(*args, env_cache=None):
    """cmake with XZBOOT_CACHE in its environment set to env_cache, or unset."""
    env = {k: v for k, v in os.environ.items() if k != "XZBOOT_CACHE"}
    if env_cache is not None:
        env["XZBOOT_CACHE"] = env_cache
    r = subprocess.run(["cmake", *args], capture_output=True, text=True, env=env)
    return r.returncode, r.stdout + r.stderr


def configure_args(build, *extra):
    return ["-S", ARGS.source, "-B", build, "-G", "Ninja", f"-DCMAKE_C_COMPILER={ARGS.c_compiler}",
            f"-DCMAKE_CXX_COMPILER={ARGS.cxx_compiler}", *extra]


def cached_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


class ConfigureCheck(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xzboot-deps-")
        self.addCleanup(shutil.rmtree, self.work)
        self.cache = os.path.join(self.work, "cache")
        self.build = os.path.join(self.work, "build")
        copy_cache(ARGS.cache, self.cache)

    def cmake(self, *args):
        return cmake(*args)

    def configure(self):
        return self.cmake(*configure_args(self.build, f"-DXZBOOT_CACHE={self.cache}"))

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


class CacheChoice(unittest.TestCase):
    """Which cache a configure reads: XZBOOT_CACHE of the environment, else
    -DXZBOOT_CACHE, else what the build dir kept, else XZBOOT_DEFAULT_CACHE. The default is a path that does not exist unless a
    row names a cache for it, so that a configure falling back to it fails."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xzboot-cache-")
        self.addCleanup(shutil.rmtree, self.work)
        self.caches = {key: os.path.join(self.work, key) for key in ("a", "b", "absent")}
        for key in ("a", "b"):
            copy_cache(ARGS.cache, self.caches[key])

    def test_configure_reads_the_cache_set_up_filled(self):
        cases = [  # (name, build dir, environment, -D, default, cache read or text of the failure)
            ("environment, default absent", "one", "a", None, "absent", "a"),
            ("changed environment, same build dir", "one", "b", None, "absent", "b"),
            ("no environment, kept value", "one", None, None, "absent", "b"),
            ("environment over the command line", "one", "a", "b", "absent", "a"),
            ("command line without environment", "one", None, "b", "absent", "b"),
            ("no environment, new build dir, default present", "two", None, None, "a", "a"),
            ("no environment, new build dir, default absent", "three", None, None, "absent",
             self.caches["absent"] + "/libfdt/fdt.c missing: run 'bash scripts/setup.sh' first"),
        ]
        for name, build, env, given, default, want in cases:
            with self.subTest(name):
                build = os.path.join(self.work, "build-" + build)
                extra = [f"-DXZBOOT_DEFAULT_CACHE={self.caches[default]}"]
                if given:
                    extra.append(f"-DXZBOOT_CACHE={self.caches[given]}")
                status, out = cmake(*configure_args(build, *extra),
                                    env_cache=self.caches[env] if env else None)
                if want in self.caches:
                    self.assertEqual(status, 0, out)
                    self.assertEqual(cached_value(build, "XZBOOT_CACHE"), self.caches[want])
                else:
                    self.assertNotEqual(status, 0, out)
                    self.assertIn(want, " ".join(out.split()))

    def test_cache_named_so_that_its_remedy_reaches_it(self):
        spaced = os.path.join(self.work, "it's a cache")
        cases = [  # (name, XZBOOT_CACHE of the environment, text of the failure)
            ("relative path", "a", "XZBOOT_CACHE must be an absolute path, not 'a'"),
            ("path with a blank and a quote, empty",
             spaced, "run 'XZBOOT_CACHE='" + spaced.replace("'", "'\\''") + "' bash scripts/setup.sh' first"),
        ]
        for name, env, want in cases:
            with self.subTest(name):
                build = os.path.join(self.work, "build-" + name.split()[0])
                status, out = cmake(*configure_args(build, f"-DXZBOOT_DEFAULT_CACHE={self.caches['a']}"),
                                    env_cache=env)
                self.assertNotEqual(status, 0, out)
                self.assertIn(want, " ".join(out.split()))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--c-compiler", required=True)
    parser.add_argument("--cxx-compiler", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
