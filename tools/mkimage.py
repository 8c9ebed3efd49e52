#!/usr/bin/env python3
"""Build an xzboot image around a kernel binary.

The kernel is compressed into one XZ stream (CRC32 check, ARM branch
conversion, then LZMA2 with a 32 MiB dictionary at the strongest preset),
followed by its decoded size as a little-endian word, and linked with the
loader archive by the image linker script. Nothing is written unless every
step succeeded and the result passes the layout checks of imginfo.py.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import imginfo  # noqa: E402

CROSS = os.environ.get("XZBOOT_CROSS", "arm-none-eabi-")
XZ_OPTIONS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB"]


class BuildError(Exception):
    pass


def run(cmd, **kw):
    result = subprocess.run(cmd, capture_output=True, **kw)
    if result.returncode != 0:
        raise BuildError(f"{cmd[0]} failed:\n{result.stderr.decode(errors='replace')}")
    return result.stdout


def parse_size(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value


def compress(kernel):
    """The payload: one XZ stream and the decoded size, unaligned, after it."""
    stream = run(["xz", *XZ_OPTIONS, "--stdout"], input=kernel)
    return stream + struct.pack("<I", len(kernel))


def payload_source(payload_path, bss_size):
    return f"""
	.section .payload, "a", %progbits
	.global boot_payload_start, boot_payload_end
	.global boot_decoded_size_word, boot_kernel_bss_size
boot_payload_start:
	.incbin "{payload_path}"
boot_payload_end:
	.set boot_decoded_size_word, boot_payload_end - 4
	.set boot_kernel_bss_size, {bss_size}
"""


def build(args, work):
    if not os.path.isfile(args.kernel):
        raise BuildError(f"kernel {args.kernel!r} not found")
    with open(args.kernel, "rb") as f:
        kernel = f.read()
    if not kernel:
        raise BuildError(f"kernel {args.kernel!r} is empty")
    footprint = len(kernel) + args.bss
    if footprint > imginfo.KERNEL_MAX_FOOTPRINT:
        raise BuildError(
            f"kernel of {len(kernel)} bytes plus {args.bss} bytes of BSS is {footprint} bytes; "
            f"the UEFI kernel window holds at most {imginfo.KERNEL_MAX_FOOTPRINT}")

    payload = os.path.join(work, "payload.bin")
    with open(payload, "wb") as f:
        f.write(compress(kernel))
    source = os.path.join(work, "payload.S")
    with open(source, "w") as f:
        f.write(payload_source(payload, args.bss))
    payload_obj = os.path.join(work, "payload.o")
    run([CROSS + "gcc", "-c", "-o", payload_obj, source])

    include = os.path.join(os.path.dirname(HERE), "include")
    script = os.path.join(work, "image.ld")
    run([CROSS + "cpp", "-P", "-undef", "-I", include, "-o", script, args.ldscript])

    elf = os.path.join(work, "image.elf")
    run([CROSS + "ld", "-T", script, "--gc-sections", "--emit-relocs", "-nostdlib", "-static",
         "--no-warn-rwx-segments", "-Map", os.path.join(work, "image.map"), "-o", elf,
         payload_obj, "--whole-archive", args.loader, "--no-whole-archive"])
    image = os.path.join(work, "image.img")
    run([CROSS + "objcopy", "-O", "binary", elf, image])

    with open(image, "rb") as f:
        data = f.read()
    problems = imginfo.check(data, kernel=kernel, bss=args.bss)
    if problems:
        raise BuildError("the linked image breaks its layout:\n  " + "\n  ".join(problems))
    return image, elf, os.path.join(work, "image.map")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", required=True, help="kernel binary, entered at its first byte")
    parser.add_argument("--bss", type=parse_size, default=0,
                        help="size of the kernel's zero-initialised data after its image")
    parser.add_argument("--loader", required=True, help="the loader archive (libxzboot_loader.a)")
    parser.add_argument("--ldscript", required=True, help="head/image.ld")
    parser.add_argument("--output", "-o", required=True, help="image file to write")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="xzboot-")
    try:
        image, elf, mapfile = build(args, work)
        base = os.path.splitext(args.output)[0]
        os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
        shutil.copyfile(elf, base + ".elf")
        shutil.copyfile(mapfile, base + ".map")
        tmp = args.output + ".tmp"
        shutil.copyfile(image, tmp)
        os.replace(tmp, args.output)
    except BuildError as e:
        print(f"mkimage: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
