#!/usr/bin/env python3
"""scripts/setup.sh on a scratch cache, with an apt-get on PATH that answers
as the archive would, or fails as it does offline, and a local mirror of the
two source packages built from the kept files: a missing or changed file is
fetched again, what the build does not need is removed, a later run fetches
nothing, and every failure is one line saying what is wrong and what mends
it."""
import argparse
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

ARGS = None
MARK = ".xzboot-cache"      # what says that a directory is set-up's cache

# The source index's answers: offline, "update" fails the way the archive's
# absence makes it fail, and the package query finds no source lists.
FAKE_APT_GET = r"""#!/bin/sh
echo "$*" >>"$FAKE_APT_LOG"
case " $* " in
*" update "*)
  [ "$FAKE_APT_MODE" = online ] && exit 0
  echo "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'" >&2
  echo "W: Some index files failed to download. They have been ignored, or old ones used instead." >&2
  case " $* " in *" --error-on=any "*) exit 100;; esac
  exit 0;;
*" --print-uris source --only-source "*)
  if [ "$FAKE_APT_MODE" = online ]; then
    for a in "$@"; do pkg=${a%%/*}; done
    cat "$FAKE_APT_MIRROR/$pkg.uris"
    exit 0
  fi
  echo "E: You must put some 'deb-src' URIs in your sources.list" >&2
  exit 100;;
esac
echo "fake apt-get: not expected here: $*" >&2
exit 1
"""

# (package, orig tarball, top directory, where the kept directory lies in it,
# kept directory, a file beside the kept ones that must not be kept)
PACKAGES = [
    ("device-tree-compiler", "device-tree-compiler_1.7.2.orig.tar.xz", "dtc-1.7.2", "libfdt",
     "libfdt", "Makefile.libfdt"),
    ("thunderbird", "thunderbird_140.12.0esr.orig.tar.xz", "thunderbird-140.12.0",
     "modules/xz-embedded/src", "xz-embedded", "xz_config.h"),
]


def kept_files():
    with open(os.path.join(ARGS.source, "scripts", "deps.sha256")) as f:
        return dict(reversed(line.split(None, 1)) for line in f.read().splitlines() if line)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_tarball(path, top, inner, files):
    with tarfile.open(path, "w:xz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(f"{top}/{inner}/{name}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


class SetupScript(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xzboot-setup-")
        self.addCleanup(shutil.rmtree, self.work)
        self.kept = kept_files()
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        with open(os.path.join(self.bin, "apt-get"), "w") as f:
            f.write(FAKE_APT_GET)
        os.chmod(os.path.join(self.bin, "apt-get"), 0o755)

    def original(self, name):
        with open(os.path.join(ARGS.cache, name), "rb") as f:
            return f.read()

    def package_files(self, kept_dir):
        """The kept files of KEPT_DIR as a package holds them: name -> bytes."""
        return {n.split("/", 1)[1]: self.original(n) for n in self.kept if n.startswith(kept_dir + "/")}

    def mirror(self, changed=None, missing_file=False):
        """A local archive serving both packages; CHANGED names a kept file
        it serves changed, MISSING_FILE serves URIs of files not there."""
        mirror = os.path.join(self.work, "mirror")
        os.makedirs(mirror)
        for package, tarball, top, inner, kept_dir, extra in PACKAGES:
            files = self.package_files(kept_dir)
            files[extra] = b"not kept\n"
            if changed in files:
                files[changed] += b"\n"
            path = os.path.join(mirror, tarball)
            write_tarball(path, top, inner, files)
            digest, size = sha256(path), os.path.getsize(path)
            url = "file://" + path + (".gone" if missing_file else "")
            with open(os.path.join(mirror, package + ".uris"), "w") as f:
                f.write(f"'{url}' {tarball} {size} SHA256:{digest}\n")
        return mirror

    def cache(self, drop=(), change=(), extra=()):
        """A scratch cache of the kept files, without DROP, with CHANGE
        altered and the paths EXTRA added."""
        cache = os.path.join(self.work, "cache")
        for name in self.kept:
            if name in drop:
                continue
            path = os.path.join(cache, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(self.original(name) + (b"\n" if name in change else b""))
        for name in extra:
            path = os.path.join(cache, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("left by an earlier set-up\n")
        return cache

    def stopped_run(self, cache):
        """CACHE with the orig tarball of device-tree-compiler as a run that
        stopped after downloading it left it."""
        package, tarball, top, inner, kept_dir, _ = PACKAGES[0]
        os.makedirs(os.path.join(cache, "src", package))
        write_tarball(os.path.join(cache, "src", package, tarball), top, inner, self.package_files(kept_dir))
        return cache

    def run_setup(self, cache, mode, mirror=None, cwd=None):
        log = os.path.join(self.work, "apt.log")
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], XZBOOT_CACHE=cache,
                   FAKE_APT_MODE=mode, FAKE_APT_LOG=log, FAKE_APT_MIRROR=mirror or "")
        r = subprocess.run(["bash", os.path.join(ARGS.source, "scripts", "setup.sh")],
                           capture_output=True, text=True, env=env, cwd=cwd)
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = f.read().splitlines()
        return r.returncode, r.stdout, r.stderr, calls

    def assert_sound(self, cache):
        """The cache holds its mark and the kept files, unchanged, and nothing else."""
        present = sorted(os.path.relpath(os.path.join(d, f), cache)
                         for d, _, files in os.walk(cache) for f in files)
        self.assertEqual(present, sorted([MARK, *self.kept]))
        for name, want in self.kept.items():
            self.assertEqual(sha256(os.path.join(cache, name)), want, name)

    def test_repairs_and_reports(self):
        remedy = "connect this machine to the network and run 'XZBOOT_CACHE="
        cases = [  # (name, cache, apt mode, mirror, status, packages fetched, texts in the output)
            ("kept files only", lambda: self.cache(), "offline", None, 0, [],
             ["setup: dependencies present in"]),
            ("what an earlier set-up left beside them",
             lambda: self.cache(extra=["src/thunderbird/thunderbird_1.orig.tar.xz", "apt/lists/x_Sources",
                                       "libfdt/Makefile.libfdt", "xz-embedded.tmp/xz.h"]),
             "offline", None, 0, [], ["setup: dependencies present in"]),
            ("empty cache, offline", lambda: self.cache(drop=self.kept), "offline", None, 1, None,
             ["libfdt is not in", "cannot read the source index", remedy]),
            ("changed file, offline", lambda: self.cache(change=["libfdt/fdt_ro.c"]), "offline", None, 1, None,
             ["(fdt_ro.c changed)", "cannot read the source index", remedy]),
            ("changed file, archive reachable", lambda: self.cache(change=["libfdt/fdt_ro.c"]), "online",
             self.mirror, 0, ["device-tree-compiler"], ["(fdt_ro.c changed)", "dependencies ready"]),
            ("half-filled: no XZ Embedded, archive reachable",
             lambda: self.cache(drop=[n for n in self.kept if n.startswith("xz-embedded/")]), "online",
             self.mirror, 0, ["thunderbird"], ["xz-embedded is not in", "dependencies ready"]),
            ("one file missing, tarball of a stopped run, offline",
             lambda: self.stopped_run(self.cache(drop=["libfdt/fdt.h"])), "offline", None, 0, [], ["(fdt.h missing)"]),
            ("archive serves other files", lambda: self.cache(drop=["libfdt/fdt_ro.c"]), "online",
             lambda: self.mirror(changed="fdt_ro.c"), 1, ["device-tree-compiler"],
             ["does not match scripts/deps.sha256 (fdt_ro.c changed)", "update scripts/deps.sha256"]),
            ("download fails", lambda: self.cache(drop=["libfdt/fdt_ro.c"]), "online",
             lambda: self.mirror(missing_file=True), 1, ["device-tree-compiler"],
             ["downloading device-tree-compiler_1.7.2.orig.tar.xz failed", remedy]),
        ]
        for name, make_cache, mode, mirror, status, fetched, texts in cases:
            with self.subTest(name):
                shutil.rmtree(self.work + "/cache", ignore_errors=True)
                shutil.rmtree(self.work + "/mirror", ignore_errors=True)
                if os.path.exists(self.work + "/apt.log"):
                    os.remove(self.work + "/apt.log")
                cache = make_cache()
                status_seen, out, err, calls = self.run_setup(cache, mode, mirror() if mirror else None)
                text = out + err
                self.assertEqual(status_seen, status, text)
                for line in text.splitlines():
                    self.assertTrue(line.startswith("setup: "), f"not set-up's own line: {line!r}\n{text}")
                for want in texts:
                    self.assertIn(want, text)
                if status:
                    self.assertEqual(len(err.splitlines()), 1, text)
                else:
                    self.assert_sound(cache)
                    self.assertEqual(err, "")
                if fetched is not None:
                    asked = [c.split()[-1].split("/")[0] for c in calls if "--print-uris" in c]
                    self.assertEqual(asked, fetched, calls)
                if fetched == []:
                    self.assertEqual(calls, [])

    def test_removes_nothing_from_a_directory_it_did_not_make(self):
        user = ["thesis.tex", "src/notes", "apt/list", "libfdt/my-patch.diff", ".profile"]
        cases = [  # (name, cache, value of XZBOOT_CACHE or None for the path, texts of the refusal)
            ("someone's directory beside the kept files", lambda: self.cache(extra=user), None,
             ["holds files that set-up did not write (such as", "name a new or empty directory"]),
            ("only names set-up uses, but no dependency", lambda: self.cache(drop=self.kept, extra=["src/notes"]),
             None, ["holds no earlier set-up's dependencies"]),
            ("a file, not a directory", lambda: self.cache(drop=self.kept, extra=["f"]) + "/f", None,
             ["is not a directory"]),
            ("a relative path", lambda: self.cache(extra=user), "cache",
             ["XZBOOT_CACHE must be an absolute path, not 'cache'"]),
        ]
        for name, make_cache, value, texts in cases:
            with self.subTest(name):
                shutil.rmtree(self.work + "/cache", ignore_errors=True)
                cache = make_cache()
                before = snapshot(self.work + "/cache")
                env_cache = value if value is not None else cache
                status, out, err, calls = self.run_setup(env_cache, "offline", cwd=self.work)
                self.assertEqual(status, 1, out + err)
                self.assertEqual(len(err.splitlines()), 1, out + err)
                for want in texts:
                    self.assertIn(want, err)
                self.assertEqual(snapshot(self.work + "/cache"), before)

    def test_marked_cache_is_pruned(self):
        cache = self.cache(extra=[MARK, "libfdt/Makefile.libfdt", "libfdt/.hidden", "libfdt/..x", "src/p/x.orig.tar.xz"])
        status, out, err, calls = self.run_setup(cache, "offline")
        self.assertEqual(status, 0, out + err)
        self.assert_sound(cache)


def snapshot(top):
    """Every path below TOP with its contents, for files."""
    seen = {}
    for d, dirs, files in os.walk(top):
        for n in dirs:
            seen[os.path.relpath(os.path.join(d, n), top)] = None
        for n in files:
            with open(os.path.join(d, n), "rb") as f:
                seen[os.path.relpath(os.path.join(d, n), top)] = f.read()
    return seen


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cache", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
