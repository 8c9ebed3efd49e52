#!/usr/bin/env python3
"""Build an xzboot image around a kernel binary.

The kernel is compressed into one XZ stream (CRC32 check, ARM branch
conversion, then LZMA2 with a 32 MiB dictionary at the strongest preset),
followed by its decoded size as a little-endian word, and linked with the
loader archive by the image linker script. Nothing is written unless every
step succeeded and the result passes the layout checks of imginfo.py; the
image, its ELF and its map then replace their old versions together.

    mkimage.py --kernel Image.bin --bss N -o boot.img

The loader archive and the linker script default to this tree's own build
(build/target/libxzboot_loader.a, head/image.ld).
"""
import argparse
import contextlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import imginfo  # noqa: E402

CROSS = os.environ.get("XZBOOT_CROSS", "arm-none-eabi-")
XZ_OPTIONS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB"]
DEFAULT_LOADER = os.path.join("build", "target", "libxzboot_loader.a")
DEFAULT_LDSCRIPT = os.path.join("head", "image.ld")


class BuildError(Exception):
    pass


def os_failure(what, path, error):
    return BuildError(f"cannot {what} {path!r}: {error.strerror or error}")


def run(cmd, **kw):
    try:
        result = subprocess.run(cmd, capture_output=True, **kw)
    except OSError as e:
        raise os_failure("run", cmd[0], e)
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


def check_input(path, what, hint=""):
    """A file the build reads must be there and be a file."""
    if os.path.isdir(path):
        raise BuildError(f"{what} {path!r} is a directory")
    if not os.path.exists(path):
        raise BuildError(f"{what} {path!r} not found{hint}")


def read_kernel(path):
    check_input(path, "kernel")
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise os_failure("read kernel", path, e)


def build(args, work):
    kernel = read_kernel(args.kernel)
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

    include = os.path.join(ROOT, "include")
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


def output_names(output):
    """The image and, beside it, the ELF and map of the same link. An output
    named like its own ELF or map would be overwritten by it."""
    base = os.path.splitext(output)[0]
    names = {"image": output, "ELF": base + ".elf", "map": base + ".map"}
    for kind in ("ELF", "map"):
        if os.path.abspath(names[kind]) == os.path.abspath(output):
            raise BuildError(f"output {output!r} is the name of the {kind} written beside the image; "
                             "give the image another extension")
    for path in names.values():
        if os.path.isdir(path):
            raise BuildError(f"output {path!r} is a directory")
    return names


def make_parents(path, made):
    """Creates the missing directories above `path`, noting each in `made`,
    deepest first, so that a failed run can take them back."""
    missing = []
    parent = os.path.dirname(os.path.abspath(path))
    while not os.path.lexists(parent):
        missing.append(parent)
        parent = os.path.dirname(parent)
    for d in reversed(missing):
        os.mkdir(d)
        made.insert(0, d)


def remove_all(files, dirs):
    for path in files:
        with contextlib.suppress(OSError):
            os.remove(path)
    for path in dirs:
        with contextlib.suppress(OSError):
            os.rmdir(path)


def place(built, names):
    """Copies each result beside its destination under a temporary name (the
    image first, so that a bad directory is reported under its name), then
    renames them, the image last, so that a present image always comes
    with its own ELF and map. Any failure, an interruption too, takes back
    the temporary files, whatever this run already renamed and the
    directories it made."""
    temps, placed, made = {}, [], []
    path = names["image"]
    mask = os.umask(0)
    os.umask(mask)
    try:
        make_parents(path, made)
        for kind in ("image", "ELF", "map"):
            path = names[kind]
            fd, temp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)),
                                        prefix=f".{os.path.basename(path)}.", suffix=".tmp")
            os.close(fd)
            temps[kind] = temp
            shutil.copyfile(built[kind], temp)
            os.chmod(temp, 0o666 & ~mask)  # as a plain new file gets it, not mkstemp's 0600
        for kind in ("ELF", "map", "image"):
            path = names[kind]
            os.replace(temps[kind], path)
            del temps[kind]
            placed.append(path)
    except BaseException as e:
        remove_all(list(temps.values()) + placed, made)
        if isinstance(e, OSError):
            raise os_failure("write", path, e)
        raise


def default_input(given, relative, what, hint=""):
    """An input named on the command line, else this tree's own."""
    path = given if given is not None else os.path.join(ROOT, relative)
    check_input(path, what, hint if given is None else "")
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", required=True, help="kernel binary, entered at its first byte")
    parser.add_argument("--bss", type=parse_size, default=0,
                        help="size of the kernel's zero-initialised data after its image")
    parser.add_argument("--loader", help=f"the loader archive (default: this tree's {DEFAULT_LOADER})")
    parser.add_argument("--ldscript", help=f"the image linker script (default: this tree's {DEFAULT_LDSCRIPT})")
    parser.add_argument("--output", "-o", required=True,
                        help="image file to write; its .elf and .map go beside it")
    args = parser.parse_args(argv)

    work = None
    try:
        names = output_names(args.output)
        args.loader = default_input(args.loader, DEFAULT_LOADER, "loader", ": run scripts/build.sh first")
        args.ldscript = default_input(args.ldscript, DEFAULT_LDSCRIPT, "linker script")
        try:
            work = tempfile.mkdtemp(prefix="xzboot-")
            image, elf, mapfile = build(args, work)
        except OSError as e:
            raise os_failure("build in", e.filename or work, e)
        place({"image": image, "ELF": elf, "map": mapfile}, names)
    except BuildError as e:
        print(f"mkimage: {e}", file=sys.stderr)
        return 1
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
