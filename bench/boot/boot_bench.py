#!/usr/bin/env python3
"""Instruction count of a direct boot, split into decoding and the rest.

Boots the test image once under QEMU (-M virt, cortex-a15, QEMU's own start
at RAM + 0x10000, so the image moves before decoding) with
-icount shift=4,align=off,sleep=off, where the generic timer advances one
tick per instruction: the test kernel's count at entry is the length of the
whole boot. A small TCG plugin (phase_count.c, compiled here) notes the
instruction count at each semihosting call; the test image's character
output makes one right before decoding and one right after, so their
difference is the decoding.

    python3 bench/boot/boot_bench.py [--image build/target/images/testkernel.img]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import imginfo  # noqa: E402


def build_plugin(work):
    plugin = os.path.join(work, "phase_count.so")
    cc = shutil.which("cc") or shutil.which("clang") or shutil.which("gcc")
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-I", os.path.join(ROOT, "include"), "-o", plugin,
                    os.path.join(HERE, "phase_count.c")], check=True)
    return plugin


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--image", default=os.path.join(ROOT, "build/target/images/testkernel.img"))
    p.add_argument("--cpu", default="cortex-a15")
    p.add_argument("--qemu", default="qemu-system-arm")
    args = p.parse_args()

    with open(args.image, "rb") as f:
        layout = imginfo.describe(imginfo.Image(f.read()))
    decoded = layout["decoded_size"]
    start, end = layout["stream"]

    work = tempfile.mkdtemp(prefix="xzboot-bench-")
    try:
        plugin = build_plugin(work)
        cmd = [args.qemu, "-M", "virt", "-cpu", args.cpu, "-m", "512", "-nographic", "-nic", "none",
               "-semihosting", "-monitor", "none", "-icount", "shift=4,align=off,sleep=off",
               "-plugin", plugin, "-kernel", args.image]
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out = run.stdout + run.stderr
    calls = [int(n) for n in re.findall(r"phase_count: call \d+ at (\d+)", out)]
    hi = re.search(r"XZTK count_hi=(0x[0-9a-f]+)", out)
    lo = re.search(r"XZTK count=(0x[0-9a-f]+)", out)
    if run.returncode != 0 or len(calls) < 2 or not (hi and lo) or "result=pass" not in out:
        sys.stdout.write(out)
        print("boot_bench: the boot did not pass or did not report its count", file=sys.stderr)
        return 1
    total = int(hi.group(1), 16) << 32 | int(lo.group(1), 16)
    decoding = calls[1] - calls[0]
    rest = total - decoding
    print(f"image              {os.path.relpath(args.image)} ({args.cpu})")
    print(f"payload            {end - start:,} bytes of XZ stream, {decoded:,} bytes decoded")
    print(f"boot, to kernel    {total:,} instructions")
    print(f"  decoding         {decoding:,} ({decoding / decoded:.2f} per decoded byte)")
    print(f"  everything else  {rest:,} ({calls[0]:,} before decoding, {total - calls[1]:,} after)")
    print(f"whole boot         {total / decoded:.2f} instructions per decoded byte")
    return 0


if __name__ == "__main__":
    sys.exit(main())
